#include "observation/telemetry_observer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "observation/protocol_metrics.h"
#include "observation/protocol_spans.h"
#include "observation/record.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

}  // namespace

bool FillSecureRandom(unsigned char* out, size_t n, RandomCall random,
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

std::string NewRequestID() {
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
    if (!FillSecureRandom(pool.bytes.data(), pool.bytes.size(), getrandom,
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

namespace {

// One stream's observation; its record is made at the first message, which
// carries the inbound trace context.
class TelemetryObserver final : public StreamObserver {
 public:
  TelemetryObserver(const std::shared_ptr<const Telemetry>& telemetry,
                    const RouteProtocol& route,
                    std::chrono::steady_clock::time_point start,
                    log::Logger& logger)
      : telemetry_(*telemetry), route_(route), start_(start), logger_(logger) {}

  void OnMessage(const ep::ProcessingRequest& req,
                 const ep::ProcessingResponse& resp,
                 const MCPBody* body) override {
    if (!record_) Start(req);
    MCPObservation& record = *record_;
    record.Observe(req, protocol_ == Protocol::kMCP ? body : nullptr);
    if (record.TakeLateStart()) {
      std::string trace_id = record.span().TraceID();
      if (!trace_id.empty()) logger_ = logger_.With({"trace_id", trace_id});
    }
    if (resp.has_immediate_response()) {
      record.result().outcome = MCPOutcome::kDenied;
      record.result().status =
          resp.immediate_response().has_status()
              ? static_cast<int32_t>(resp.immediate_response().status().code())
              : 0;
    }
  }

  void OnReceiveFailure(bool canceled) override {
    if (!record_) return;
    record_->result().outcome =
        canceled ? MCPOutcome::kCanceled : MCPOutcome::kTransportError;
  }

  void OnSendFailure() override {
    if (!record_) return;
    record_->result().outcome = MCPOutcome::kTransportError;
  }

  void OnFinish() override {
    if (!record_) return;
    const MCPResult& result = record_->result();
    record_->SettleSpan();
    EndProtocol(record_->span(), protocol_, result, record_->semconv());
    Finished(metrics_, record_->span(), result,
             std::chrono::steady_clock::now() - start_, record_->semconv());
    logger_.Debug(
        "gateway observation completed",
        {{"protocol", ProtocolName(protocol_)},
         {"outcome", MCPOutcomeName(result.outcome)},
         {"request_state", ObservationStateName(result.request_state)},
         {"response_state", ObservationStateName(result.response_state)},
         {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start_)}});
  }

 private:
  void Start(const ep::ProcessingRequest& req) {
    protocol_ = route_.protocol;
    version_ = route_.version;
    std::string request_id = NewRequestID();
    const observability::Tracer& tracer = TracerOrNil(&telemetry_);
    // Only the span reads the headers, for the inbound trace context;
    // copying every header into the map would cost more than the span.
    ObservationHeaders headers;
    if (tracer.on() && req.has_request_headers())
      headers = TraceContextHeaders(&req.request_headers());
    // Under the MCP conventions' opt-in, a span without an inbound parent
    // waits for the request body, whose params._meta may carry one.
    const bool semconv = telemetry_.semconv && protocol_ == Protocol::kMCP;
    const bool defer = semconv && tracer.on() && !HasInboundParent(headers);
    observability::Span span =
        defer ? observability::Span()
              : StartProtocol(tracer, protocol_, headers, request_id);
    metrics_ = ProtocolMetrics(&telemetry_, protocol_);
    record_.emplace(span, protocol_, version_, tracer.CaptureContent());
    if (semconv) {
      record_->UseSemconv(defer ? &tracer : nullptr, std::move(headers),
                          request_id);
    }
    Started(metrics_, span);
    // Without a secure source the stream goes without an id rather than
    // with a guessable one.
    if (!request_id.empty()) logger_ = logger_.With({"request_id", request_id});
    std::string trace_id = span.TraceID();
    if (!trace_id.empty()) logger_ = logger_.With({"trace_id", trace_id});
  }

  const Telemetry& telemetry_;  // held by the factory
  // The stream loop's route protocol, selected before the first message.
  const RouteProtocol& route_;
  Protocol protocol_ = Protocol::kUnknown;  // set at the first message
  A2AVersion version_ = A2AVersion::kNone;
  std::chrono::steady_clock::time_point start_;
  log::Logger& logger_;  // the stream's
  std::optional<MCPObservation> record_;
  const MCPMetrics* metrics_ = nullptr;  // the set Started counted on
};

class TelemetryObservers final : public StreamObserverFactory {
 public:
  explicit TelemetryObservers(std::shared_ptr<const Telemetry> telemetry)
      : telemetry_(std::move(telemetry)) {}

  StreamObserverPtr NewObserver(const RouteProtocol& route,
                                std::chrono::steady_clock::time_point start,
                                log::Logger& logger) override {
    return std::make_unique<TelemetryObserver>(telemetry_, route, start,
                                               logger);
  }

 private:
  std::shared_ptr<const Telemetry> telemetry_;
};

}  // namespace

std::unique_ptr<StreamObserverFactory> NewTelemetryObservers(
    std::shared_ptr<const Telemetry> telemetry) {
  if (!MCPEnabled(telemetry.get())) return nullptr;
  return std::make_unique<TelemetryObservers>(std::move(telemetry));
}

}  // namespace tarsel::mcp
