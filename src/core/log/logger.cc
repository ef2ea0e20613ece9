#include "core/log/logger.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "base/utf8.h"

namespace tarsel::log {
namespace {

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// How long the process's exit, or the end of a queued logger, waits for
// queued lines to be written.
constexpr auto kFlushLimit = std::chrono::seconds(2);
// How long a caller of a queued logger waits for room in a full queue.
constexpr auto kRoomWait = std::chrono::milliseconds(10);

// The exponent of a number written by to_chars in scientific form.
int ExponentOf(std::string_view sci) {
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1),
                  sci.data() + sci.size(), exp);
  return exp;
}

void AppendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          AppendInt(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinities or NaN: like the reference logger, say
          // why the value is missing, in a string.
          if (std::isfinite(x)) {
            out += FormatJSONNumber(x);
          } else {
            AppendJSONString(
                out, "!ERROR:json: unsupported value: " + FormatTextNumber(x));
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          AppendInt(out, x.count());
        } else if constexpr (std::is_same_v<T, Strings>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            AppendJSONString(out, x[i]);
          }
          out += ']';
        } else {
          out += "null";
        }
      },
      v);
}

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, in
// local time ("2026-12-15T11:28:40.123+01:00" or "...Z" for UTC).
void AppendRFC3339Nano(std::string& out,
                       std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                now.time_since_epoch())
                .count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09ld", frac);
    size_t len = strlen(f);
    while (len > 1 && f[len - 1] == '0') --len;
    out.append(f, len);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[48];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
}

// Hands `line` to the kernel in one write(2) where it fits, retrying after
// short writes; false when the descriptor refuses it.
bool WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking stream that is full gets one bounded wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    // The reader is gone (EPIPE), the disk is full, or the stream is
    // closed: the line is lost, the service goes on.
    return false;
  }
  return true;
}

// Where a sink's finished lines go.
class LineOut {
 public:
  virtual ~LineOut() = default;
  virtual void WriteLine(std::string line) = 0;
};

// Writes each line on the calling thread, under a lock.
class LockedFile final : public LineOut {
 public:
  explicit LockedFile(FILE* f) : f_(f) {}
  void WriteLine(std::string line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Whatever someone left in the stream's own buffer goes first.
    fflush(f_);
    WriteAll(fileno(f_), line);
  }

 private:
  FILE* f_;
  std::mutex mu_;
};

// Queued lines and the thread that writes them. Shared by the queue's owner
// and its thread, which may outlive the owner while stuck in a write.
struct LineQueue {
  struct Entry {
    std::string line;
    uint64_t dropped_before = 0;  // lines dropped just before this one
  };

  LineQueue(FILE* f, size_t capacity, std::function<std::string(uint64_t)> n)
      : file(f), capacity(capacity), notice(std::move(n)) {}

  void Run();
  // Waits until every line taken so far is written, or `deadline`.
  void Flush(std::chrono::steady_clock::time_point deadline);

  FILE* const file;
  const size_t capacity;
  const std::function<std::string(uint64_t)> notice;

  std::mutex mu;
  std::condition_variable work;  // for the writer: a line or stop
  std::condition_variable idle;  // for Flush: all written
  std::condition_variable room;  // for callers waiting for room
  std::deque<Entry> queue;
  size_t bytes = 0;
  uint64_t dropped = 0;  // since the last line taken
  int waiting = 0;       // callers waiting for room
  // A caller waited for room in vain: lines that do not fit are dropped at
  // once until the queue has been written.
  bool stalled = false;
  bool writing = false;    // the writer holds a line outside the lock
  bool stop = false;       // write what is queued, then end
  bool done = false;       // the writer has ended
  bool abandoned = false;  // given up on at the logger's end
};

