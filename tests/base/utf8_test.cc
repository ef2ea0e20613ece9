// The UTF-8 checks: the strict decoding rules at their boundaries, the
// word-at-a-time validity check against the sequence-by-sequence repair, and
// white-space trimming where sequences meet invalid bytes.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base::utf8 {
namespace {

const std::string kRepl = "\xEF\xBF\xBD";

// Each case: the input, the length of the sequence it starts with, and its
// repair (each byte that starts no valid sequence becomes U+FFFD).
TEST(Utf8Test, DecodingBoundaries) {
  struct Case {
    std::string in;
    size_t prefix;
    std::string sanitized;
  } cases[] = {
      {"", 0, ""},
      {"a", 1, "a"},
      {"\x7F", 1, "\x7F"},
      {"\xC2\x80", 2, "\xC2\x80"},
      {"\xC3\xA9x", 2, "\xC3\xA9x"},
      {"\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      // Overlong forms.
      {"\xC0\xAF", 0, kRepl + kRepl},
      {"\xC1\xBF", 0, kRepl + kRepl},
      {"\xE0\x9F\xBF", 0, kRepl + kRepl + kRepl},
      {"\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
      {"\xF0\x8F\xBF\xBF", 0, kRepl + kRepl + kRepl + kRepl},
      {"\xF0\x90\x80\x80", 4, "\xF0\x90\x80\x80"},
      // Surrogates, and the last code point below them.
      {"\xED\xA0\x80", 0, kRepl + kRepl + kRepl},
      {"\xED\x9F\xBF", 3, "\xED\x9F\xBF"},
      // U+10FFFF is the last; above it, and lead bytes that never start one.
      {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      {"\xF4\x90\x80\x80", 0, kRepl + kRepl + kRepl + kRepl},
      {"\xF5\x80\x80\x80", 0, kRepl + kRepl + kRepl + kRepl},
      {"\xFF", 0, kRepl},
      // A lone continuation byte; sequences cut short, alone or before text.
      {"\x80", 0, kRepl},
      {"\xC3", 0, kRepl},
      {"\xE2\x82", 0, kRepl + kRepl},
      {"\xF0\x9F\x98", 0, kRepl + kRepl + kRepl},
      {"\xE2\x82x", 0, kRepl + kRepl + "x"},
      {"\xC3\xC3\xA9", 0, kRepl + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidPrefixRune(c.in), c.prefix) << "input: " << c.in;
    EXPECT_EQ(Sanitize(c.in), c.sanitized) << "input: " << c.in;
    const bool valid = c.sanitized == c.in;
    EXPECT_EQ(Valid(c.in), valid) << "input: " << c.in;
    EXPECT_TRUE(Valid(Sanitize(c.in))) << "input: " << c.in;
    std::string out = "kept";
    AppendSanitized(out, c.in);
    EXPECT_EQ(out, "kept" + c.sanitized) << "input: " << c.in;
  }
}

// Valid reads whole words: a non-ASCII sequence, valid or not, at any place
// in texts of every short length must give the answer of the repair, which
// decodes sequence by sequence and leaves valid text unchanged.
TEST(Utf8Test, ValidAgreesWithTheSequenceDecoder) {
  const std::string pieces[] = {
      "\x80",     "\xC3\xA9",         "\xC3",         "\xFF",    "\xE2\x82\xAC",
      "\xE2\x82", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF"};
  for (size_t n = 0; n <= 20; ++n) {
    const std::string ascii(n, 'a');
    EXPECT_TRUE(Valid(ascii)) << n;
    for (size_t pos = 0; pos < n; ++pos) {
      for (const std::string& piece : pieces) {
        std::string t = ascii;
        t.replace(pos, std::min(piece.size(), n - pos), piece);
        const bool sequencewise = Sanitize(t) == t;
        EXPECT_EQ(Valid(t), sequencewise)
            << "length " << t.size() << " at " << pos;
      }
    }
  }
}

TEST(Utf8Test, TrimSpace) {
  const std::string nbsp = "\xC2\xA0", lsep = "\xE2\x80\xA8",
                    ideo = "\xE3\x80\x80", ogham = "\xE1\x9A\x80";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {nbsp + lsep + ideo + ogham, ""},
      {" a b ", "a b"},
      {nbsp + "x" + lsep, "x"},
      {ideo + "\"null\"" + " \n" + nbsp, "\"null\""},
      // A lone lead byte before a space is not space; the space still goes.
      {"x\xC2 ", "x\xC2"},
      {"x\xE2" + nbsp, "x\xE2"},
      // Truncated or other sequences that merely look like space at the end.
      {"x\xE2\x80", "x\xE2\x80"},
      {"x\xA0", "x\xA0"},
      {"x\xC3\xA0", "x\xC3\xA0"},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not space
      {"\xE2\x80\x8A\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xFF \xFF", "\xFF \xFF"},
      {"\x80" + nbsp, "\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace base::utf8
