// An in-process OTLP/gRPC receiver built from the layer's own protos. Like a
// collector, it fails to parse a request with invalid UTF-8 in any string.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace telemetry::testing {

namespace otlp_trace = opentelemetry::proto::collector::trace::v1;
namespace otlp_metrics = opentelemetry::proto::collector::metrics::v1;

// One object serves both services, so a test has a single mode, call count and metadata to look
// at. Exports run on gRPC's threads while the test changes the mode and reads results. That state
// is therefore used under mu_, and the getters return copies.
class OtlpReceiver : public otlp_trace::TraceService::Service,
                     public otlp_metrics::MetricsService::Service {
 public:
  // Requests are stored in kAccept alone. The two refusing modes answer at once, and kHang holds
  // the call until the client gives up or the receiver stops.
  enum class Mode { kAccept, kUnavailable, kInvalid, kHang };

  explicit OtlpReceiver(std::shared_ptr<grpc::ServerCredentials> creds =
                            grpc::InsecureServerCredentials()) {
    Start(std::move(creds));
  }
  ~OtlpReceiver() override { Stop(); }

 protected:
  // For a class that overrides Export: it starts serving from its own
  // constructor, once calls can reach its overrides.
  struct StartLater {};
  explicit OtlpReceiver(StartLater) {}
  void Start(std::shared_ptr<grpc::ServerCredentials> creds =
                 grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which gRPC writes to port_ when the server
    // starts. endpoint() is therefore meaningful only after Start.
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port_);
    // The class has two Service bases, so the cast is needed to say which one is registered.
    builder.RegisterService(
        static_cast<otlp_trace::TraceService::Service*>(this));
    builder.RegisterService(
        static_cast<otlp_metrics::MetricsService::Service*>(this));
    server_ = builder.BuildAndStart();
  }

 public:
  // Ends every call and stops serving. A class that overrides Export calls it
  // first in its own destructor, so that no call reaches a half-destroyed
  // receiver.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Makes a second call harmless: a derived destructor calls Stop, and then the base
      // destructor calls it again.
      if (stopping_ && server_ == nullptr) return;
      stopping_ = true;
    }
    // Wakes hanging calls. The lock has been released by now and must not be held across Shutdown,
    // since those calls need it to finish.
    cv_.notify_all();
    if (server_ == nullptr) return;
    // Calls still running after one second are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::seconds(1));
    server_.reset();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode m) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = m;
  }

  grpc::Status Export(grpc::ServerContext* ctx,
                      const otlp_trace::ExportTraceServiceRequest* req,
                      otlp_trace::ExportTraceServiceResponse*) override {
    // The request belongs to gRPC and ends with the call, so a copy is kept.
    return Handle(ctx, [&] { spans_.push_back(*req); });
  }
  grpc::Status Export(grpc::ServerContext* ctx,
                      const otlp_metrics::ExportMetricsServiceRequest* req,
                      otlp_metrics::ExportMetricsServiceResponse*) override {
    return Handle(ctx, [&] { metrics_.push_back(*req); });
  }

  std::vector<otlp_trace::ExportTraceServiceRequest> spans() {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }
  std::vector<otlp_metrics::ExportMetricsServiceRequest> metrics() {
    std::lock_guard<std::mutex> lock(mu_);
    return metrics_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Metadata of the last call.
  std::multimap<std::string, std::string> last_metadata() {
    std::lock_guard<std::mutex> lock(mu_);
    return metadata_;
  }

 private:
  template <typename Store>
  grpc::Status Handle(grpc::ServerContext* ctx, Store store) {
    // Held for the whole call, including store(). In kHang the wait gives it up, so other calls
    // and the getters can proceed meanwhile.
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    metadata_.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC's string references need not end in a null byte, so the size is passed along.
      metadata_.emplace(std::string(k.data(), k.size()),
                        std::string(v.data(), v.size()));
    }
    switch (mode_) {
      case Mode::kAccept:
        store();
        return grpc::Status::OK;
      case Mode::kUnavailable:
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later");
      case Mode::kInvalid:
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "refused");
      case Mode::kHang:
        // Stop notifies cv_, but a client that cancels does not, so the loop also looks every 10
        // ms.
        while (!stopping_ && !ctx->IsCancelled()) {
          cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
    }
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Mode mode_ = Mode::kAccept;
  int calls_ = 0;
  std::multimap<std::string, std::string> metadata_;
  std::vector<otlp_trace::ExportTraceServiceRequest> spans_;
  std::vector<otlp_metrics::ExportMetricsServiceRequest> metrics_;
};

}  // namespace telemetry::testing
