/*
 * Checks that a cache keyed by text hands back the same decoded object when a text repeats, logs
 * again each time a bad text comes in, and keeps within an entry limit and a byte limit. Results
 * are compared as pointers, so equality means the earlier decode was reused. The first test reads
 * the log through a sink that stores each message; the second looks only at size and pointer
 * identity.
 */
#include "mcp/policy_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel::mcp {
namespace {

// Counts records by message.
class CountingSink : public log::Sink {
 public:
  std::string RenderBound(const log::Attr&) const override { return ""; }
  void Write(log::Level, std::string_view msg, std::string_view,
             std::span<const log::Attr>) override {
    msgs.emplace_back(msg);
  }
  int Count(std::string_view needle) const {
    int n = 0;
    // A message counts once, however often the needle occurs in it.
    for (const auto& m : msgs) n += m.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> msgs;
};

std::string Doc(int i) {
  return R"({"paths":[{"path":"/p)" + std::to_string(i) +
         R"(","headers":[{"name":"x-mcp-hitl","present":true}]}]})";
}

TEST(PolicyCache, SharesOneDecodePerTextAndRepeatsErrorWarnings) {
  auto sink = std::make_shared<CountingSink>();
  log::Logger logger(sink, log::Level::kDebug);
  const Config cfg = DefaultConfig();
  policyCache cache;

  auto a = cache.get(Doc(1), cfg, logger);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.get(Doc(1), cfg, logger), a) << "decoded again";
  EXPECT_NE(cache.get(Doc(2), cfg, logger), a);

  // A bad text is warned about on every stream that carries it.
  EXPECT_EQ(cache.get(R"({"paths":"no"})", cfg, logger), nullptr);
  EXPECT_EQ(cache.get(R"({"paths":"no"})", cfg, logger), nullptr);
  EXPECT_EQ(sink->Count("cannot parse expected-headers metadata"), 2);
  EXPECT_EQ(cache.get("  ", cfg, logger), nullptr);
  // Two is the whole log so far, so the good texts logged nothing either.
  EXPECT_EQ(sink->msgs.size(), 2u) << "a blank value is silent";

  // The budget warning comes once per text, however many streams use it.
  std::string big = R"({"paths":[{"headers":[)";
  for (int i = 0; i < 200; ++i)
    big += R"({"name":"x-mcp-tool","regex":"\\w{300}q"},)";
  big += R"({"name":"x-mcp-hitl","present":true}]}]})";
  for (int i = 0; i < 3; ++i) ASSERT_NE(cache.get(big, cfg, logger), nullptr);
  EXPECT_EQ(sink->Count("over the matching budget"), 1);
}

TEST(PolicyCache, StaysWithinItsBounds) {
  log::Logger logger;
  const Config cfg = DefaultConfig();
  policyCache by_count(4, 1 << 20);
  for (int i = 0; i < 10; ++i) by_count.get(Doc(i), cfg, logger);
  EXPECT_EQ(by_count.size(), 4u);
  // The most recently used stay.
  auto kept = by_count.get(Doc(9), cfg, logger);
  // Doc(9) was used just before this insert, so a different entry has to make room.
  by_count.get(Doc(100), cfg, logger);
  EXPECT_EQ(by_count.get(Doc(9), cfg, logger), kept);

  // Doc(10) to Doc(19) have equal length, so a limit of four lengths holds exactly four of them.
  const size_t doc_bytes = Doc(10).size();
  policyCache by_bytes(100, doc_bytes * 4);
  for (int i = 10; i < 20; ++i) by_bytes.get(Doc(i), cfg, logger);
  EXPECT_EQ(by_bytes.size(), 4u);
  // A text over a quarter of the bytes is decoded but not kept.
  policyCache small(100, doc_bytes * 3);
  ASSERT_NE(small.get(Doc(10), cfg, logger), nullptr);
  EXPECT_EQ(small.size(), 0u);
}

}  // namespace
}  // namespace tarsel::mcp
