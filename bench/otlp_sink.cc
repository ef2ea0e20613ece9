// An OTLP/gRPC receiver for benchmarks: accepts trace and metric exports on a
// loopback port, counts what arrives and throws it away, so that a gateway
// with tracing at ratio 1 pays for exporting its spans and nothing here piles
// up. On SIGINT or SIGTERM it prints the counts as one JSON line.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/synchronization/mutex.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "shutdown_signal.h"

ABSL_FLAG(int, port, 0,
          "TCP port on 127.0.0.1 to listen on (0: the system picks one)");
ABSL_FLAG(std::string, port_file, "",
          "write the bound port to this file once serving");

namespace tarsel::bench {
namespace {

namespace otlp_trace = opentelemetry::proto::collector::trace::v1;
namespace otlp_metrics = opentelemetry::proto::collector::metrics::v1;

class Sink final : public otlp_trace::TraceService::Service,
                   public otlp_metrics::MetricsService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*,
                      const otlp_trace::ExportTraceServiceRequest* req,
                      otlp_trace::ExportTraceServiceResponse*) override {
    int64_t n = 0;
    for (const auto& rs : req->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
    }
    trace_calls_.fetch_add(1, std::memory_order_relaxed);
    spans_.fetch_add(n, std::memory_order_relaxed);
    return grpc::Status::OK;
  }
  grpc::Status Export(grpc::ServerContext*,
                      const otlp_metrics::ExportMetricsServiceRequest*,
                      otlp_metrics::ExportMetricsServiceResponse*) override {
    metric_calls_.fetch_add(1, std::memory_order_relaxed);
    return grpc::Status::OK;
  }

  std::string Json() const {
    return "{\"trace_exports\":" + std::to_string(trace_calls_.load()) +
           ",\"spans\":" + std::to_string(spans_.load()) +
           ",\"metric_exports\":" + std::to_string(metric_calls_.load()) + "}";
  }

 private:
  std::atomic<int64_t> trace_calls_{0};
  std::atomic<int64_t> spans_{0};
  std::atomic<int64_t> metric_calls_{0};
};

int Main() {
  BlockShutdownSignals();
  // Loopback only: the sink is for benchmarks on this machine.
  std::string addr = "127.0.0.1:" + std::to_string(absl::GetFlag(FLAGS_port));
  Sink sink;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(
      static_cast<otlp_trace::TraceService::Service*>(&sink));
  builder.RegisterService(
      static_cast<otlp_metrics::MetricsService::Service*>(&sink));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "otlp-sink: cannot listen on " << addr << "\n";
    return 1;
  }
  std::cerr << "otlp-sink: listening on port " << port << "\n";
  if (std::string f = absl::GetFlag(FLAGS_port_file); !f.empty()) {
    // Written whole and then renamed, so that a reader never sees half.
    std::string tmp = f + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), f.c_str());
  }
  WaitForShutdownSignal();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  std::cout << sink.Json() << std::endl;
  return 0;
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  absl::ParseCommandLine(argc, argv);
  return tarsel::bench::Main();
}
