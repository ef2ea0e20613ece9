// The ext_proc service: one stream per HTTP exchange, each request answered
// by exactly one response, in order.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/extproc/idle_release.h"
#include "core/extproc/server.h"
#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "mcp/config.h"
#include "mcp/responses.h"
#include "mcp/stream_hooks.h"

namespace tarsel::observability {
struct Telemetry;  // the telemetry handle; may be absent
}  // namespace tarsel::observability

namespace tarsel::mcp {

class policyCache;
using observability::Telemetry;

// Result of mcpFromBody.
struct mcpBody {
  std::string method;
  std::string tool;
  std::string id;  // raw JSON text of "id"
  std::string jsonrpc;
  bool ok = false;
};

// Bounds of the service that the operator sets on the command line; the
// defaults are the flags' defaults.
struct InterceptorLimits {
  // How long a stream half-closed before its exchange is over waits for the
  // reset that would make it a cancellation before it ends normally; zero
  // ends it at once. Off by default: a client that waits for the status
  // after its half-close would wait this long on every such stream.
  std::chrono::milliseconds reset_grace{0};
  // Expected-headers policies longer than this are refused undecoded.
  size_t policy_max_bytes = size_t{1} << 20;
  // What the decoded policies may hold together, texts included.
  size_t policy_cache_bytes = size_t{8} << 20;
};

class Interceptor final : public extproc::ExternalProcessor::AsyncService,
                          public tarsel::extproc::QueuedService {
 public:
  Interceptor(const Config& cfg, log::Logger logger,
              std::shared_ptr<Telemetry> telemetry,
              const InterceptorLimits& limits = {});
  ~Interceptor() override;

  const Config& cfg() const { return cfg_; }
  const InterceptorLimits& limits() const { return limits_; }
  const log::Logger& logger() const { return logger_; }
  const std::shared_ptr<Telemetry>& telemetry() const { return telemetry_; }
  const ObservationHooks& hooks() const { return hooks_; }
  void setHooks(ObservationHooks hooks) { hooks_ = std::move(hooks); }

  // The stream loop runs on the server's completion queues: Start posts the
  // first requests for new streams on one of them.
  grpc::Service* service() override { return this; }
  void Start(tarsel::extproc::Queue& queue) override;
  // Counts the streams being served, to give memory back when none is.
  tarsel::extproc::IdleRelease& idleRelease() { return idleRelease_; }

  // The phase handler: never fails, never answers with nothing.
  extproc::ProcessingResponse handle(const extproc::ProcessingRequest& req,
                                     streamState& state, bool mcpRoute) const;
  // The same, built into `out`, which must be empty: the stream loop passes
  // a message on its arena.
  void handle(const extproc::ProcessingRequest& req, streamState& state,
              bool mcpRoute, extproc::ProcessingResponse& out) const;

  // A new gRPC server with this service, server reflection (v1 and v1alpha)
  // and the `extra` services (which must outlive it) registered, not yet
  // accepting, with `options` bounding what peers may make it hold.
  Result<std::unique_ptr<tarsel::extproc::GrpcServer>> Register(
      const std::vector<tarsel::extproc::QueuedService*>& extra = {},
      tarsel::extproc::ServerOptions options = {});

  mcpBody mcpFromBody(std::string_view body, const log::Logger& logger) const;

  // The policy from the stream's metadata, or null.
  std::shared_ptr<const expectedHeadersEnvelope> parseExpectedHeaders(
      const grpc::ServerContextBase& ctx) const;

 private:
  void requestHeaders(const extproc::ProcessingRequest& req, streamState& state,
                      bool mcpRoute, const log::Logger& log,
                      extproc::ProcessingResponse& resp) const;
  void requestBody(const extproc::ProcessingRequest& req, streamState& state,
                   const log::Logger& log,
                   extproc::ProcessingResponse& resp) const;

  Config cfg_;
  InterceptorLimits limits_;
  // The metadata key of the policy, as gRPC hands keys over (lower case).
  std::string policyKey_;
  log::Logger logger_;
  std::shared_ptr<Telemetry> telemetry_;
  std::vector<std::unique_ptr<tarsel::extproc::QueuedService>> reflection_;
  // Decoded policies by text, shared by the streams that carry them.
  std::unique_ptr<policyCache> policies_;
  // The stream observation, when telemetry asks for it.
  ObservationHooks hooks_;
  tarsel::extproc::IdleRelease idleRelease_;
};

std::shared_ptr<Interceptor> NewInterceptor(
    const Config& cfg, log::Logger logger, std::shared_ptr<Telemetry> telemetry,
    const InterceptorLimits& limits = {});

// Typed and literal forms of a JSON-RPC id ("string:abc" / "abc",
// "integer:42" / "42"); empty when the id is absent, null, over 128 bytes or
// not a string or 64-bit integer.
std::string rpcID(std::string_view raw);
std::string rpcIDLiteral(std::string_view raw);

// The ":path" header without its query; empty when absent.
std::string requestPath(const extproc::HttpHeaders* headers);

// True for CANCELLED, or UNAVAILABLE whose message says the transport is
// closing.
bool isStreamCanceled(const grpc::Status& status);

}  // namespace tarsel::mcp
