/*
 * Sends batches of spans and collected metrics to an OTLP collector over gRPC. The factories at
 * the end validate the options, then build an exporter that owns one client, and so one channel.
 * An Export call prepares its request once and hands the client a callable that makes a single
 * attempt. The client runs that callable until it succeeds, fails for good, runs out of time or is
 * shut down. Shutdown may come from another thread while an Export is running, so the shutdown
 * flag and the set of live call contexts share one mutex.
 */
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <fstream>
#include <set>
#include <sstream>

#include "absl/base/thread_annotations.h"
#include "absl/random/random.h"
#include "base/mutex.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp_transform.h"
#include "telemetry/env.h"
#include "telemetry/error_handler.h"
#include "telemetry/otlp.h"
#include "text.h"

namespace telemetry {
namespace {

namespace collector_trace = opentelemetry::proto::collector::trace::v1;
namespace collector_metrics = opentelemetry::proto::collector::metrics::v1;

// Debian's system trust store.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Codes not listed here, such as INVALID_ARGUMENT or UNAUTHENTICATED, end the export at the first
// failure. Run makes its own exception for DEADLINE_EXCEEDED.
bool Retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

// A collector's own text, cut to a bounded length: a collector may send
// megabytes on every export, and the report goes to the log.
constexpr size_t kPeerTextLimit = 1024;

std::string PeerText(std::string_view text) {
  if (text.size() <= kPeerTextLimit) return std::string(text);
  // text[keep] is the first byte dropped. If a three-byte character starts at byte 1023,
  // text[1024] is a continuation byte, so keep falls to 1023 and the whole character goes.
  size_t keep = kPeerTextLimit;
  // Never end inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  return internal::Cat(text.substr(0, keep), "...(cut ", text.size() - keep,
                       " bytes)");
}

// The cast relies on gRPC and Abseil numbering the canonical status codes alike, for example 14
// for UNAVAILABLE in both.
absl::Status FromGrpc(const grpc::Status& st) {
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()),
                      PeerText(st.error_message()));
}

// Carries the time left over to the system clock: a deadline 3 s ahead on Clock becomes system now
// plus 3 s. The maximum is mapped directly, because adding the current time to so large a distance
// could overflow.
std::chrono::system_clock::time_point ToSystem(Deadline d) {
  if (d == Deadline::max()) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             d - Clock::now());
}

