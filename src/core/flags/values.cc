/*
 * Turns flag text into durations, byte sizes and bounded counts, or into an error that quotes the
 * text. Durations go through a floating-point number, split from its unit by SplitNumber; sizes
 * and counts are parsed as integers, so they stay exact.
 */
#include "core/flags/values.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tarsel::flags {
namespace {

// The leading decimal digits of `text` as a number, the rest in `unit`.
bool SplitNumber(std::string_view text, double* value, std::string_view* unit) {
  size_t end = 0;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
    ++end;
  }
  if (end == 0) return false;
  std::string number(text.substr(0, end));
  char* parsed = nullptr;
  *value = std::strtod(number.c_str(), &parsed);
  // strtod must consume the whole run: "1.2.3" stops at the second dot and "." converts nothing,
  // so both fail.
  if (parsed != number.c_str() + number.size() || !std::isfinite(*value))
    return false;
  *unit = text.substr(end);
  return true;
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Without this, "0" would fail below for lack of a unit, as "5" does.
  if (text == "0") return std::chrono::milliseconds(0);
  double v = 0;
  std::string_view unit;
  if (!SplitNumber(text, &v, &unit))
    return Error::New("invalid duration " + Quote(text));
  double ms = 0;
  if (unit == "ms") {
    ms = v;
  } else if (unit == "s") {
    ms = v * 1e3;
  } else if (unit == "m") {
    ms = v * 60e3;
  } else if (unit == "h") {
    ms = v * 3600e3;
  } else {
    return Error::New("unknown unit " + Quote(unit) + " in duration " +
                      Quote(text) + " (ms, s, m or h)");
  }
  // Bounds the value so that llround's result fits in int64_t.
  if (ms > 1e15) return Error::New("duration " + Quote(text) + " too long");
  // Rounds to the nearest millisecond: "1.5s" gives 1500, "0.4ms" gives 0.
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(ms)));
}

Result<int64_t> ParseBytes(std::string_view text) {
  // Scanning digits alone refuses a sign; from_chars would accept a minus.
  size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, n);
  if (end == 0 || ec != std::errc() || ptr != text.data() + end)
    return Error::New("invalid size " + Quote(text));
  std::string_view unit = text.substr(end);
  int shift = 0;
  if (unit == "KiB") {
    shift = 10;
  } else if (unit == "MiB") {
    shift = 20;
  } else if (unit == "GiB") {
    shift = 30;
  } else if (!unit.empty()) {
    return Error::New("unknown unit " + Quote(unit) + " in size " +
                      Quote(text) + " (KiB, MiB or GiB)");
  }
  // Checked before the shift so that it cannot overflow: for MiB the largest n is 2^42, and 2^42
  // << 20 is exactly 2^62.
  if (n > (int64_t{1} << (62 - shift)))
    return Error::New("size " + Quote(text) + " too large");
  return n << shift;
}

Result<int64_t> ParseCount(std::string_view text, int64_t min, int64_t max) {
  int64_t n = 0;
  // Takes a leading minus, but no plus or spaces; "12x" stops at the x and fails the ptr check.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
    return Error::New("invalid number " + Quote(text));
  if (n < min || n > max) {
    return Error::New("number " + std::string(text) + " out of range [" +
                      std::to_string(min) + ", " + std::to_string(max) + "]");
  }
  return n;
}

}  // namespace tarsel::flags