void LineQueue::Run() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kNoticeEvery = std::chrono::seconds(10);
  Clock::time_point last_notice{};
  bool noticed = false;
  uint64_t unreported = 0;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    Entry entry;
    bool have = false;
    if (!queue.empty()) {
      entry = std::move(queue.front());
      queue.pop_front();
      bytes -= entry.line.size();
      unreported += entry.dropped_before;
      have = true;
      if (waiting > 0) room.notify_all();
    } else {
      unreported += std::exchange(dropped, 0);
      stalled = false;
    }
    // The notice goes where the lines were dropped: before the first line
    // taken after them.
    const bool due =
        unreported > 0 &&
        (!noticed || stop || Clock::now() - last_notice >= kNoticeEvery);
    if (!have && !due) {
      if (stop) break;
      idle.notify_all();
      if (unreported > 0) {
        work.wait_until(lock, last_notice + kNoticeEvery);
      } else {
        work.wait(lock);
      }
      continue;
    }
    std::string text;
    if (due) {
      text = notice(std::exchange(unreported, 0));
      last_notice = Clock::now();
      noticed = true;
    }
    writing = true;
    lock.unlock();
    // Whatever someone left in the stream's own buffer goes first.
    fflush(file);
    const int fd = fileno(file);
    if (!text.empty()) WriteAll(fd, text);
    if (have) WriteAll(fd, entry.line);
    lock.lock();
    writing = false;
  }
  done = true;
  idle.notify_all();
}

void LineQueue::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu);
  idle.wait_until(lock, deadline,
                  [&] { return abandoned || (queue.empty() && !writing); });
}

// Queued writers still alive, flushed when the process exits.
struct QueueRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<LineQueue>> queues;

  static QueueRegistry& Get() {
    static QueueRegistry* r = [] {
      auto* reg = new QueueRegistry();
      std::atexit([] { Get().FlushAll(); });
      return reg;
    }();
    return *r;
  }
  void Add(const std::shared_ptr<LineQueue>& q) {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(queues, [](const auto& w) { return w.expired(); });
    queues.push_back(q);
  }
  void FlushAll() {
    std::vector<std::shared_ptr<LineQueue>> live;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& w : queues) {
        if (auto q = w.lock()) live.push_back(std::move(q));
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kFlushLimit;
    for (const auto& q : live) q->Flush(deadline);
  }
};

// Writes lines on a thread of its own, so that a stream nobody reads holds
// up no caller for long: a caller appends its line to a bounded queue; when
// the queue is full it waits at most kRoomWait for room, and once such a
// wait has been in vain, lines that do not fit are dropped at once until the
// queue has been written. Dropped lines are counted and reported by a
// notice line once writing goes on (at most one per 10 s). Lines keep their
// order, each in one write(2).
class QueuedFile final : public LineOut {
 public:
  QueuedFile(FILE* f, size_t capacity,
             std::function<std::string(uint64_t)> notice)
      : q_(std::make_shared<LineQueue>(f, capacity, std::move(notice))) {
    QueueRegistry::Get().Add(q_);
    std::thread([q = q_] { q->Run(); }).detach();
  }
  ~QueuedFile() override {
    {
      std::lock_guard<std::mutex> lock(q_->mu);
      q_->stop = true;
    }
    q_->work.notify_one();
    // A writer stuck in a write keeps its queue alive and ends with the
    // process.
    std::unique_lock<std::mutex> lock(q_->mu);
    if (!q_->idle.wait_until(lock,
                             std::chrono::steady_clock::now() + kFlushLimit,
                             [&] { return q_->done; })) {
      q_->abandoned = true;  // the process's exit does not wait again
    }
  }
  void WriteLine(std::string line) override {
    LineQueue& q = *q_;
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(q.mu);
      auto fits = [&] {
        return q.queue.empty() || q.bytes + line.size() <= q.capacity;
      };
      if (!fits()) {
        // A reader that is only slow keeps every line: wait a little for
        // room, unless someone already waited in vain.
        if (!q.stalled) {
          ++q.waiting;
          if (!q.room.wait_for(lock, kRoomWait,
                               [&] { return q.stalled || fits(); })) {
            q.stalled = true;
            q.room.notify_all();
          }
          --q.waiting;
        }
        if (!fits()) {
          ++q.dropped;
          return;
        }
      }
      q.bytes += line.size();
      q.queue.push_back({std::move(line), std::exchange(q.dropped, 0)});
      wake = !q.writing && q.queue.size() == 1;
    }
    if (wake) q.work.notify_one();
  }

 private:
  std::shared_ptr<LineQueue> q_;
};

