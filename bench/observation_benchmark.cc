// The observation's cost: a whole tools/call exchange through the stream
// hooks with the three telemetry settings an operator picks from, and REST
// validation of a large JSON body.
#include <benchmark/benchmark.h>

#include "core/config/observability.h"
#include "observation/provider.h"
#include "observation/record.h"
#include "observation/telemetry_observer.h"
#include "telemetry/otlp_receiver.h"

namespace {

using namespace tarsel;
using namespace tarsel::mcp;
namespace ep = envoy::service::ext_proc::v3;

// The traceparent ends in 01, the W3C flag for a sampled parent.
ep::ProcessingRequest RequestHeaders() {
  ep::ProcessingRequest req;
  auto* map = req.mutable_request_headers()->mutable_headers();
  std::pair<const char*, const char*> headers[] = {
      {":method", "POST"},
      {":path", "/mcp"},
      {":authority", "tools.internal:8080"},
      {":scheme", "http"},
      {"content-type", "application/json"},
      {"accept", "application/json, text/event-stream"},
      {"mcp-session-id", "4f1c2a7e-9d3b-4a55-8c61-1b2f3e4d5a6b"},
      {"traceparent",
       "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"user-agent", "agent-sdk/1.4"},
      {"x-request-id", "d3b07384-d9a0-4f3c-9c1e-0a6b0f1f5e2d"}};
  for (auto [k, v] : headers) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}

// The id and tool name are repeated by hand in the MCPBody that ObserveExchange passes along, so a
// change here must be made there too.
const char kCall[] =
    R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":)"
    R"("github__create_issue","arguments":{"owner":"tarsel","repo":"gateway",)"
    R"("title":"Stamped headers are missing on retries","body":"When the )"
    R"(upstream retries a tools/call the stamped method header is absent )"
    R"(on the second attempt.","labels":["bug","p2"]}}})";

// Requests are kept in stream order: request headers, request body, response headers, response
// body. The one response stays empty and is passed along with each of them.
struct Exchange {
  std::vector<ep::ProcessingRequest> requests;
  ep::ProcessingResponse response;
};

