/*
 * Drives Started and Finished on the metric set of each protocol and reads the results back from
 * the text that the provider's Handler renders. MustProvider turns a configuration document into a
 * provider, ProtocolMetrics picks the set for a protocol, and Value pulls one sample out of the
 * rendered body. The body is a snapshot, so it has to be rendered again after further calls. The
 * second test makes the same calls with metrics switched off and with null telemetry.
 */
#include "observation/protocol_metrics.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarsel::mcp {
namespace {

using observability::NewMCP;
using observability::Provider;

// A document that fails to parse is reported as a test failure and passed on as std::nullopt. The
// checks are EXPECT because gtest's fatal assertions need a function that returns void.
std::unique_ptr<Provider> MustProvider(std::string_view doc) {
  auto cfg = config::ParseConfig(std::string(doc));
  EXPECT_TRUE(cfg.ok());
  auto p = NewMCP(cfg.ok() ? *cfg : std::nullopt, "v", "c", log::Logger());
  EXPECT_TRUE(p.ok()) << p.error().message();
  return std::move(*p);
}

// The value of the exposition series `name` whose labels begin with
// `labels` (the scope labels follow them), or -1.
double Value(const std::string& body, const std::string& name,
             const std::string& labels = "") {
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + at, end - at);
    at = end + 1;
    std::string head = name + "{" + labels;
    // The "{" in `head` stops a name from matching a longer one that starts with it. It also skips
    // comment lines and samples without a label block.
    if (line.substr(0, head.size()) != head) continue;
    // The given labels must end at a label boundary, so a comma or closing brace has to follow.
    // Empty `labels` skip this check and take the first series of that name.
    char next = line.size() > head.size() ? line[head.size()] : ' ';
    if (!labels.empty() && next != ',' && next != '}') continue;
    // The value is taken after the last space, so spaces inside label values do no harm.
    return std::stod(std::string(line.substr(line.rfind(' ') + 1)));
  }
  return -1;
}

TEST(ProtocolMetrics, FinishedStreamsAreCountedByProtocol) {
  auto p = MustProvider("");
  const Telemetry* t = p->telemetry().get();
  ASSERT_TRUE(MCPEnabled(t));
  EXPECT_EQ(ProtocolMetrics(t, Protocol::kMCP), MCPOrNil(t));
  for (Protocol each :
       {Protocol::kMCP, Protocol::kA2A, Protocol::kREST, Protocol::kUnknown})
    EXPECT_EQ(ProtocolMetrics(t, each)->protocol, each);

  using enum ObservationState;
  struct Stream {
    Protocol protocol;
    MCPResult result;
  };
  MCPResult call{
      "tools/call", MCPOutcome::kClassified, 200, kObserved, kObserved, false};
  MCPResult odd{"resources/read",
                MCPOutcome::kUnclassified,
                0,
                kUnavailable,
                kIncomplete,
                false};
  MCPResult get{"get", MCPOutcome::kClassified, 200, kObserved, kObserved,
                false};
  MCPResult any{"PATCH",      MCPOutcome::kDenied, 403,
                kUnavailable, kUnavailable,        false};
  Stream streams[] = {{Protocol::kMCP, call},
                      {Protocol::kMCP, call},
                      {Protocol::kMCP, odd},
                      {Protocol::kREST, get},
                      {Protocol::kUnknown, any}};
  for (const Stream& s : streams) {
    const MCPMetrics* set = ProtocolMetrics(t, s.protocol);
    Started(set, observability::Span());
    Finished(set, observability::Span(), s.result,
             std::chrono::milliseconds(1500));
  }
  std::string body = p->Handler()("text/plain").body;
  EXPECT_EQ(Value(body, "gateway_mcp_requests_total",
                  "method_category=\"tools/call\",outcome=\"classified\""),
            2)
      << body;
  EXPECT_EQ(Value(body, "gateway_mcp_requests_total",
                  "method_category=\"other\",outcome=\"unclassified\""),
            1);
  EXPECT_EQ(Value(body, "gateway_rest_requests_total",
                  "method_category=\"other\",outcome=\"classified\""),
            1);
  EXPECT_EQ(Value(body, "gateway_unknown_requests_total",
                  "method_category=\"other\",outcome=\"denied\""),
            1);
  // Value gives -1 for a missing series, so 0 also proves that the gauge is exported once each
  // start has its finish.
  EXPECT_EQ(Value(body, "gateway_mcp_requests_in_flight", ""), 0);
  // Two calls of 1500 ms each add up to 3 seconds.
  EXPECT_EQ(Value(body, "gateway_mcp_observation_duration_seconds_sum",
                  "method_category=\"tools/call\",outcome=\"classified\""),
            3);
  // Only `odd` counts here: the kUnknown stream also has an unavailable request, but it lands in
  // another protocol's set.
  EXPECT_EQ(Value(body, "gateway_mcp_observation_quality_total",
                  "observation_state=\"unavailable\",phase=\"request\""),
            1);
  EXPECT_EQ(Value(body, "gateway_mcp_observation_quality_total",
                  "observation_state=\"incomplete\",phase=\"response\""),
            1);
  EXPECT_EQ(Value(body, "gateway_mcp_observation_quality_total",
                  "observation_state=\"observed\",phase=\"response\""),
            2);

  // Under way: counted until finished.
  Started(MCPOrNil(t), observability::Span());
  body = p->Handler()("text/plain").body;
  EXPECT_EQ(Value(body, "gateway_mcp_requests_in_flight", ""), 1);
  EXPECT_FALSE(
      p->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ProtocolMetrics, SwitchedOffRecordsNothing) {
  auto p = MustProvider(R"({"Metrics":{"Enabled":false}})");
  const Telemetry* t = p->telemetry().get();
  EXPECT_FALSE(MCPEnabled(t));
  // Whether this set is null is left open; Started and Finished must accept it either way.
  const MCPMetrics* set = ProtocolMetrics(t, Protocol::kMCP);
  Started(set, observability::Span());
  Finished(set, observability::Span(), MCPResult{}, std::chrono::seconds(1));
  EXPECT_FALSE(MCPEnabled(nullptr));
  EXPECT_EQ(ProtocolMetrics(nullptr, Protocol::kMCP), nullptr);
  Started(nullptr, observability::Span());
  Finished(nullptr, observability::Span(), MCPResult{},
           std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarsel::mcp