std::unique_ptr<LineOut> MakeOut(FILE* f, size_t queue_bytes,
                                 std::function<std::string(uint64_t)> notice) {
  if (queue_bytes == 0) return std::make_unique<LockedFile>(f);
  return std::make_unique<QueuedFile>(f, queue_bytes, std::move(notice));
}

std::string RenderJSONAttr(const Attr& a) {
  std::string out = ",";
  AppendJSONString(out, a.key);
  out += ':';
  AppendJSONValue(out, a.value);
  return out;
}

std::string RenderJSONLine(Level level, std::string_view msg,
                           std::string_view bound,
                           std::span<const Attr> attrs) {
  std::string line;
  line.reserve(128 + bound.size());
  line += "{\"time\":\"";
  AppendRFC3339Nano(line, std::chrono::system_clock::now());
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  line += bound;
  for (const Attr& a : attrs) line += RenderJSONAttr(a);
  line += "}\n";
  return line;
}

// The line that reports lines dropped while the stream did not keep up.
std::string DroppedNotice(uint64_t dropped) {
  const Attr attr("dropped", static_cast<int64_t>(dropped));
  return RenderJSONLine(Level::kWarn, "log lines dropped", "",
                        std::span<const Attr>(&attr, 1));
}

class JSONSink final : public Sink {
 public:
  JSONSink(FILE* f, size_t queue_bytes)
      : out_(MakeOut(f, queue_bytes, DroppedNotice)) {}
  std::string RenderBound(const Attr& a) const override {
    return RenderJSONAttr(a);
  }
  void Write(Level level, std::string_view msg, std::string_view bound,
             std::span<const Attr> attrs) override {
    out_->WriteLine(RenderJSONLine(level, msg, bound, attrs));
  }

 private:
  std::unique_ptr<LineOut> out_;
};

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t n = NextRune(s.substr(i), &r);
    if (n == 0 || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

void AppendTextValue(std::string& out, const Value& v) {
  std::string plain;
  std::visit(
      [&plain](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          plain.assign(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          plain = x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          plain = std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          plain = FormatTextNumber(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          plain = std::to_string(x.count()) + "ns";
        } else if constexpr (std::is_same_v<T, Strings>) {
          plain = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) plain += ' ';
            plain += x[i];
          }
          plain += ']';
        } else {
          plain = "<nil>";
        }
      },
      v);
  if (NeedsQuoting(plain)) {
    out += Quote(plain);
  } else {
    out += plain;
  }
}

std::string RenderTextAttr(const Attr& a) {
  std::string out = " ";
  out += a.key;
  out += '=';
  AppendTextValue(out, a.value);
  return out;
}

std::string RenderTextLine(Level level, std::string_view msg,
                           std::string_view bound,
                           std::span<const Attr> attrs) {
  std::string line;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  line.append(buf, strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm));
  line += LevelName(level);
  line += ' ';
  line += msg;
  line += bound;
  for (const Attr& a : attrs) line += RenderTextAttr(a);
  line += '\n';
  return line;
}

class TextSink final : public Sink {
 public:
  explicit TextSink(FILE* f) : out_(std::make_unique<LockedFile>(f)) {}
  std::string RenderBound(const Attr& a) const override {
    return RenderTextAttr(a);
  }
  void Write(Level level, std::string_view msg, std::string_view bound,
             std::span<const Attr> attrs) override {
    out_->WriteLine(RenderTextLine(level, msg, bound, attrs));
  }

 private:
  std::unique_ptr<LineOut> out_;
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) return "";
  char buf[64];
  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto [p, ec] =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string out(buf, p);
    // One exponent digit where one will do: "1e-7", not "1e-07".
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0')
      out.erase(n - 2, 1);
    return out;
  }
  auto [p, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, p);
}

std::string FormatTextNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [p, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  int exp = ExponentOf(sci);
  if (exp < -4 || exp >= 6) return sci;
  auto [q, ec2] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, q);
}

// A bound attribute owns its value, since the caller's may be gone by the
// time a record is written.
struct Logger::Bound {
  using Owned =
      std::variant<std::string, bool, int64_t, double, std::chrono::nanoseconds,
                   std::vector<std::string>, Null>;

