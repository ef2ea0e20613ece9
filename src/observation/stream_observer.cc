#include "observation/stream_observer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "observation/protocol_metrics.h"
#include "observation/protocol_spans.h"
#include "observation/record.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

// What the stream loop keeps for an observed stream.
class observedStream final : public StreamObservation {
 public:
  observedStream(observability::Span span, const std::string& protocol,
                 const std::string& version, bool captureContent,
                 const MCPMetrics* metrics)
      : record(std::move(span), protocol, version, captureContent),
        metrics(metrics) {}

  mcpObservation record;
  const MCPMetrics* metrics;  // the set Started counted the stream on
};

observedStream* Observed(StreamView& view) {
  return static_cast<observedStream*>(view.observation.get());
}

}  // namespace

bool fillSecureRandom(unsigned char* out, size_t n, RandomCall random,
                      const char* fallback) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = random(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
    // A signal before any byte was ready, or fewer bytes than asked on one:
    // try again.
  }
  if (got == n) return true;
  int fd = open(fallback, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < n) {
    ssize_t r = read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == n;
}

std::string newRequestID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  static constexpr size_t kIDBytes = 26;
  // The kernel's secure random bytes, fetched for many ids at once: one
  // system call per stream costs more than the rest of drawing the id. Each
  // byte is handed out once, so ids stay as unpredictable as the source.
  struct Pool {
    std::array<unsigned char, kIDBytes * 40> bytes;
    size_t next = bytes.size();
  };
  thread_local Pool pool;
  if (pool.bytes.size() - pool.next < kIDBytes) {
    if (!fillSecureRandom(pool.bytes.data(), pool.bytes.size(), getrandom,
                          "/dev/urandom")) {
      return std::string();
    }
    pool.next = 0;
  }
  std::string id(kIDBytes, 'A');
  for (size_t i = 0; i < kIDBytes; ++i)
    id[i] = kAlphabet[pool.bytes[pool.next + i] & 31];
  pool.next += kIDBytes;
  return id;
}

ObservationHooks newObservationHooks(
    const std::shared_ptr<const Telemetry>& telemetry) {
  ObservationHooks hooks;
  if (!MCPEnabled(telemetry.get())) return hooks;

  hooks.step = [telemetry](const ep::ProcessingRequest& req,
                           const ep::ProcessingResponse& resp,
                           StreamView& view) {
    if (!view.observation) {
      std::string requestID = newRequestID();
      const observability::Tracer& tracer = TracerOrNil(telemetry.get());
      // Only the span reads the headers, for the inbound trace context;
      // copying every header into the map would cost more than the span.
      ObservationHeaders headers;
      if (tracer.on() && req.has_request_headers())
        headers = traceContextHeaders(&req.request_headers());
      // Under the MCP conventions' opt-in, a span without an inbound parent
      // waits for the request body, whose params._meta may carry one.
      const bool semconv = telemetry->Semconv && view.protocol == "mcp";
      const bool defer = semconv && tracer.on() && !HasInboundParent(headers);
      observability::Span span =
          defer ? observability::Span()
                : StartProtocol(tracer, view.protocol, headers, requestID);
      const MCPMetrics* metrics =
          ProtocolMetrics(telemetry.get(), view.protocol);
      auto observed = std::make_unique<observedStream>(
          span, view.protocol, view.version, tracer.CaptureContent(), metrics);
      if (semconv) {
        observed->record.useSemconv(defer ? &tracer : nullptr,
                                    std::move(headers), requestID);
      }
      Started(metrics, span);
      // Without a secure source the stream goes without an id rather than
      // with a guessable one.
      log::Logger logger = requestID.empty()
                               ? view.logger
                               : view.logger.With({"request_id", requestID});
      std::string traceID = span.TraceID();
      if (!traceID.empty()) logger = logger.With({"trace_id", traceID});
      view.logger = std::move(logger);
      view.observation = std::move(observed);
    }
    mcpObservation& record = Observed(view)->record;
    const streamState& state = view.state;
    // Only a request body reads the handler's decode; copying it in for the
    // response phases would be wasted.
    if (view.protocol == "mcp" && state.parsedBody && req.has_request_body()) {
      record.reuse({state.parsedOK, state.parsedJSONRPC, state.parsedMethod,
                    state.parsedTool, state.parsedMatch, state.parsedSpanID});
    }
    record.observe(req);
    if (record.takeLateStart()) {
      std::string traceID = record.span().TraceID();
      if (!traceID.empty())
        view.logger = view.logger.With({"trace_id", traceID});
    }
    if (resp.has_immediate_response()) {
      record.result().Outcome = kOutcomeDenied;
      record.result().Status =
          resp.immediate_response().has_status()
              ? static_cast<int32_t>(resp.immediate_response().status().code())
              : 0;
    }
  };
  hooks.recvFailure = [](bool canceled, StreamView& view) {
    if (!view.observation) return;
    Observed(view)->record.result().Outcome =
        canceled ? kOutcomeCanceled : kOutcomeTransportError;
  };
  hooks.sendFailure = [](StreamView& view) {
    if (!view.observation) return;
    Observed(view)->record.result().Outcome = kOutcomeTransportError;
  };
  hooks.finish = [](StreamView& view) {
    if (!view.observation) return;
    observedStream& s = *Observed(view);
    const MCPResult& result = s.record.result();
    s.record.settleSpan();
    EndProtocol(s.record.span(), view.protocol, result, s.record.semconv());
    Finished(s.metrics, s.record.span(), result,
             std::chrono::steady_clock::now() - view.start, s.record.semconv());
    view.logger.Debug(
        "gateway observation completed",
        {{"protocol", view.protocol},
         {"outcome", result.Outcome},
         {"request_state", result.RequestState},
         {"response_state", result.ResponseState},
         {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - view.start)}});
  };
  return hooks;
}

}  // namespace tarsel::mcp
