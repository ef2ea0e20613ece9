// Worst cases of the expected-headers policy: decoding a hostile document
// and taking the HITL decision against it, which compiles the patterns it
// reaches.
// Documents are filled up to the size of one gRPC metadata value: 8 KiB is
// gRPC's default limit for a stream's whole header list, 16 KiB shows the
// growth past it. The decision benchmarks take the path that visits every
// rule: the method matches, no tool rule does, so both the insertion and the
// client restore run every pattern.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <functional>
#include <string>

#include "policy/policy.h"

namespace tarsel::mcp {
namespace {

constexpr int kMetadataLimit = 8 << 10;

// A document of at most `size` bytes: one path rule whose header rules are
// the method rule, then rule(i) for i = 0, 1, ... while they fit, then the
// HITL rule.
std::string FillRules(int size, const std::function<std::string(int)>& rule) {
  const std::string head =
      R"({"paths":[{"path":"/mcp","headers":[{"name":"x-mcp-method","exact":"tools/call"})";
  const std::string tail = R"(,{"name":"x-mcp-hitl","present":true}]}]})";
  std::string doc = head;
  for (int i = 0;; ++i) {
    std::string next = rule(i);
    if (doc.size() + 1 + next.size() + tail.size() > static_cast<size_t>(size))
      break;
    doc += ',';
    doc += next;
  }
  return doc + tail;
}

// Patterns that backtrack exponentially in engines without RE2's guarantee,
// searched in "aaa...b".
std::string Backtracking(int i) {
  static const char* const kPatterns[] = {R"(^(a+)+$)",
                                          R"(^(a|aa)+$)",
                                          R"(^(a|a?)+$)",
                                          R"(^(a*)*$)",
                                          R"((x+x+)+y)",
                                          R"(^(\\w+\\s?)*$)",
                                          R"(^(([a-z])+.)+[A-Z]([a-z])+$)"};
  return R"({"name":"x-mcp-tool","regex":")" + std::string(kPatterns[i % 7]) +
         R"("})";
}

// The cheapest rules that still reach the pattern step: thousands of them.
std::string Tiny(int i) {
  return R"({"name":"x-mcp-tool","regex":"c)" + std::to_string(i) + R"("})";
}

// Unicode classes: little text, costly automata to build.
std::string UnicodeClass(int i) {
  return R"({"name":"x-mcp-tool","regex":"(?i)\\pL\\pN)" + std::to_string(i) +
         R"("})";
}

// Large programs: a counted class that defeats the match cache (\w{1000})
// and one past the compile budget ((?i)\pL{100}).
std::string LargeProgram(int i) {
  return i % 2 == 0 ? R"({"name":"x-mcp-tool","regex":"\\w{1000}c"})"
                    : R"({"name":"x-mcp-tool","regex":"(?i)\\pL{100}"})";
}

// Match-cache growth: (a|b)*a(a|b){12} needs 2^13 states over a/b text.
std::string CacheBlowup(int i) {
  return R"({"name":"x-mcp-tool","regex":"(?:a|b)*a(?:a|b){12}c)" +
         std::to_string(i % 10) + R"("})";
}

// Non-ASCII destinations, compared with Unicode case folding.
std::string FoldDestination(int i) {
  return R"({"name":"x-mcp-tool","destinationName":"\u212Aube-)" +
         std::to_string(i) + R"(","regex":"^create_"})";
}

// Nesting as deep as the size allows, in an ignored member.
std::string DeepIgnored(int size) {
  std::string base = FillRules(0, Tiny);  // method and HITL rules only
  int depth = (size - static_cast<int>(base.size()) - 8) / 2;
  return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "," +
         base.substr(1);
}

// One pattern nested as deep as the size allows.
std::string DeepPattern(int size) {
  std::string base = FillRules(0, Tiny);
  int depth = (size - static_cast<int>(base.size()) - 40) / 2;
  std::string rule = R"({"name":"x-mcp-tool","regex":")" +
                     std::string(depth, '(') + "c" + std::string(depth, ')') +
                     R"("},)";
  std::string doc = base;
  doc.insert(doc.find(R"({"name":"x-mcp-hitl")"), rule);
  return doc;
}

// The document of the everyday case, for scale.
const std::string kTypical = R"({"paths":[{"path":"/mcp","headers":[)"
                             R"({"name":"x-mcp-method","exact":"tools/call"},)"
                             R"({"name":"x-mcp-tool","regex":"^create_"},)"
                             R"({"name":"x-mcp-hitl","present":true}]}]})";

std::string Document(int scenario, int size) {
  switch (scenario) {
    case 0:
      return kTypical;
    case 1:
      return FillRules(size, Backtracking);
    case 2:
      return FillRules(size, Tiny);
    case 3:
      return FillRules(size, UnicodeClass);
    case 4:
      return FillRules(size, LargeProgram);
    case 5:
      return FillRules(size, CacheBlowup);
    case 6:
      return FillRules(size, FoldDestination);
    case 7:
      return DeepIgnored(size);
    default:
      return DeepPattern(size);
  }
}
const char* const kScenarios[] = {
    "typical",           "backtracking",   "tiny_rules",
    "unicode_classes",   "large_programs", "cache_blowup",
    "fold_destinations", "deep_ignored",   "deep_pattern"};
