// Structured logging: the process logger writes one JSON object per line,
// the default text logger writes "date time LEVEL msg key=value" lines. Both
// serialise writes under a lock and hand each line to the kernel in one
// write(2), so that lines never interleave, not even with the output of a
// child sharing the stream (up to the pipe's atomic size, 4 KiB on Linux).
// A line that cannot be written is dropped: logging never ends or stops the
// service.
//
// Text values often carry what peers sent (header lists, method names, a
// collector's error text), so each is cut to a bounded length
// (kMaxTextValueBytes by default), on a character boundary, and marked with
// "...(cut N bytes)"; a list of texts shares one such budget and ends with a
// "...(cut N items)" element when items were left out.
//
// Record attributes are views: they are only read during the call, so
// building them costs nothing when the level is disabled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tarsel::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

// Renders as JSON null.
struct Null {};

// A list of texts (JSON array).
using Strings = std::span<const std::string>;

using Value = std::variant<std::string_view, bool, int64_t, double,
                           std::chrono::nanoseconds, Strings, Null>;

struct Attr {
  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v)
      : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v)
      : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, int64_t v) : key(k), value(v) {}
  // A number in its shortest form.
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, std::chrono::nanoseconds v) : key(k), value(v) {}
  Attr(std::string_view k, Strings v) : key(k), value(v) {}
  Attr(std::string_view k, const std::vector<std::string>& v)
      : key(k), value(Strings(v)) {}
  Attr(std::string_view k, Null v) : key(k), value(v) {}
  // An error is written as its message text.
  Attr(std::string_view k, const Error& e)
      : key(k), value(std::string_view(e.message())) {}
};

// Where records go; one per output format.
class Sink {
 public:
  virtual ~Sink() = default;
  // Renders one bound attribute in this sink's format; the result is
  // appended verbatim to every record of the derived logger.
  virtual std::string RenderBound(const Attr& attr) const = 0;
  virtual void Write(Level level, std::string_view msg, std::string_view bound,
                     std::span<const Attr> attrs) = 0;
};

// The default bound on one text value in a log line, or on the texts of one
// list together.
inline constexpr size_t kMaxTextValueBytes = 1024;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence,
// followed by "...(cut N bytes)" naming what was left out; `text` itself when
// it fits.
std::string CutText(std::string_view text, size_t limit);

// A cheap, copyable handle. The default-constructed logger drops everything.
class Logger {
 public:
  Logger() = default;
  // Text values longer than `max_text` bytes are cut (see above).
  Logger(std::shared_ptr<Sink> sink, Level min,
         size_t max_text = kMaxTextValueBytes)
      : sink_(std::move(sink)), min_(min), max_text_(max_text) {}

  // A derived logger with one more bound attribute. The attribute is copied
  // now and rendered only when a record is written, so a logger derived per
  // stream costs no formatting while its records stay disabled.
  Logger With(const Attr& attr) const;

  bool Enabled(Level level) const { return sink_ != nullptr && level >= min_; }
  explicit operator bool() const { return sink_ != nullptr; }

  void Log(Level level, std::string_view msg,
           std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level))
      Write(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kDebug, msg, a);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kInfo, msg, a);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kWarn, msg, a);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kError, msg, a);
  }

 private:
  struct Bound;  // one bound attribute and the ones bound before it

  void Write(Level level, std::string_view msg,
             std::span<const Attr> attrs) const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const Bound> bound_;
  Level min_ = Level::kInfo;
  size_t max_text_ = kMaxTextValueBytes;
};

// The default bound on the lines a queued logger holds (see below).
inline constexpr size_t kQueueBytes = size_t{1} << 20;

// The process logger: JSON lines with "time" (RFC 3339, local time,
// nanoseconds with trailing zeros dropped), "level", "msg", bound attributes,
// then the record's attributes.
// Lines go straight to the file's descriptor.
Logger NewJSONLogger(FILE* out, Level min,
                     size_t max_text = kMaxTextValueBytes);

// The same lines, written by a thread of the logger's own: a caller only
// queues its line, so that a reader that stops reading holds up no caller
// for long. When `queue_bytes` of lines are waiting, a caller waits at most
// 10 ms for room; once such a wait has been in vain, further lines are
// dropped and counted until the queue has been written. Once writing goes on, a
// WARN "log lines dropped" line with "dropped" says how many (at most one such
// line per 10 s). Lines keep their order, each in one write. Queued lines are
// written at the logger's end and at the process's exit, which wait at most 2 s
// for a stream that does not take them.
Logger NewQueuedJSONLogger(FILE* out, Level min, size_t max_text,
                           size_t queue_bytes);

// Plain text lines: "2006/01/02 15:04:05 LEVEL msg key=value ...", values
// quoted when empty or when they hold blanks, quotes, '=' or control bytes.
Logger NewTextLogger(FILE* out, Level min,
                     size_t max_text = kMaxTextValueBytes);

// The process-wide default text logger on standard error, minimum level info.
const Logger& Default();

// True for the runes that quoting leaves as they are: letters, marks,
// numbers, punctuation, symbols and the ASCII space (Go's strconv.IsPrint).
bool IsPrint(char32_t r);

// Decodes the rune at the start of `s` into `*rune` and returns its length,
// or returns 0 (and U+FFFD) when `s` is empty or starts with an invalid
// sequence.
size_t NextRune(std::string_view s, char32_t* rune);

// A number as the JSON lines write it: the shortest text that reads back as
// the same double, in plain decimals unless its magnitude is below 1e-6 or
// at least 1e21 ("0.0001", "1e-7", "1e+21"). Not finite: empty.
std::string FormatJSONNumber(double v);

// A number as the text lines write it: the shortest text that reads back as
// the same double, in exponent form when its exponent is below -4 or at
// least 6 ("0.0001", "1e-05", "1.5e+06", "NaN", "+Inf").
std::string FormatTextNumber(double v);

// Appends `text` as a JSON string literal (with quotes); invalid UTF-8 bytes
// become U+FFFD so that every line stays valid JSON.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace tarsel::log
