#include "policy/policy_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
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
  PolicyCache cache;

  auto a = cache.Get(Doc(1), cfg, logger);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.Get(Doc(1), cfg, logger), a) << "decoded again";
  EXPECT_NE(cache.Get(Doc(2), cfg, logger), a);

  // A bad text is warned about on every stream that carries it.
  EXPECT_EQ(cache.Get(R"({"paths":"no"})", cfg, logger), nullptr);
  EXPECT_EQ(cache.Get(R"({"paths":"no"})", cfg, logger), nullptr);
  EXPECT_EQ(sink->Count("cannot parse expected-headers metadata"), 2);
  EXPECT_EQ(cache.Get("  ", cfg, logger), nullptr);
  EXPECT_EQ(sink->msgs.size(), 2u) << "a blank value is silent";

  // The budget warning comes once per text, however many streams use it.
  std::string big = R"({"paths":[{"headers":[)";
  for (int i = 0; i < 200; ++i)
    big += R"({"name":"x-mcp-tool","regex":"\\w{300}q"},)";
  big += R"({"name":"x-mcp-hitl","present":true}]}]})";
  for (int i = 0; i < 3; ++i) ASSERT_NE(cache.Get(big, cfg, logger), nullptr);
  EXPECT_EQ(sink->Count("over the matching budget"), 1);
}

// What one text costs the cache: the text and its compiled document.
size_t Cost(const std::string& text) {
  auto doc = DecodePolicy(text, DefaultConfig(), log::Logger());
  EXPECT_TRUE(doc.ok());
  return text.size() + PolicyFootprint(**doc);
}

TEST(PolicyCache, StaysWithinItsBounds) {
  log::Logger logger;
  const Config cfg = DefaultConfig();
  PolicyCache by_count(4, 1 << 20);
  for (int i = 0; i < 10; ++i) by_count.Get(Doc(i), cfg, logger);
  EXPECT_EQ(by_count.size(), 4u);
  // The most recently used stay.
  auto kept = by_count.Get(Doc(9), cfg, logger);
  by_count.Get(Doc(100), cfg, logger);
  EXPECT_EQ(by_count.Get(Doc(9), cfg, logger), kept);

  // Bytes count the compiled document, not the text alone.
  const size_t cost = Cost(Doc(10));
  EXPECT_GT(cost, 2 * Doc(10).size());
  PolicyCache by_bytes(100, cost * 4 + cost / 2);
  for (int i = 10; i < 20; ++i) by_bytes.Get(Doc(i), cfg, logger);
  EXPECT_EQ(by_bytes.size(), 4u);
  EXPECT_EQ(by_bytes.bytes(), 4 * cost);
}

// Policies cost memory once, however many streams carry them: what cannot
// be shared is refused, with the usual warning, on every stream.
TEST(PolicyCache, RefusesWhatItCouldNotHold) {
  auto sink = std::make_shared<CountingSink>();
  log::Logger logger(sink, log::Level::kDebug);
  const Config cfg = DefaultConfig();

  // Over the text limit: refused before decoding, never remembered.
  PolicyCache text_limit(64, 8 << 20, Doc(1).size() - 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(text_limit.Get(Doc(1), cfg, logger), nullptr);
  EXPECT_EQ(sink->Count("cannot parse expected-headers metadata"), 2);
  EXPECT_EQ(text_limit.size(), 0u);

  // A document that alone would hold more than the cache may: refused
  // after decoding, and remembered so that it is not decoded again.
  sink->msgs.clear();
  std::string regexes = R"({"paths":[{"headers":[)";
  for (int i = 0; i < 12; ++i)
    regexes += R"({"name":"x-mcp-tool","regex":"(?i)\\pL\\pN)" +
               std::to_string(i) + R"("},)";
  regexes += R"({"name":"x-mcp-hitl","present":true}]}]})";
  const size_t cost = Cost(regexes);
  // The compiled patterns hold far more than their text.
  EXPECT_GT(cost, 20 * regexes.size());
  PolicyCache small(64, cost - 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(small.Get(regexes, cfg, logger), nullptr);
  EXPECT_EQ(sink->Count("cannot parse expected-headers metadata"), 3);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_LT(small.bytes(), cost);
  // Ordinary policies are served beside it.
  EXPECT_NE(small.Get(Doc(1), cfg, logger), nullptr);
  PolicyCache enough(64, cost);
  EXPECT_NE(enough.Get(regexes, cfg, logger), nullptr);
}

// Policies of thousands of rules are served by a cache built with its
// defaults: the text limit leaves them well inside, and their compiled form
// fits the cache beside the rest.
TEST(PolicyCache, DefaultsHoldPoliciesOfThousandsOfRules) {
  auto sink = std::make_shared<CountingSink>();
  log::Logger logger(sink, log::Level::kDebug);
  const Config cfg = DefaultConfig();
  std::string text = R"({"paths":[{"path":"/mcp","headers":[)";
  for (int i = 0; i < 8000; ++i)
    text += R"({"name":"x-padding-)" + std::to_string(i) +
            R"(","exact":"some value the requests never carry"},)";
  text += R"({"name":"x-mcp-hitl","present":true}]}]})";
  ASSERT_GT(text.size(), size_t{512} << 10);
  PolicyCache cache;
  auto doc = cache.Get(text, cfg, logger);
  ASSERT_NE(doc, nullptr) << (sink->msgs.empty() ? "" : sink->msgs[0]);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Get(text, cfg, logger), doc) << "decoded again";
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The estimate against what the allocator reports for a regex-heavy
// document, after each pattern has been searched once.
TEST(PolicyFootprint, CoversWhatADocumentHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#endif
  std::string text = R"({"paths":[{"path":"/mcp","headers":[)";
  for (int i = 0; i < 10; ++i)
    text += R"({"name":"x-mcp-tool","regex":"(?i)\\pL\\pN)" +
            std::to_string(i) + R"("},)";
  for (int i = 0; i < 300; ++i)
    text += R"({"name":"x-mcp-tool","regex":"c)" + std::to_string(i) +
            R"(","destinationName":"K\u212Aube"},)";
  for (int i = 0; i < 100; ++i)
    text +=
        R"({"name":"x-mcp-tool","exact":"tool_)" + std::to_string(i) + R"("},)";
  text += R"({"name":"x-mcp-hitl","present":true}]}]})";
  const Config cfg = DefaultConfig();

  const size_t before = HeapInUse();
  auto doc = DecodePolicy(text, cfg, log::Logger());
  ASSERT_TRUE(doc.ok());
  // Every pattern searched, every destination folded: nothing matches.
  EXPECT_FALSE(ShouldInsertHITL(doc->get(), cfg, "/mcp", "kkube", "tools/call",
                                "zz_no_match"));
  const size_t held = HeapInUse() - before;
  const size_t counted = PolicyFootprint(**doc);
  std::printf("text %zu B, held %zu B, counted %zu B\n", text.size(), held,
              counted);
  EXPECT_GE(counted, held);
  EXPECT_LE(counted, 3 * held);
  EXPECT_GT(held, 10 * text.size()) << "text size alone is no estimate";
}

}  // namespace
}  // namespace tarsel::mcp
