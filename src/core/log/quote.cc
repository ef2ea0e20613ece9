// Quote writes texts the way Go's %q does, so that error texts and log
// values read the same as those of the gateway's other implementations.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"
#include "core/error.h"
#include "core/log/logger.h"

namespace tarsel {
namespace log {
namespace {

struct Range {
  uint32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "core/log/printable.inc"
};

// The code point of the valid sequence of `n` bytes at `p`.
char32_t Decode(const unsigned char* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) |
             (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const Range* end = std::end(kPrintable);
  const Range* it = std::upper_bound(
      std::begin(kPrintable), end, r,
      [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

size_t NextRune(std::string_view s, char32_t* rune) {
  size_t n = base::utf8::ValidPrefixRune(s);
  *rune = n == 0 ? 0xFFFD
                 : Decode(reinterpret_cast<const unsigned char*>(s.data()), n);
  return n;
}

}  // namespace log

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  auto hex = [&out](char32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out += kHex[(v >> shift) & 0xF];
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t r;
    size_t n = log::NextRune(text.substr(i), &r);
    if (n == 0) {
      // A byte that does not start a valid sequence is shown as itself.
      out += "\\x";
      hex(static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (log::IsPrint(r)) {
      out.append(text.data() + i, n);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(r, 4);
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tarsel