constexpr int kScenarioCount = 9;

int RuleCount(const ExpectedHeadersEnvelope& doc) {
  int n = 0;
  for (const auto& p : doc.paths) n += static_cast<int>(p.headers.size());
  return n;
}

// The tool value: "aaa...b" for most scenarios, a/b text for the cache one.
std::string Tool(int scenario, int length) {
  std::string tool(length - 1, 'a');
  if (scenario == 5) {
    for (int i = 0; i < length - 1; ++i)
      tool[i] = (i * 7919 % 13) < 6 ? 'a' : 'b';
  }
  return tool + "b";
}

void SetLabel(benchmark::State& state, int scenario, const std::string& doc,
              const ExpectedHeadersEnvelope* decoded) {
  state.SetLabel(kScenarios[scenario]);
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["rules"] = decoded ? RuleCount(*decoded) : -1;
}

bool Decide(const ExpectedHeadersEnvelope* doc, const Config& cfg,
            const std::string& tool) {
  return ShouldInsertHITL(doc, cfg, "/mcp", "github", "tools/call", tool) ||
         ShouldRestoreClientHITL(doc, cfg, "/mcp", "github", tool);
}

// What every stream carrying the document pays at its start. Args:
// scenario, document size.
void BM_Decode(benchmark::State& state) {
  const int scenario = static_cast<int>(state.range(0));
  const std::string doc = Document(scenario, static_cast<int>(state.range(1)));
  const Config cfg = DefaultConfig();
  std::shared_ptr<const ExpectedHeadersEnvelope> decoded;
  for (auto _ : state) {
    decoded = DecodeExpectedHeaders(doc, cfg, log::Logger());
    benchmark::DoNotOptimize(decoded.get());
  }
  if (decoded == nullptr) state.SkipWithError("document rejected");
  SetLabel(state, scenario, doc, decoded.get());
}

// What a stream pays for the document and its tool call (one HTTP request per
// stream): decoding plus the first decision, which compiles every pattern it
// reaches. Args: scenario, document size, tool length.
void BM_DecodeAndFirstDecision(benchmark::State& state) {
  const int scenario = static_cast<int>(state.range(0));
  const std::string doc = Document(scenario, static_cast<int>(state.range(1)));
  const std::string tool = Tool(scenario, static_cast<int>(state.range(2)));
  const Config cfg = DefaultConfig();
  std::shared_ptr<const ExpectedHeadersEnvelope> decoded;
  for (auto _ : state) {
    decoded = DecodeExpectedHeaders(doc, cfg, log::Logger());
    benchmark::DoNotOptimize(Decide(decoded.get(), cfg, tool));
  }
  if (decoded == nullptr) state.SkipWithError("document rejected");
  SetLabel(state, scenario, doc, decoded.get());
}

// A further request-body message on the stream (a body Envoy did not buffer),
// patterns already compiled. Args as above.
void BM_LaterDecision(benchmark::State& state) {
  const int scenario = static_cast<int>(state.range(0));
  const std::string doc = Document(scenario, static_cast<int>(state.range(1)));
  const std::string tool = Tool(scenario, static_cast<int>(state.range(2)));
  const Config cfg = DefaultConfig();
  auto decoded = DecodeExpectedHeaders(doc, cfg, log::Logger());
  if (decoded == nullptr) {
    state.SkipWithError("document rejected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decide(decoded.get(), cfg, tool));
  }
  SetLabel(state, scenario, doc, decoded.get());
}

void DecodeArgs(benchmark::internal::Benchmark* b) {
  b->Args({0, 0});
  for (int s = 1; s < kScenarioCount; ++s) {
    b->Args({s, kMetadataLimit});
    b->Args({s, int64_t{2} * kMetadataLimit});
  }
}

void DecideArgs(benchmark::internal::Benchmark* b) {
  for (int len : {64, 4096}) {
    b->Args({0, 0, len});
    for (int s = 1; s < kScenarioCount; ++s) {
      b->Args({s, kMetadataLimit, len});
      b->Args({s, int64_t{2} * kMetadataLimit, len});
    }
  }
}

BENCHMARK(BM_Decode)->Apply(DecodeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndFirstDecision)
    ->Apply(DecideArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaterDecision)->Apply(DecideArgs)->Unit(benchmark::kMicrosecond);

// Why patterns get a memory budget: one costly pattern compiled and searched
// with RE2's default budget and with the policy's (arg: budget in KiB, 0 for
// the default).
void BM_CostlyPattern(benchmark::State& state, const char* pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  if (state.range(0) > 0) opts.set_max_mem(state.range(0) << 10);
  const std::string text = Tool(0, 4096);
  for (auto _ : state) {
    re2::RE2 re(pattern, opts);
    bool m = re.ok() && re2::RE2::PartialMatch(text, re);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK_CAPTURE(BM_CostlyPattern, unicode_repeat, R"((?i)\pL{100})")
    ->Arg(0)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CostlyPattern, word_repeat, R"(\w{1000}c)")
    ->Arg(0)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarsel::mcp

BENCHMARK_MAIN();
