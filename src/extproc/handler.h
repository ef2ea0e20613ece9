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

class PolicyCache;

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
  extproc::ProcessingResponse Handle(const extproc::ProcessingRequest& req,
                                     StreamState& state, bool mcp_route) const;
  // The same, built into `out`, which must be empty: the stream loop passes
  // a message on its arena. A request body decoded on an MCP route is left
  // in `decoded`, when given, for the observation.
  void Handle(const extproc::ProcessingRequest& req, StreamState& state,
              bool mcp_route, extproc::ProcessingResponse& out,
              std::optional<MCPBody>* decoded = nullptr) const;

  // The metadata key of the policy, as gRPC hands keys over (lower case).
  const std::string& policy_key() const { return policy_key_; }
  // The policy decoded from the text found under policy_key(), or null when
  // it cannot be used.
  std::shared_ptr<const ExpectedHeadersEnvelope> Policy(
      std::string_view text) const;

 private:
  void RequestHeaders(const extproc::ProcessingRequest& req, StreamState& state,
                      bool mcp_route, const log::Logger& log,
                      extproc::ProcessingResponse& resp) const;
  void RequestBody(const extproc::ProcessingRequest& req,
                   const StreamState& state, const MCPBody& parsed,
                   const log::Logger& log,
                   extproc::ProcessingResponse& resp) const;

  Config cfg_;
  std::string policy_key_;
  log::Logger logger_;
  // Decoded policies by text, shared by the streams that carry them.
  std::unique_ptr<PolicyCache> policies_;
};

// The ":path" header without its query; empty when absent.
std::string RequestPath(const extproc::HttpHeaders* headers);

}  // namespace tarsel::mcp
