#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace telemetry::internal {
namespace {

// Length of the valid sequence at the start of `s`, or 0.
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](size_t i) {
    return i < s.size() && (b(i) & 0xC0) == 0x80;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  // Nearly every text is ASCII, and most are short: whole words, the last
  // one overlapping the one before, so that no byte is looked at alone.
  if (n >= 8) {
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & kHigh) != 0) break;
    }
    if (i + 8 > n) {
      uint64_t last;
      std::memcpy(&last, p + n - 8, 8);
      if ((last & kHigh) == 0) return true;
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if (((a | b) & 0x80808080u) == 0) return true;
  } else if (n > 0) {
    if (((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0) return true;
  } else {
    return true;
  }
  while (i < n) {
    if (static_cast<uint8_t>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = SequenceLength(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = SequenceLength(s.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace telemetry::internal
