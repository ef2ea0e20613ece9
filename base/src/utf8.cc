#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base::utf8 {

size_t ValidPrefixRune(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

bool Valid(std::string_view s) {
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
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = ValidPrefixRune(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendSanitized(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    size_t n = ValidPrefixRune(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendSanitized(out, s);
  return out;
}

size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2 || s.size() < 2) return 0;
  auto c1 = static_cast<unsigned char>(s[1]);
  if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;  // NEL, NBSP
  if (s.size() < 3) return 0;
  auto c2 = static_cast<unsigned char>(s[2]);
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2 && c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
  }
  if (c == 0xE2) return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  // The first byte of a white-space sequence never continues another
  // sequence, so the end can be tested from the back without decoding the
  // text in between (bodies are trimmed whole).
  for (;;) {
    size_t n = 0;
    for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      if (SpaceAt(s.substr(s.size() - k)) == k) {
        n = k;
        break;
      }
    }
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

}  // namespace base::utf8
