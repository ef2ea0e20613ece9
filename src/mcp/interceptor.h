// The ext_proc service: one stream per HTTP exchange, each request answered
// by exactly one response, in order.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/extproc/server.h"
#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "mcp/config.h"

namespace tarsel::mcp {

namespace extproc = envoy::service::ext_proc::v3;

struct expectedHeadersEnvelope;  // the expected-headers policy document
class policyCache;

// The phase handler's per-stream record.
struct streamState {
  // Request path without its query.
  std::string path;
  // The stream's expected-headers policy, or null.
  std::shared_ptr<const expectedHeadersEnvelope> expected;
  // The client sent the HITL header with a non-empty value.
  bool clientHITL = false;
  // The stream's logger; empty falls back to the interceptor's.
  log::Logger logger;
  // Fields of the last decoded request body, reused by the observation.
  bool parsedBody = false;
  bool parsedOK = false;
  std::string parsedJSONRPC;
  std::string parsedMethod;
  std::string parsedTool;
  std::string parsedMatch;
  std::string parsedSpanID;

  // The state's logger, else the fallback, else the default text logger.
  const log::Logger& log(const log::Logger& fallback) const;
};

// Opaque per-stream observation owned by the observation hooks.
class StreamObservation {
 public:
  virtual ~StreamObservation() = default;
};

// What the stream loop knows of a stream when it calls a hook.
struct StreamView {
  const std::string& protocol;
  const std::string& version;
  std::chrono::steady_clock::time_point start;
  streamState& state;
  log::Logger& logger;  // the stream logger; hooks may replace it
  std::unique_ptr<StreamObservation>& observation;
};

// The four observation hook points; empty functions do nothing.
struct ObservationHooks {
  std::function<void(const extproc::ProcessingRequest&,
                     const extproc::ProcessingResponse&, StreamView&)>
      step;
  std::function<void(bool canceled, StreamView&)> recvFailure;
  std::function<void(StreamView&)> sendFailure;
  std::function<void(StreamView&)> finish;
};

}  // namespace tarsel::mcp
namespace tarsel::observability {
struct Telemetry;  // the telemetry handle; may be absent
}  // namespace tarsel::observability
namespace tarsel::mcp {
using observability::Telemetry;

// Result of mcpFromBody.
struct mcpBody {
  std::string method;
  std::string tool;
  std::string id;  // raw JSON text of "id"
  std::string jsonrpc;
  bool ok = false;
};

class Interceptor final : public extproc::ExternalProcessor::CallbackService {
 public:
  Interceptor(Config cfg, log::Logger logger,
              std::shared_ptr<Telemetry> telemetry);
  ~Interceptor() override;

  const Config& cfg() const { return cfg_; }
  const log::Logger& logger() const { return logger_; }
  const std::shared_ptr<Telemetry>& telemetry() const { return telemetry_; }
  const ObservationHooks& hooks() const { return hooks_; }
  void setHooks(ObservationHooks hooks) { hooks_ = std::move(hooks); }

  // The stream loop (gRPC callback reactor per stream).
  grpc::ServerBidiReactor<extproc::ProcessingRequest,
                          extproc::ProcessingResponse>*
  Process(grpc::CallbackServerContext* ctx) override;

  // The phase handler: never fails, never answers with nothing.
  extproc::ProcessingResponse handle(const extproc::ProcessingRequest& req,
                                     streamState& state, bool mcpRoute) const;

  // A new gRPC server with this service and server reflection (v1 and
  // v1alpha) registered, not yet accepting.
  Result<std::unique_ptr<tarsel::extproc::GrpcServer>> Register();

  mcpBody mcpFromBody(std::string_view body, const log::Logger& logger) const;

  // The policy from the stream's metadata, or null.
  std::shared_ptr<const expectedHeadersEnvelope> parseExpectedHeaders(
      const grpc::CallbackServerContext& ctx) const;

 private:
  extproc::ProcessingResponse requestHeaders(
      const extproc::ProcessingRequest& req, streamState& state, bool mcpRoute,
      const log::Logger& log) const;
  extproc::ProcessingResponse requestBody(const extproc::ProcessingRequest& req,
                                          streamState& state,
                                          const log::Logger& log) const;

  Config cfg_;
  log::Logger logger_;
  std::shared_ptr<Telemetry> telemetry_;
  ObservationHooks hooks_;
  std::vector<std::unique_ptr<grpc::Service>> reflection_;
  // Decoded policies by text, shared by the streams that carry them.
  std::unique_ptr<policyCache> policies_;
};

std::shared_ptr<Interceptor> NewInterceptor(
    Config cfg, log::Logger logger, std::shared_ptr<Telemetry> telemetry);

// Typed and literal forms of a JSON-RPC id ("string:abc" / "abc",
// "integer:42" / "42"); empty when the id is absent, null, over 128 bytes or
// not a string or 64-bit integer.
std::string rpcID(std::string_view raw);
std::string rpcIDLiteral(std::string_view raw);

// The ":path" header without its query; empty when absent.
std::string requestPath(const extproc::HttpHeaders* headers);

envoy::config::core::v3::HeaderValueOption setHeader(std::string_view key,
                                                     std::string_view value);
extproc::ProcessingResponse mcpDenyResponse(std::string_view message);
extproc::ProcessingResponse continueObservedPhase(
    const extproc::ProcessingRequest& req);

// True for CANCELLED, or UNAVAILABLE whose message says the transport is
// closing.
bool isStreamCanceled(const grpc::Status& status);

}  // namespace tarsel::mcp
