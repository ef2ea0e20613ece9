#include "core/log/logger.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>

#include "core/utf8.h"

namespace tarsel::log {
namespace {

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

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

// Writes whole lines to a file's descriptor, one write(2) each.
class LockedFile {
 public:
  explicit LockedFile(FILE* f) : f_(f) {}
  void WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    // Whatever someone left in the stream's own buffer goes first.
    fflush(f_);
    const int fd = fileno(f_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A non-blocking stream that is full gets one bounded wait.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kFullWaitMs) > 0) continue;
      }
      // The reader is gone (EPIPE), the disk is full, or the stream is
      // closed: the line is lost, the service goes on.
      return;
    }
  }

 private:
  static constexpr int kFullWaitMs = 1000;
  FILE* f_;
  std::mutex mu_;
};

class JSONSink final : public Sink {
 public:
  explicit JSONSink(FILE* f) : file_(f) {}
  std::string RenderBound(const Attr& a) const override {
    std::string out = ",";
    AppendJSONString(out, a.key);
    out += ':';
    AppendJSONValue(out, a.value);
    return out;
  }
  void Write(Level level, std::string_view msg, std::string_view bound,
             std::span<const Attr> attrs) override {
    std::string line;
    line.reserve(128 + bound.size());
    line += "{\"time\":\"";
    AppendRFC3339Nano(line, std::chrono::system_clock::now());
    line += "\",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    AppendJSONString(line, msg);
    line += bound;
    for (const Attr& a : attrs) line += RenderBound(a);
    line += "}\n";
    file_.WriteLine(line);
  }

 private:
  LockedFile file_;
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

class TextSink final : public Sink {
 public:
  explicit TextSink(FILE* f) : file_(f) {}
  std::string RenderBound(const Attr& a) const override {
    std::string out = " ";
    out += a.key;
    out += '=';
    AppendTextValue(out, a.value);
    return out;
  }
  void Write(Level level, std::string_view msg, std::string_view bound,
             std::span<const Attr> attrs) override {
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
    for (const Attr& a : attrs) line += RenderBound(a);
    line += '\n';
    file_.WriteLine(line);
  }

 private:
  LockedFile file_;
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
  return Logger(std::make_shared<JSONSink>(out), min, max_text);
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
    size_t n = utf8::ValidPrefixRune(text.substr(i));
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
