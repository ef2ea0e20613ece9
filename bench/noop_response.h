// The answer of a server that processes nothing: for each phase the empty
// response of that phase, which tells Envoy to continue unchanged.
#pragma once

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::bench {

// Replaces `response` with the empty response of the phase that `request`
// carries (request_headers -> empty HeadersResponse in request_headers, and so
// on); a request without a phase gets an empty ProcessingResponse.
void SetEmptyResponse(
    const envoy::service::ext_proc::v3::ProcessingRequest& request,
    envoy::service::ext_proc::v3::ProcessingResponse& response);

}  // namespace tarsel::bench
