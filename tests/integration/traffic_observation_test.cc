// Observed streams through the real binary: the scrape, the spans and the
// metrics at a local OTLP receiver, and the completion log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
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

// Attribute values of a span as text.
std::map<std::string, std::string> Attrs(const otlp::trace::v1::Span& s) {
  // Strings are stored without quotes, so the string "7" and the number 7 look alike here. Kinds
  // other than string, integer and boolean leave no entry.
  std::map<std::string, std::string> out;
  for (const auto& kv : s.attributes()) {
    const auto& v = kv.value();
    if (v.has_string_value()) out[kv.key()] = v.string_value();
    if (v.has_int_value()) out[kv.key()] = std::to_string(v.int_value());
    if (v.has_bool_value()) out[kv.key()] = v.bool_value() ? "true" : "false";
  }
  return out;
}

// Flattens the export requests into copies. Call it after the gateway has exited, or spans still
// waiting for export are missed.
std::vector<otlp::trace::v1::Span> AllSpans(
    telemetry::testing::OtlpReceiver& receiver) {
  std::vector<otlp::trace::v1::Span> out;
  for (const auto& req : receiver.spans())
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) out.push_back(s);
  return out;
}

// Sum of the data points of the counter `name` with the given attribute.
int64_t CounterSum(telemetry::testing::OtlpReceiver& receiver,
                   const std::string& name, const std::string& key,
                   const std::string& value) {
  int64_t last = 0;
  for (const auto& req : receiver.metrics()) {
    for (const auto& rm : req.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics()) {
          if (m.name() != name) continue;
          // Starts again for each push. A counter of 1 that is pushed three times gives 1, not 3.
          int64_t sum = 0;
          // Points that differ in other attributes are added up, so the result covers every method
          // category with this outcome.
          for (const auto& p : m.sum().data_points())
            for (const auto& a : p.attributes())
              if (a.key() == key && a.value().string_value() == value)
                sum += p.as_int();
          last = sum;  // cumulative: the last push holds the total
        }
  }
  // Stays 0 when no push held the counter.
  return last;
}

const char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
const char kParentID[] = "00f067aa0ba902b7";

