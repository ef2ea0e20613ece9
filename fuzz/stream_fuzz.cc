// Whole streams the way the stream loop runs them: the route selector on
// the first request, the phase handler on every request, the observation
// hooks after each answer, then the stream's end (completed, canceled or
// failed) and the finisher, with a recording tracer and the real metric
// sets. Each answer must belong to its request's phase, and every span
// attribute must respect the size bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "extproc/protocol.h"
#include "extproc/service.h"
#include "fuzz_support.h"
#include "observation/provider.h"
#include "observation/telemetry_observer.h"
#include "policy/policy.h"
#include "stream_input.h"
#include "telemetry/trace.h"

namespace {

using namespace tarsel;

// Checks each finished span where an exporter would receive it.
class CheckSpans final : public telemetry::SpanProcessor {
 public:
  void OnEnd(telemetry::SpanDataPtr span) override {
    for (const auto& kv : span->attributes) {
      if (const auto* s = std::get_if<std::string>(&kv.value))
        FUZZ_CHECK(s->size() <= 4096);
    }
  }
  absl::Status ForceFlush(telemetry::Deadline) override {
    return absl::OkStatus();
  }
  absl::Status Shutdown(telemetry::Deadline) override {
    return absl::OkStatus();
  }
};

struct Gateway {
  std::unique_ptr<observability::Provider> provider;
  std::unique_ptr<telemetry::TracerProvider> tracers;
  std::unique_ptr<mcp::StreamObserverFactory> observers;
  std::unique_ptr<mcp::Service> ic;

  Gateway() {
    auto p = observability::NewMCP(std::nullopt, "fuzz", "fuzz",
                                   fuzz::DevNullLogger());
    FUZZ_CHECK(p.ok());
    provider = std::move(*p);
    telemetry::TracerProviderOptions opts;
    opts.processor = std::make_unique<CheckSpans>();
    tracers = std::make_unique<telemetry::TracerProvider>(std::move(opts));
    provider->telemetry()->tracer = observability::Tracer(
        tracers->GetTracer("fuzz"), true, observability::kServiceName, true);
    observers = mcp::NewTelemetryObservers(provider->telemetry());
    FUZZ_CHECK(observers != nullptr);
    ic = std::make_unique<mcp::Service>(mcp::DefaultConfig(),
                                        fuzz::DevNullLogger(),
                                        mcp::ServiceLimits{}, observers.get());
  }
};

// The answer's phase for a request's phase; immediate answers fit any.
bool Answers(const fuzz::ep::ProcessingRequest& req,
             const fuzz::ep::ProcessingResponse& resp) {
  using Req = fuzz::ep::ProcessingRequest;
  using Resp = fuzz::ep::ProcessingResponse;
  if (resp.has_immediate_response()) return true;
  switch (req.request_case()) {
    case Req::kRequestHeaders:
      return resp.response_case() == Resp::kRequestHeaders;
    case Req::kResponseHeaders:
      return resp.response_case() == Resp::kResponseHeaders;
    case Req::kRequestBody:
      return resp.response_case() == Resp::kRequestBody;
    case Req::kResponseBody:
      return resp.response_case() == Resp::kResponseBody;
    case Req::kRequestTrailers:
      return resp.response_case() == Resp::kRequestTrailers;
    case Req::kResponseTrailers:
      return resp.response_case() == Resp::kResponseTrailers;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gateway* gw = new Gateway();
  const mcp::Service& ic = *gw->ic;
  fuzz::StreamInput in = fuzz::ParseStream(
      std::string_view(reinterpret_cast<const char*>(data), size));

  mcp::StreamState state;
  if (in.has_policy)
    state.expected = mcp::DecodeExpectedHeaders(in.policy, ic.handler().cfg(),
                                                fuzz::DevNullLogger());
  mcp::RouteProtocol route;
  bool selected = false;
  log::Logger logger = fuzz::DevNullLogger();
  mcp::StreamObserverPtr observer = ic.observers()->NewObserver(
      route, std::chrono::steady_clock::now(), logger);

  for (const auto& req : in.requests) {
    if (!selected) {
      route = mcp::SelectedProtocol(req);
      selected = true;
    }
    std::optional<mcp::MCPBody> body;
    fuzz::ep::ProcessingResponse resp;
    ic.handler().Handle(req, state, route.protocol == mcp::Protocol::kMCP, resp,
                        &body);
    FUZZ_CHECK(Answers(req, resp));
    observer->OnMessage(req, resp, body ? &*body : nullptr);
    state.logger = logger;
  }
  if (in.end != fuzz::StreamInput::End::kComplete)
    observer->OnReceiveFailure(in.end == fuzz::StreamInput::End::kCanceled);
  observer->OnFinish();
  return 0;
}
