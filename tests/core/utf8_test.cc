// White-space trimming where sequences meet invalid bytes and other
// sequences, at both ends.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarsel::utf8 {
namespace {

TEST(TrimSpaceTest, Cases) {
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
}  // namespace tarsel::utf8