TEST(TrafficObservation, StreamsBecomeSpansMetricsAndLogLines) {
  telemetry::testing::OtlpReceiver receiver;
  int port = FreePort();
  // Metrics go two ways, by scrape and by push, and spans go to the same receiver. SampleRatio 1
  // samples every trace, so the number of spans can be checked exactly.
  std::string doc = R"({"Metrics":{"Prometheus":{"Port":)" +
                    std::to_string(port) + R"(},"OTLP":{"Endpoint":")" +
                    receiver.endpoint() +
                    R"(","Insecure":true}},"Tracing":{"Enabled":true,)"
                    R"("SampleRatio":1,"OTLP":{"Endpoint":")" +
                    receiver.endpoint() + R"(","Insecure":true}}})";
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--log-level", "debug",
                     "--observability-json", doc});
  std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  // HttpGet below needs this endpoint, which reports itself with its own log line.
  ASSERT_TRUE(gw.WaitForLine("admin endpoint listening"));
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());

  // A tools/call answered with a tool result, inside an inbound trace.
  ep::ProcessingRequest resp_headers;
  for (auto [k, v] : {std::pair{":status", "200"},
                      std::pair{"content-type", "application/json"}}) {
    auto* h = resp_headers.mutable_response_headers()
                  ->mutable_headers()
                  ->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  ep::ProcessingRequest resp_body;
  resp_body.mutable_response_body()->set_body(
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"isError":false}})");
  resp_body.mutable_response_body()->set_end_of_stream(true);
  std::string traceparent =
      std::string("00-") + kTraceID + "-" + kParentID + "-01";
  // Four messages: request headers, request body, response headers, response body. The span's
  // mesh.extproc.messages is checked against that number.
  Exchange ok = RunExchange(
      channel, {Headers({{":method", "POST"},
                         {":path", "/mcp"},
                         {":authority", "tools.example:8080"},
                         {"traceparent", traceparent}}),
                Body(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                     R"("params":{"name":"github__create_issue"}})"),
                resp_headers, resp_body});
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  // A request the gateway refuses itself.
  Exchange denied = RunExchange(
      channel, {Headers({{":method", "POST"}, {":path", "/mcp"}}),
                Body(R"({"jsonrpc":"2.0","id":8,"method":"tools/call",)"
                     R"("params":{"name":"a/b__x"}})")});
  // A refusal is not a gRPC error. The stream ends with OK, the headers get a normal answer, and
  // the second response is the immediate one that carries the refusal.
  ASSERT_TRUE(denied.status.ok());
  ASSERT_EQ(denied.responses.size(), 2u);
  ASSERT_TRUE(denied.responses[1].has_immediate_response());

  // The completion lines carry the request id, and the trace id of the
  // inbound trace.
  auto done = gw.WaitForLine("\"msg\":\"gateway observation completed\"");
  // The line found has to be the accepted call's, as the refused request came without a
  // traceparent and has another outcome.
  ASSERT_TRUE(done);
  EXPECT_NE(done->find("\"request_id\":\""), std::string::npos) << *done;
  EXPECT_NE(done->find(std::string("\"trace_id\":\"") + kTraceID),
            std::string::npos)
      << *done;
  EXPECT_NE(done->find("\"outcome\":\"classified\""), std::string::npos);
  EXPECT_NE(done->find("\"response_state\":\"observed\""), std::string::npos);
  // The phase handler's own lines carry them too, from the second message on.
  bool handler_line_bound = false;
  for (const auto& l : gw.StdoutLines()) {
    if (l.find("request-body phase") != std::string::npos &&
        l.find(kTraceID) != std::string::npos)
      handler_line_bound = true;
  }
  EXPECT_TRUE(handler_line_bound);

  // Both streams are in the scrape, with their outcomes.
  std::string scrape = HttpGet(port, "/metrics");
  // The search text stops after the outcome label, so labels that follow it are not checked. In
  // the scrape the counter gateway.mcp.requests has underscores for dots and the suffix _total.
  EXPECT_NE(scrape.find("gateway_mcp_requests_total{method_category=\"tools/"
                        "call\",outcome=\"classified\""),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("gateway_mcp_requests_total{method_category=\"tools/"
                        "call\",outcome=\"denied\""),
            std::string::npos);

  // At SIGTERM the last metric push and the span flush carry both.
  channel.reset();
  // The receiver is read after the exit, because the last push and flush happen during the
  // shutdown. The scrape above had to come before it.
  gw.Signal(SIGTERM);
  ASSERT_EQ(gw.Wait(), 0);
  EXPECT_EQ(CounterSum(receiver, "gateway.mcp.requests", "outcome", "denied"),
            1);
  EXPECT_EQ(
      CounterSum(receiver, "gateway.mcp.requests", "outcome", "classified"), 1);

  std::vector<otlp::trace::v1::Span> spans = AllSpans(receiver);
  ASSERT_EQ(spans.size(), 2u);
  const otlp::trace::v1::Span* call = nullptr;
  const otlp::trace::v1::Span* refused = nullptr;
  // Tells the two spans apart by outcome, as their order is not fixed. If both had the same
  // outcome, one pointer would stay null and the check after the loop would fail.
  for (const auto& s : spans) {
    auto a = Attrs(s);
    (a["tarsel.ai.mcp.gateway_outcome"] == "denied" ? refused : call) = &s;
  }
  ASSERT_TRUE(call && refused);
  // The name without the conventions' opt-in: "mcp " and the method, with no tool name.
  EXPECT_EQ(call->name(), "mcp tools/call");
  EXPECT_EQ(call->kind(), otlp::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(Hex(call->trace_id()), kTraceID);
  EXPECT_EQ(Hex(call->parent_span_id()), kParentID);
  auto a = Attrs(*call);
  EXPECT_EQ(a["tarsel.ai.mcp.gateway_outcome"], "classified");
  EXPECT_EQ(a["mcp.tool"], "github__create_issue");
  EXPECT_EQ(a["rpc.method"], "tools/call");
  EXPECT_EQ(a["rpc.jsonrpc.request_id"], "7");
  // The authority stays whole here, port included. With the opt-in, the same header gives
  // "tools.example" and a separate port.
  EXPECT_EQ(a["server.address"], "tools.example:8080");
  // Uses count() because a["url.path"] would insert the key.
  EXPECT_EQ(a.count("url.path"), 0u) << "content capture is off";
  EXPECT_EQ(a["http.response.status_code"], "200");
  EXPECT_EQ(a["mcp.is_error"], "false");
  EXPECT_EQ(a["tarsel.ai.observation.response.state"], "observed");
  EXPECT_EQ(a["mesh.extproc.messages"], "4");
  EXPECT_EQ(a["mesh.bind_group"], "2100");
  // A call that went well leaves the status unset rather than OK.
  EXPECT_EQ(call->status().code(), otlp::trace::v1::Status::STATUS_CODE_UNSET);
  // The id is random, so its length is checked instead of its value.
  EXPECT_EQ(a["request_id"].size(), 26u);

  auto r = Attrs(*refused);
  // The refusal's HTTP status is on the span, although the gRPC stream itself ended with OK.
  EXPECT_EQ(r["status"], "403");
  EXPECT_EQ(refused->status().code(),
            otlp::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(refused->status().message(), "mcp request failed");
  // This request had no traceparent, so its span starts a trace of its own.
  EXPECT_TRUE(refused->parent_span_id().empty());
}

// Metrics are switched off and the document does not mention tracing. The stream must still be
// served as usual.
TEST(TrafficObservation, NothingIsObservedWhenTelemetryIsOff) {
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--log-level", "debug",
                     "--observability-json",
                     R"({"Metrics":{"Enabled":false}})"});
  std::string target = gw.WaitStarted();
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Exchange ex = RunExchange(
      channel, {Headers({{":path", "/mcp"}}), Body(R"({"jsonrpc":"2.0","id":1,)"
                                                   R"("method":"ping"})")});
  ASSERT_TRUE(ex.status.ok());
  // Shows that the handler's debug lines do reach the output. Without this, the loop below would
  // also pass on an empty log.
  ASSERT_TRUE(gw.WaitForLine("request-body phase"));
  channel.reset();
  gw.Signal(SIGTERM);
  ASSERT_EQ(gw.Wait(), 0);
  ASSERT_TRUE(gw.WaitOutputClosed());  // every line in before looking
  for (const auto& l : gw.StdoutLines()) {
    EXPECT_EQ(l.find("request_id"), std::string::npos) << l;
    EXPECT_EQ(l.find("observation completed"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace tarsel::testing
