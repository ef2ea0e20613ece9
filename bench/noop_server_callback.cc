// A no-op ext_proc server on gRPC's callback API: one reactor per stream that
// answers every message with the empty response of its phase. It is the
// callback-API floor for the gateway's performance figures.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/synchronization/mutex.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "local_target.h"
#include "noop_response.h"
#include "shutdown_signal.h"

ABSL_FLAG(std::string, socket, "", "Unix socket path to listen on");
ABSL_FLAG(std::string, addr, "", "loopback HOST:PORT to listen on");
ABSL_FLAG(bool, mutex_deadlock_detection, false,
          "keep abseil's mutex deadlock detector on (Debian's abseil is built "
          "with it on; it costs CPU on every lock gRPC takes)");

namespace tarsel::bench {
namespace {

using envoy::service::ext_proc::v3::ExternalProcessor;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

// How long streams still open at shutdown may run before they are cancelled.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// One ext_proc stream. gRPC runs at most one read and one write reaction of a
// stream at a time and this stream never has both outstanding, so its state
// needs no lock. OnDone is the one place it is deleted.
class NoopStream final
    : public grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse> {
 public:
  NoopStream() { StartRead(&request_); }

 private:
  void OnReadDone(bool ok) override {
    // A failed read is the client's half-close or a cancellation; either way
    // the exchange is over.
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    SetEmptyResponse(request_, response_);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "send failed"));
      return;
    }
    StartRead(&request_);
  }

  void OnDone() override { delete this; }

  ProcessingRequest request_;
  ProcessingResponse response_;
};

class NoopProcessor final : public ExternalProcessor::CallbackService {
  grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse>* Process(
      grpc::CallbackServerContext* /*context*/) override {
    return new NoopStream();
  }
};

int Run(const std::string& address) {
  NoopProcessor service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::cerr << "noop-server-callback: cannot listen on " << address << "\n";
    return 1;
  }
  std::cerr << "noop-server-callback: listening on " << address << std::endl;

  int signal_number = WaitForShutdownSignal();
  std::cerr << "noop-server-callback: signal " << signal_number
            << ", shutting down" << std::endl;
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  return 0;
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  tarsel::bench::BlockShutdownSignals();
  absl::ParseCommandLine(argc, argv);
  if (!absl::GetFlag(FLAGS_mutex_deadlock_detection)) {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  }
  auto address = tarsel::bench::ListenAddress(absl::GetFlag(FLAGS_socket),
                                              absl::GetFlag(FLAGS_addr));
  if (!address.ok()) {
    std::cerr << "noop-server-callback: " << address.error().message() << "\n";
    return 2;
  }
  return tarsel::bench::Run(*address);
}
