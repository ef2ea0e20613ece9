#include "core/json/reader.h"

#include <cstdint>

#include "base/utf8.h"

namespace tarsel::json {
namespace {

// The value of four hex digits that the tokenizer has already checked.
uint32_t Hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

void AppendDecoded(std::string& out, const StringToken& s) {
  if (!s.escaped) {
    base::utf8::AppendSanitized(out, s.body);
    return;
  }
  const char* p = s.body.data();
  const char* const end = p + s.body.size();
  while (p != end) {
    // A backslash never sits inside a UTF-8 sequence, so the plain runs
    // between escapes can be repaired one by one.
    const char* run = p;
    while (p != end && *p != '\\') ++p;
    base::utf8::AppendSanitized(out, std::string_view(run, p - run));
    if (p == end) break;
    const char kind = p[1];
    p += 2;
    switch (kind) {
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:  // '"', '\\', '/'
        out += kind;
        continue;
    }
    uint32_t r = Hex4(p);
    p += 4;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // Only a high half directly followed by an escaped low half makes a
      // pair; anything else is a cut string, which decodes to U+FFFD rather
      // than failing the whole input.
      uint32_t low = 0;
      if (r <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u')
        low = Hex4(p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      } else {
        r = kReplacement;
      }
    }
    AppendRune(out, r);
  }
}

namespace reader_internal {

std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  static const char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\''};
}

}  // namespace reader_internal
}  // namespace tarsel::json
