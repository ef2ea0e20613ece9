// The phase handler: answers each ProcessingRequest of a stream with its one
// response, from the gateway configuration and the stream's expected-headers
// policy. It owns both, and the cache that decodes each policy text once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/jsonrpc_request.h"
#include "extproc/stream_state.h"
#include "policy/config.h"

namespace tarsel::mcp {

namespace extproc = envoy::service::ext_proc::v3;

class policyCache;

// What the decoded policies may hold; the defaults are the flags' defaults.
struct PolicyLimits {
  // Expected-headers policies longer than this are refused undecoded.
  size_t max_bytes = size_t{1} << 20;
  // What the decoded policies may hold together, texts included.
  size_t cache_bytes = size_t{8} << 20;
};

class PhaseHandler {
 public:
  PhaseHandler(const Config& cfg, log::Logger logger,
               const PolicyLimits& limits = {});
  ~PhaseHandler();
  PhaseHandler(const PhaseHandler&) = delete;
  PhaseHandler& operator=(const PhaseHandler&) = delete;

  const Config& cfg() const { return cfg_; }
  const log::Logger& logger() const { return logger_; }

  // Never fails, never answers with nothing.
  extproc::ProcessingResponse handle(const extproc::ProcessingRequest& req,
                                     streamState& state, bool mcpRoute) const;
  // The same, built into `out`, which must be empty: the stream loop passes
  // a message on its arena. A request body decoded on an MCP route is left
  // in `decoded`, when given, for the observation.
  void handle(const extproc::ProcessingRequest& req, streamState& state,
              bool mcpRoute, extproc::ProcessingResponse& out,
              std::optional<mcpBody>* decoded = nullptr) const;

  // The metadata key of the policy, as gRPC hands keys over (lower case).
  const std::string& policyKey() const { return policyKey_; }
  // The policy decoded from the text found under policyKey(), or null when
  // it cannot be used.
  std::shared_ptr<const expectedHeadersEnvelope> policy(
      std::string_view text) const;

 private:
  void requestHeaders(const extproc::ProcessingRequest& req, streamState& state,
                      bool mcpRoute, const log::Logger& log,
                      extproc::ProcessingResponse& resp) const;
  void requestBody(const extproc::ProcessingRequest& req,
                   const streamState& state, const mcpBody& parsed,
                   const log::Logger& log,
                   extproc::ProcessingResponse& resp) const;

  Config cfg_;
  std::string policyKey_;
  log::Logger logger_;
  // Decoded policies by text, shared by the streams that carry them.
  std::unique_ptr<policyCache> policies_;
};

// The ":path" header without its query; empty when absent.
std::string requestPath(const extproc::HttpHeaders* headers);

}  // namespace tarsel::mcp