Exchange ToolsCall() {
  Exchange ex;
  ex.requests.push_back(RequestHeaders());
  ep::ProcessingRequest body;
  body.mutable_request_body()->set_body(kCall);
  body.mutable_request_body()->set_end_of_stream(true);
  // Must stay at index 1, where ObserveExchange attaches the decoded body.
  ex.requests.push_back(body);
  ep::ProcessingRequest rh;
  for (auto [k, v] : {std::pair{":status", "200"},
                      std::pair{"content-type", "application/json"}}) {
    auto* h = rh.mutable_response_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  ex.requests.push_back(rh);
  ep::ProcessingRequest rb;
  rb.mutable_response_body()->set_body(
      R"({"jsonrpc":"2.0","id":42,"result":{"content":[{"type":"text",)"
      R"("text":"Created issue #1234"}],"isError":false}})");
  rb.mutable_response_body()->set_end_of_stream(true);
  ex.requests.push_back(rb);
  return ex;
}

// Configuration, provider and messages are prepared once, outside the timed loop. An iteration
// covers one stream's whole life: creating the observer, four messages, the finish and the
// observer's destruction.
void ObserveExchange(benchmark::State& state, const std::string& doc) {
  telemetry::testing::OtlpReceiver receiver;
  std::string json = doc;
  // Puts the receiver's actual endpoint in place of each RECEIVER, a word of 8 characters. A
  // document without the word is left as it is.
  for (size_t at; (at = json.find("RECEIVER")) != std::string::npos;)
    json.replace(at, 8, receiver.endpoint());
  auto cfg = config::ParseConfig(json);
  if (!cfg.ok()) return state.SkipWithError("config");
  auto provider = observability::NewMCP(*cfg, "bench", "", log::Logger());
  if (!provider.ok()) return state.SkipWithError("provider");
  std::unique_ptr<StreamObserverFactory> observers =
      NewTelemetryObservers((*provider)->telemetry());
  Exchange ex = ToolsCall();
  const RouteProtocol route;  // MCP
  // What the phase handler decodes of the request body.
  const MCPBody body{"tools/call", "github__create_issue", "42", "2.0", true};
  for (auto _ : state) {
    log::Logger logger;
    // The factory may be null, and a factory may also return no observer. Both cases skip the
    // messages, so the iteration then measures just the cost of finding that there is nothing to
    // do.
    StreamObserverPtr observer =
        observers ? observers->NewObserver(
                        route, std::chrono::steady_clock::now(), logger)
                  : nullptr;
    if (!observer) continue;
    for (size_t i = 0; i < ex.requests.size(); ++i)
      observer->OnMessage(ex.requests[i], ex.response,
                          i == 1 ? &body : nullptr);
    observer->OnFinish();
    benchmark::DoNotOptimize(observer);
  }
  (void)(*provider)->Shutdown(std::chrono::steady_clock::now() +
                              std::chrono::seconds(5));
}

void BM_ObserveToolsCall_TelemetryOff(benchmark::State& state) {
  ObserveExchange(state, R"({"Metrics":{"Enabled":false}})");
}
void BM_ObserveToolsCall_MetricsOnly(benchmark::State& state) {
  ObserveExchange(state, "");
}
// A ratio of 1 samples every trace, so this setting carries the cost of spans as well.
void BM_ObserveToolsCall_TracingRatio1(benchmark::State& state) {
  ObserveExchange(state, R"({"Tracing":{"Enabled":true,"SampleRatio":1,)"
                         R"("OTLP":{"Endpoint":"RECEIVER","Insecure":true}}})");
}
BENCHMARK(BM_ObserveToolsCall_TelemetryOff);
BENCHMARK(BM_ObserveToolsCall_MetricsOnly);
BENCHMARK(BM_ObserveToolsCall_TracingRatio1);

// A REST response of about 1 MiB: an array of objects, in 16 KiB chunks.
void BM_RestValidate1MiB(benchmark::State& state) {
  std::string body = "[";
  // An object is 114 bytes, 115 with its comma, so stopping 200 bytes early keeps the body below 1
  // MiB. The loop ends after 9117 objects at 1048455 bytes, and the closing bracket makes 1048456.
  while (body.size() < (1 << 20) - 200) {
    // The size is 1 only while the body holds just the opening bracket, so the first object gets
    // no comma.
    if (body.size() > 1) body += ',';
    body += R"({"id":123456,"name":"widget","tags":["a","b"],"price":12.5,)"
            R"("stock":{"warehouse":"north","count":42},"active":true})";
  }
  body += "]";
  std::vector<ep::ProcessingRequest> chunks;
  for (size_t at = 0; at < body.size(); at += 16384) {
    ep::ProcessingRequest r;
    r.mutable_response_body()->set_body(body.substr(at, 16384));
    // Set on the last chunk alone. The body gives 64 chunks; the last starts at 1032192 and holds
    // 16264 bytes, as substr stops at the end of the string.
    r.mutable_response_body()->set_end_of_stream(at + 16384 >= body.size());
    chunks.push_back(std::move(r));
  }
  for (auto _ : state) {
    // Validation carries state from chunk to chunk, so each iteration needs a new observation. The
    // default span keeps tracing out of the figure.
    MCPObservation obs(observability::Span(), Protocol::kREST,
                       A2AVersion::kNone, false);
    for (const auto& c : chunks) obs.Observe(c);
    // Without this check, a body given up early would show up as a very fast validation.
    if (obs.result().response_state != ObservationState::kObserved)
      return state.SkipWithError("not observed");
  }
  // Lets the library report throughput in bytes per second beside the time per body.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RestValidate1MiB);

}  // namespace

BENCHMARK_MAIN();
