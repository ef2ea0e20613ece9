// The responses the phase handler builds: header mutations, the 403 answer
// and the empty answer of each phase.
#pragma once

#include <string_view>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::mcp {

// Sets `key` to `value` toward the upstream, replacing any value it has.
envoy::config::core::v3::HeaderValueOption SetHeader(std::string_view key,
                                                     std::string_view value);
// The same, filled into `opt` (say, one added to a message on an arena).
void SetHeader(envoy::config::core::v3::HeaderValueOption* opt,
               std::string_view key, std::string_view value);
// Answers the request with 403 and `message` as the body.
envoy::service::ext_proc::v3::ProcessingResponse MCPDenyResponse(
    std::string_view message);
// The empty response of the request's phase: let it through unchanged.
envoy::service::ext_proc::v3::ProcessingResponse ContinueObservedPhase(
    const envoy::service::ext_proc::v3::ProcessingRequest& req);
// The same, set on `out`, which must be empty.
void ContinueObservedPhase(
    const envoy::service::ext_proc::v3::ProcessingRequest& req,
    envoy::service::ext_proc::v3::ProcessingResponse* out);

}  // namespace tarsel::mcp
