// The ext_proc service: one stream per HTTP exchange, each request answered
// by exactly one response, in order. The service only ties the pieces
// together; the stream loop (stream_loop.h) serves each stream with the
// phase handler and reports to an observer of the stream.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "core/grpc/idle_release.h"
#include "core/grpc/server.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "extproc/handler.h"
#include "extproc/stream_observer.h"

namespace tarsel::mcp {

// Bounds of the service that the operator sets on the command line; the
// defaults are the flags' defaults.
struct ServiceLimits {
  // How long a stream half-closed before its exchange is over waits for the
  // reset that would make it a cancellation before it ends normally; zero
  // ends it at once. Off by default: a client that waits for the status
  // after its half-close would wait this long on every such stream.
  std::chrono::milliseconds reset_grace{0};
  PolicyLimits policy;
};

class Service final : public extproc::ExternalProcessor::AsyncService,
                      public grpc_server::QueuedService {
 public:
  // `observers` (which must outlive the service) makes each stream's
  // observer; null observes nothing, at no cost.
  Service(const Config& cfg, log::Logger logger,
          const ServiceLimits& limits = {},
          StreamObserverFactory* observers = nullptr);

  const PhaseHandler& handler() const { return handler_; }
  const ServiceLimits& limits() const { return limits_; }
  StreamObserverFactory* observers() const { return observers_; }

  // The stream loop runs on the server's completion queues: Start posts the
  // first requests for new streams on one of them.
  grpc::Service* service() override { return this; }
  void Start(grpc_server::Queue& queue) override;
  // Counts the streams being served, to give memory back when none is.
  grpc_server::IdleRelease& idle_release() { return idle_release_; }

 private:
  PhaseHandler handler_;
  ServiceLimits limits_;
  StreamObserverFactory* observers_;
  grpc_server::IdleRelease idle_release_;
};

}  // namespace tarsel::mcp