  Bound(std::shared_ptr<const Bound> p, const Attr& attr)
      : parent(std::move(p)),
        key(attr.key),
        value(std::visit(
            [](const auto& x) -> Owned {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, std::string_view>) {
                return std::string(x);
              } else if constexpr (std::is_same_v<T, Strings>) {
                return std::vector<std::string>(x.begin(), x.end());
              } else {
                return x;
              }
            },
            attr.value)) {}

  // Appends the attributes bound so far, the oldest first.
  void Render(const Sink& sink, std::string& out) const {
    if (parent) parent->Render(sink, out);
    out += std::visit(
        [&](const auto& x) {
          return sink.RenderBound({key, x});
        },
        value);
  }

  std::shared_ptr<const Bound> parent;
  std::string key;
  Owned value;
};

namespace {

// Texts of a record that had to be cut; they live until the record is
// written.
struct CutTexts {
  std::deque<std::string> texts;
  std::deque<std::vector<std::string>> lists;
};

bool NeedsCut(const Value& v, size_t limit) {
  if (const auto* s = std::get_if<std::string_view>(&v))
    return s->size() > limit;
  if (const auto* list = std::get_if<Strings>(&v)) {
    size_t total = 0;
    for (const std::string& item : *list) {
      total += item.size();
      if (total > limit) return true;
    }
  }
  return false;
}

// `v` within `limit` bytes of text; its pieces are kept in `keep`.
Value Cut(const Value& v, size_t limit, CutTexts& keep) {
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    return std::string_view(keep.texts.emplace_back(CutText(*s, limit)));
  }
  const Strings& list = std::get<Strings>(v);
  std::vector<std::string>& out = keep.lists.emplace_back();
  size_t budget = limit;
  for (size_t i = 0; i < list.size(); ++i) {
    if (budget == 0) {
      out.push_back("...(cut " + std::to_string(list.size() - i) + " items)");
      break;
    }
    out.push_back(CutText(list[i], budget));
    budget -= std::min(budget, list[i].size());
  }
  return Strings(out);
}

}  // namespace

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  std::string out(text.substr(0, keep));
  out += "...(cut ";
  out += std::to_string(text.size() - keep);
  out += " bytes)";
  return out;
}

Logger Logger::With(const Attr& attr) const {
  Logger out = *this;
  if (!sink_) return out;
  if (NeedsCut(attr.value, max_text_)) {
    CutTexts keep;
    Attr bounded = attr;
    bounded.value = Cut(attr.value, max_text_, keep);
    out.bound_ = std::make_shared<const Bound>(bound_, bounded);
    return out;
  }
  out.bound_ = std::make_shared<const Bound>(bound_, attr);
  return out;
}

void Logger::Write(Level level, std::string_view msg,
                   std::span<const Attr> attrs) const {
  std::string bound;
  if (bound_) bound_->Render(*sink_, bound);
  bool cut = false;
  for (const Attr& a : attrs) cut = cut || NeedsCut(a.value, max_text_);
  if (!cut) {
    sink_->Write(level, msg, bound, attrs);
    return;
  }
  CutTexts keep;
  std::vector<Attr> bounded(attrs.begin(), attrs.end());
  for (Attr& a : bounded) {
    if (NeedsCut(a.value, max_text_)) a.value = Cut(a.value, max_text_, keep);
  }
  sink_->Write(level, msg, bound, bounded);
}

Logger NewJSONLogger(FILE* out, Level min, size_t max_text) {
  return Logger(std::make_shared<JSONSink>(out, 0), min, max_text);
}

Logger NewQueuedJSONLogger(FILE* out, Level min, size_t max_text,
                           size_t queue_bytes) {
  return Logger(
      std::make_shared<JSONSink>(out, std::max<size_t>(1, queue_bytes)), min,
      max_text);
}

Logger NewTextLogger(FILE* out, Level min, size_t max_text) {
  return Logger(std::make_shared<TextSink>(out), min, max_text);
}

const Logger& Default() {
  static const Logger* logger = new Logger(NewTextLogger(stderr, Level::kInfo));
  return *logger;
}

void AppendJSONString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = base::utf8::ValidPrefixRune(text.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

}  // namespace tarsel::log
