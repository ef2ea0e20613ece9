// Exemplars through the real binary: a sampled stream's duration bucket and
// request count point at the span that the gateway exported, in the
// OpenMetrics scrape and in the OTLP push.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>

#include "support/gateway_process.h"
#include "support/loopback.h"
#include "telemetry/otlp_receiver.h"

namespace tarsel::testing {
namespace {

using tarsel::testing::FreePort;
using tarsel::testing::Hex;
using tarsel::testing::HttpGet;

namespace otlp = opentelemetry::proto;

struct Ids {
  std::string trace, span;
};

// The exemplar ids on the first sample of `series` that has one.
std::optional<Ids> ScrapedExemplar(const std::string& body,
                                   const std::string& series) {
  const std::regex line(
      "(^|\n)" + series +
      R"re(\{[^}]*\} \d+ # \{trace_id="([0-9a-f]{32})",)re"
      R"re(span_id="([0-9a-f]{16})"\} [0-9.e+-]+ \d+\.\d+\n)re");
  std::smatch m;
  if (!std::regex_search(body, m, line)) return std::nullopt;
  return Ids{m[2], m[3]};
}

// Runs one MCP ping through `gw` and returns its OpenMetrics scrape from
// `port` once the stream's observation has completed ("" on a failure).
std::string PingThenScrape(GatewayProcess& gw, int port) {
  const std::string target = gw.WaitStarted();
  if (target.empty() || !gw.WaitForLine("admin endpoint listening")) return "";
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Exchange ex = RunExchange(
      channel, {Headers({{":method", "POST"}, {":path", "/mcp"}}),
                Body(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")});
  if (!ex.status.ok() || !gw.WaitForLine("gateway observation completed"))
    return "";
  return HttpGet(port, "/metrics", "application/openmetrics-text");
}

TEST(Exemplars, SampledStreamLinksBucketAndCountToItsExportedSpan) {
  telemetry::testing::OtlpReceiver receiver;
  const int port = FreePort();
  const std::string doc = R"({"Metrics":{"Prometheus":{"Port":)" +
                          std::to_string(port) + R"(},"OTLP":{"Endpoint":")" +
                          receiver.endpoint() +
                          R"(","Insecure":true}},"Tracing":{"Enabled":true,)"
                          R"("SampleRatio":1,"OTLP":{"Endpoint":")" +
                          receiver.endpoint() + R"(","Insecure":true}}})";
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--log-level", "debug",
                     "--observability-json", doc});
  const std::string om = PingThenScrape(gw, port);
  ASSERT_FALSE(om.empty());
  const std::optional<Ids> bucket =
      ScrapedExemplar(om, "gateway_mcp_observation_duration_seconds_bucket");
  ASSERT_TRUE(bucket) << om;
  const std::optional<Ids> total =
      ScrapedExemplar(om, "gateway_mcp_requests_total");
  ASSERT_TRUE(total) << om;
  EXPECT_EQ(total->trace, bucket->trace);
  EXPECT_EQ(total->span, bucket->span);
  // The 0.0.4 text format has no place for them.
  EXPECT_EQ(HttpGet(port, "/metrics", "text/plain").find(" # {"),
            std::string::npos);

  gw.Signal(SIGTERM);
  ASSERT_EQ(gw.Wait(), 0);

  // The span the exemplars name reached the collector.
  bool span_found = false;
  for (const auto& req : receiver.spans())
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) {
          if (Hex(s.trace_id()) == bucket->trace &&
              Hex(s.span_id()) == bucket->span) {
            span_found = true;
            EXPECT_EQ(s.name(), "mcp ping");
          }
        }
  EXPECT_TRUE(span_found);

  // The final push carries the same link on the histogram point.
  bool pushed = false;
  for (const auto& req : receiver.metrics())
    for (const auto& rm : req.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics()) {
          if (m.name() != "gateway.mcp.observation.duration") continue;
          for (const auto& p : m.histogram().data_points())
            for (const auto& e : p.exemplars()) {
              EXPECT_EQ(Hex(e.trace_id()), bucket->trace);
              EXPECT_EQ(Hex(e.span_id()), bucket->span);
              EXPECT_GT(e.as_double(), 0);
              pushed = true;
            }
        }
  EXPECT_TRUE(pushed);
}

// With the always_on filter and tracing off, every measurement is kept as an
// exemplar without a span. The scrape leaves them out rather than showing
// empty "# {}" exemplars that link to nothing.
TEST(Exemplars, AlwaysOnWithoutTracingShowsNoEmptyExemplars) {
  const int port = FreePort();
  GatewayProcess gw(
      {"--addr", "127.0.0.1:0", "--log-level", "debug", "--observability-json",
       R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(port) + "}}}"},
      {{"OTEL_METRICS_EXEMPLAR_FILTER", "always_on"}});
  const std::string om = PingThenScrape(gw, port);
  ASSERT_FALSE(om.empty());
  ASSERT_NE(om.find("\ngateway_mcp_requests_total{"), std::string::npos) << om;
  ASSERT_NE(om.find("\ngateway_mcp_observation_duration_seconds_bucket{"),
            std::string::npos);
  EXPECT_EQ(om.find(" # {"), std::string::npos) << om;

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