// The connection and call discipline shared by both exporters: per-call
// deadline, metadata, compression, retries with back-off within the
// deadline, and a shutdown that cancels calls in flight.
class OtlpClient {
 public:
  explicit OtlpClient(const OtlpOptions& options) : options_(options) {
    std::string target = options.endpoint;
    std::string_view t = target;
    if (!internal::ConsumePrefix(t, "http://"))
      internal::ConsumePrefix(t, "https://");
    if (const size_t slash = t.find('/'); slash != std::string_view::npos) {
      t = t.substr(0, slash);
    }
    target = std::string(t);
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (options.insecure) {
      creds = grpc::InsecureChannelCredentials();
    } else {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = options.root_certificates_pem.empty()
                               ? ReadFile(kSystemRoots)
                               : options.root_certificates_pem;
      // A client certificate is presented only when both the chain and its key are given.
      if (!options.client_certificate_pem.empty() &&
          !options.client_key_pem.empty()) {
        ssl.pem_cert_chain = options.client_certificate_pem;
        ssl.pem_private_key = options.client_key_pem;
      }
      creds = grpc::SslCredentials(ssl);
    }
    channel_ = grpc::CreateChannel(target, creds);
  }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  template <typename Call>
  absl::Status Run(Deadline deadline, Call&& call) {
    // The limit covers all attempts and the waits between them, not each attempt afresh: with a 10
    // s timeout, a retry that starts after 4 s has 6 s left.
    deadline = std::min(deadline, Clock::now() + options_.timeout);
    auto backoff = std::chrono::milliseconds(500);
    for (int attempt = 0;; ++attempt) {
      // A ClientContext serves one call only, so each attempt builds a new one and sets its
      // deadline and metadata again.
      grpc::ClientContext ctx;
      ctx.set_deadline(ToSystem(deadline));
      for (const auto& [k, v] : options_.headers) ctx.AddMetadata(k, v);
      if (options_.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      {
        // Checking the flag and registering the context under one lock leaves no gap: either
        // Shutdown finds this context in active_ and cancels it, or this attempt sees shutdown_
        // and never starts.
        base::MutexLock lock(&mu_);
        if (shutdown_) return absl::CancelledError("exporter is shut down");
        active_.insert(&ctx);
      }
      grpc::Status st = call(&ctx);
      {
        // The context lives on this loop's stack, so it must leave active_ before the iteration
        // ends, or Shutdown would call TryCancel on a destroyed object.
        base::MutexLock lock(&mu_);
        active_.erase(&ctx);
      }
      if (st.ok()) return absl::OkStatus();
      // DEADLINE_EXCEEDED counts as retryable in general but is final here, since each attempt
      // already had all the time that was left.
      if (!Retryable(st.error_code()) ||
          st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        return FromGrpc(st);
      }
      // Back off with jitter, but never past the deadline.
      const auto wait = std::chrono::milliseconds(
          absl::Uniform<int64_t>(rng_, backoff.count() / 2, backoff.count()));
      // When the wait would use up the remaining time, the caller gets the collector's last error
      // now instead of a bare timeout later.
      if (Clock::now() + wait >= deadline) return FromGrpc(st);
      {
        base::MutexLock lock(&mu_);
        // Waiting on the condition variable lets Shutdown cut the back-off short. A call that
        // Shutdown cancelled ends in CANCELLED, which is retryable, but shutdown_ is set by then,
        // so it is not sent again.
        if (cv_.WaitUntil(&mu_, Clock::now() + wait,
                          [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
                            return shutdown_;
                          })) {
          return FromGrpc(st);
        }
      }
      // The upper bounds run 500, 1000, 2000, 4000 and then 5000 ms. The jitter picks from the
      // upper half, so the first wait is 250 to 499 ms.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  // Doesn't wait for the cancelled calls to return; their Run calls unwind on their own threads.
  // Calling it again is harmless, and the flag is never cleared.
  absl::Status Shutdown() {
    base::MutexLock lock(&mu_);
    shutdown_ = true;
    for (grpc::ClientContext* ctx : active_) ctx->TryCancel();
    cv_.SignalAll();
    return absl::OkStatus();
  }

 private:
  const OtlpOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  absl::InsecureBitGen rng_;  // used by the exporting thread only
  base::Mutex mu_;
  base::CondVar cv_;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  // Borrowed pointers to contexts owned by Run's stack frames, valid only while mu_ is held.
  std::set<grpc::ClientContext*> active_ ABSL_GUARDED_BY(mu_);
};

class OtlpSpanExporter : public SpanExporter {
 public:
  explicit OtlpSpanExporter(const OtlpOptions& options)
      : client_(options),
        export_("/opentelemetry.proto.collector.trace.v1.TraceService/Export",
                grpc::internal::RpcMethod::NORMAL_RPC, client_.channel()) {}

  absl::Status Export(const std::vector<SpanDataPtr>& batch,
                      Deadline deadline) override {
    grpc::ByteBuffer req;
    {
      base::MutexLock lock(&mu_);
      internal::EncodeSpans(batch, &encoded_);
      // The slice copies the bytes, so encoded_ can be reused or released while req is still being
      // sent. That also lets mu_ be dropped before the network call, and lets each retry send the
      // same request without encoding it again.
      grpc::Slice slice(encoded_.bytes().data(), encoded_.bytes().size());
      req = grpc::ByteBuffer(&slice, 1);
      // Keep the buffer for the next batch unless this one was unusual.
      if (encoded_.capacity() > kKeepBuffer) encoded_.Release();
    }
    collector_trace::ExportTraceServiceResponse resp;
    absl::Status st = client_.Run(deadline, [&](grpc::ClientContext* ctx) {
      // The generated stub's own call, with the request already encoded.
      return grpc::internal::BlockingUnaryCall<
          grpc::ByteBuffer, collector_trace::ExportTraceServiceResponse,
          grpc::ByteBuffer, google::protobuf::MessageLite>(
          client_.channel().get(), export_, ctx, req, &resp);
    });
    // A partial success arrives with an OK status. The rejected spans are reported but not sent
    // again, and Export still returns OK. A message with a count of zero is a warning from the
    // collector and is reported too.
    if (st.ok() && resp.has_partial_success() &&
        (resp.partial_success().rejected_spans() > 0 ||
         !resp.partial_success().error_message().empty())) {
      ReportError(absl::DataLossError(internal::Cat(
          "otlp: collector rejected ", resp.partial_success().rejected_spans(),
          " spans: ", PeerText(resp.partial_success().error_message()))));
    }
    return st;
  }

  absl::Status Shutdown(Deadline) override { return client_.Shutdown(); }

 private:
  // 4 MiB (4 << 20 = 4194304 bytes). A buffer that has grown beyond this is freed after its batch,
  // so one huge batch doesn't hold memory for the exporter's lifetime.
  static constexpr size_t kKeepBuffer = 4 << 20;

  // Must stay declared before export_, whose initialiser takes the channel from it.
  OtlpClient client_;
  const grpc::internal::RpcMethod export_;
  base::Mutex mu_;
  internal::EncodeBuffer encoded_ ABSL_GUARDED_BY(mu_);
};

class OtlpMetricExporter : public MetricExporter {
 public:
  explicit OtlpMetricExporter(const OtlpOptions& options)
      : client_(options),
        stub_(collector_metrics::MetricsService::NewStub(client_.channel())),
        temporality_(options.temporality) {}

  Temporality TemporalityFor(InstrumentKind kind) const override {
    return TemporalityOf(temporality_, kind);
  }

  absl::Status Export(const ResourceMetrics& metrics,
                      Deadline deadline) override {
    // Unlike spans, metrics go through generated protobuf messages. The request is built once,
    // outside the callable, so every attempt sends the same data.
    collector_metrics::ExportMetricsServiceRequest req;
    internal::ToProto(metrics, &req);
    collector_metrics::ExportMetricsServiceResponse resp;
    absl::Status st = client_.Run(deadline, [&](grpc::ClientContext* ctx) {
      return stub_->Export(ctx, req, &resp);
    });
    if (st.ok() && resp.has_partial_success() &&
        (resp.partial_success().rejected_data_points() > 0 ||
         !resp.partial_success().error_message().empty())) {
      ReportError(absl::DataLossError(internal::Cat(
          "otlp: collector rejected ",
          resp.partial_success().rejected_data_points(),
          " data points: ", PeerText(resp.partial_success().error_message()))));
    }
    return st;
  }

  absl::Status Shutdown(Deadline) override { return client_.Shutdown(); }

 private:
  // Must stay declared before stub_, which is created on this client's channel.
  OtlpClient client_;
  std::unique_ptr<collector_metrics::MetricsService::Stub> stub_;
  const TemporalityPreference temporality_;
};

// Stops at the first fault and returns its text, so a bad option fails construction instead of a
// later export.
absl::Status Validate(const OtlpOptions& options) {
  if (options.endpoint.empty()) {
    return absl::InvalidArgumentError("otlp: empty endpoint");
  }
  for (const auto& [k, v] : options.headers) {
    // Name the header, never its value.
    if (std::string_view fault = GrpcMetadataFault(k, v); !fault.empty()) {
      return absl::InvalidArgumentError(
          internal::Cat("otlp: header \"", k, "\" has ", fault));
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Success says nothing about the collector being reachable: gRPC channels connect lazily, so a
// wrong address shows up as a failed Export.
absl::StatusOr<std::unique_ptr<SpanExporter>> NewOtlpSpanExporter(
    const OtlpOptions& options) {
  if (absl::Status st = Validate(options); !st.ok()) return st;
  return std::unique_ptr<SpanExporter>(new OtlpSpanExporter(options));
}

absl::StatusOr<std::unique_ptr<MetricExporter>> NewOtlpMetricExporter(
    const OtlpOptions& options) {
  if (absl::Status st = Validate(options); !st.ok()) return st;
  return std::unique_ptr<MetricExporter>(new OtlpMetricExporter(options));
}

}  // namespace telemetry
