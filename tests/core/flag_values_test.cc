/*
 * Checks the parsers that turn text into durations, byte sizes and counts. Table rows pair a text
 * with its expected number, and a negative number marks a text that must be refused, so one loop
 * covers both outcomes.
 */
#include <gtest/gtest.h>

#include "core/flags/values.h"

namespace tarsel::flags {
namespace {

using std::chrono::milliseconds;

TEST(FlagValues, Durations) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: an error
  } cases[] = {
      {"0", 0},       {"5s", 5000},    {"250ms", 250},
      {"1.5s", 1500}, {"10m", 600000}, {"2h", 7200000},
      {"", -1},       {"5", -1},       {"s", -1},
      {"-1s", -1},    {"5 s", -1},     {"5sec", -1},
      {"1e3s", -1},   {"1..2s", -1},   {"99999999999h", -1},
  };
  // The marker -1 cannot clash with a real result, since "-1s" is itself refused.
  for (const Case& c : cases) {
    Result<milliseconds> got = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      // Stops the test on failure, because the next line reads a value that only a successful
      // result has.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->count(), c.ms) << c.text;
    }
  }
}

TEST(FlagValues, SizesAndCounts) {
  struct Case {
    const char* text;
    int64_t bytes;  // -1: an error
  } sizes[] = {
      {"0", 0},
      {"4096", 4096},
      {"64KiB", 64 << 10},
      {"256MiB", int64_t{256} << 20},
      {"2GiB", int64_t{2} << 30},
      {"", -1},
      {"MiB", -1},
      {"1.5MiB", -1},
      {"4MB", -1},
      {"-1", -1},
      {"9999999999999GiB", -1},
  };
  for (const Case& c : sizes) {
    Result<int64_t> got = ParseBytes(c.text);
    if (c.bytes < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
  // The upper bound is inclusive: 100 passes, while 0 and 101 each lie one outside the range.
  EXPECT_EQ(*ParseCount("100", 1, 100), 100);
  EXPECT_FALSE(ParseCount("0", 1, 100).ok());
  EXPECT_FALSE(ParseCount("101", 1, 100).ok());
  EXPECT_FALSE(ParseCount("1x", 1, 100).ok());
  EXPECT_FALSE(ParseCount("", 1, 100).ok());
}

}  // namespace
}  // namespace tarsel::flags
