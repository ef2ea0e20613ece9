// The ext_proc service on the nghttp2 transport: Process calls served with
// the stream logic of exchange_stream.h, as the completion-queue loop serves
// them on gRPC's, and the server around it with health and reflection behind
// the connection gate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/grpc/server.h"
#include "core/h2/call.h"
#include "core/h2/health.h"
#include "core/h2/reflection.h"
#include "core/h2/server.h"
#include "core/net/connection_gate.h"

namespace tarsel::mcp {

class Service;

// Makes the handler of each Process call. A handler parses its requests into
// an arena kept for the call, so that most messages cost no malloc, sends
// each response straight from that arena, takes the policy from the call's
// metadata and counts itself with the service's idle release.
class H2ProcessFactory final : public h2::CallHandlerFactory {
 public:
  static constexpr char kPath[] =
      "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

  // `service` outlives the factory.
  explicit H2ProcessFactory(Service& service) : service_(service) {}
  h2::CallHandlerPtr Create(h2::Call& call) override;

 private:
  Service& service_;
};

// The transport's limits from the gateway's limit settings: the transport
// memory bounds buffered messages and headers, the metadata limit the header
// list; streams per connection, idle and age limits alike.
h2::Limits H2LimitsFrom(const grpc_server::ServerLimits& limits);

// The ext_proc server on the nghttp2 transport: Process, health (the
// standard service, for the overall server and ext_proc) and reflection (v1
// and v1alpha). Connections come through a connection gate with the
// gateway's limits, as on the gRPC transport.
class H2ExtProcServer {
 public:
  // Starts the transport's loops (not yet accepting). `service` outlives the
  // server; `connections_closed` runs when admitted connections have closed.
  H2ExtProcServer(Service& service, const grpc_server::ServerLimits& limits,
                  log::Logger logger, std::function<void()> connections_closed);
  ~H2ExtProcServer();
  H2ExtProcServer(const H2ExtProcServer&) = delete;
  H2ExtProcServer& operator=(const H2ExtProcServer&) = delete;

  // As GrpcServer::Serve: accepts on `listen_fd` until GracefulStop, then
  // returns once the graceful stop has completed; `accepting_done` runs once
  // accepting has stopped for good.
  Error Serve(int listen_fd,
              const std::function<void()>& accepting_done = nullptr);
  // Stops accepting, sends GOAWAY on every connection and waits, without a
  // time limit, until the active streams have ended.
  void GracefulStop();

  h2::Health& health() { return health_; }
  h2::Server& server() { return server_; }

 private:
  H2ProcessFactory process_;
  h2::Server server_;
  h2::Health health_;
  h2::Reflection reflection_;
  net::ConnectionGate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace tarsel::mcp
