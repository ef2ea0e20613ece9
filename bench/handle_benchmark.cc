// The phase handler's cost per message, without gRPC around it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/log/logger.h"
#include "extproc/handler.h"

namespace {

using namespace tarsel::mcp;
namespace ep = envoy::service::ext_proc::v3;

// Builds a request-headers message once, so that the benchmark times its handling and not its
// construction. The list below holds exactly 20 names, and the benchmark's name relies on that
// count.
ep::ProcessingRequest HeadersWith20() {
  ep::ProcessingRequest req;
  auto* map = req.mutable_request_headers()->mutable_headers();
  const char* names[] = {":method",         ":path",
                         ":authority",      ":scheme",
                         "content-type",    "accept",
                         "user-agent",      "x-request-id",
                         "x-forwarded-for", "x-forwarded-proto",
                         "authorization",   "mcp-session-id",
                         "traceparent",     "tracestate",
                         "x-mcp-method",    "x-mcp-tool",
                         "x-mcp-hitl",      "content-length",
                         "accept-encoding", "x-envoy-expected-rq-timeout-ms"};
  for (const char* n : names) {
    auto* h = map->add_headers();
    h->set_key(n);
    // The std::string makes this a comparison of text; two plain char pointers would compare
    // addresses. Only the path gets a meaningful value: even content-length carries the
    // 25-character filler, so nothing here may count on a numeric length.
    h->set_raw_value(std::string(n) == ":path" ? "/mcp?session=abc"
                                               : "value-of-some-length-1234");
  }
  return req;
}

// A realistic tools/call of about 300 bytes.
ep::ProcessingRequest ToolsCall300() {
  std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":)"
      R"("github__create_issue","arguments":{"owner":"tarsel","repo":"gateway",)"
      R"("title":"Stamped headers are missing on retries","body":"When the )"
      R"(upstream retries a tools/call the stamped method header is absent )"
      R"(on the second attempt.","labels":["bug","p2"]}}})";
  ep::ProcessingRequest req;
  req.mutable_request_body()->set_body(body);
  // Marks the body as complete in this one message, with no further chunk to follow.
  req.mutable_request_body()->set_end_of_stream(true);
  return req;
}

void BM_HandleRequestHeaders20(benchmark::State& state) {
  PhaseHandler ic(Config{}, tarsel::log::Logger());
  auto req = HeadersWith20();
  for (auto _ : state) {
    // A fresh state per turn keeps what one message leaves behind from changing the cost of the
    // next. Its construction is part of the measured time.
    StreamState st;
    benchmark::DoNotOptimize(ic.Handle(req, st, true));
  }
}
BENCHMARK(BM_HandleRequestHeaders20);

void BM_HandleToolsCallBody300(benchmark::State& state) {
  PhaseHandler ic(Config{}, tarsel::log::Logger());
  auto req = ToolsCall300();
  state.SetLabel(std::to_string(req.request_body().body().size()) + " bytes");
  for (auto _ : state) {
    StreamState st;
    // No request-headers message is handled on this state, so the path is set by hand, within the
    // timed loop.
    st.path = "/mcp";
    benchmark::DoNotOptimize(ic.Handle(req, st, true));
  }
}
BENCHMARK(BM_HandleToolsCallBody300);

// As the stream loop calls it: the response on an arena emptied per message.
void BM_HandleToolsCallBody300Arena(benchmark::State& state) {
  PhaseHandler ic(Config{}, tarsel::log::Logger());
  auto req = ToolsCall300();
  // Declared outside the loop so that one arena serves all iterations.
  google::protobuf::Arena arena;
  for (auto _ : state) {
    StreamState st;
    st.path = "/mcp";
    auto* resp =
        google::protobuf::Arena::CreateMessage<ep::ProcessingResponse>(&arena);
    ic.Handle(req, st, true, *resp);
    benchmark::DoNotOptimize(resp);
    // Destroys the response, which the arena owns, so resp must not be used past this point and is
    // never deleted by hand.
    arena.Reset();
  }
}
BENCHMARK(BM_HandleToolsCallBody300Arena);

// A stream's logger: derived from the interceptor's with the request id, its
// debug records disabled, as with the default level.
void BM_StreamLoggerDisabledRecords(benchmark::State& state) {
  FILE* sink = std::fopen("/dev/null", "w");
  tarsel::log::Logger base =
      tarsel::log::NewJSONLogger(sink, tarsel::log::Level::kInfo)
          .With({"component", "mcp-interceptor"});
  const std::string id = "01JFX3V6Q0W9K2M8N4P7R5T1YZ";
  for (auto _ : state) {
    tarsel::log::Logger logger = base.With({"request_id", id});
    // Debug lies below the base logger's kInfo level, so no record is due. What remains is the
    // cost of deriving the logger, building the field list and making the call.
    logger.Debug("request-body phase", {{"destination", "github"}});
    benchmark::DoNotOptimize(logger);
  }
  std::fclose(sink);
}
BENCHMARK(BM_StreamLoggerDisabledRecords);

}  // namespace

BENCHMARK_MAIN();
