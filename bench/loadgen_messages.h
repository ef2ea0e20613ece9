// The ext_proc messages of one MCP tools/call exchange, as Envoy's ext_proc
// filter sends them with a buffered request body: request headers, request
// body, response headers, response body.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::bench {

struct ExchangeShape {
  int request_headers = 16;  // headers in the request-headers message
  size_t request_body_bytes = 1024;
  size_t response_body_bytes = 512;
};

// A JSON-RPC tools/call request for github__create_issue, padded inside its
// arguments to `bytes` (or the smallest such body when `bytes` is smaller).
std::string ToolsCallBody(size_t bytes);

// A JSON-RPC result with one text content item, padded to `bytes` the same way.
std::string ToolResultBody(size_t bytes);

// The four messages of one exchange, in the order they are sent.
std::array<envoy::service::ext_proc::v3::ProcessingRequest, 4> ExchangeMessages(
    const ExchangeShape& shape);

// The response case that answers the request case of `request`.
envoy::service::ext_proc::v3::ProcessingResponse::ResponseCase ExpectedAnswer(
    const envoy::service::ext_proc::v3::ProcessingRequest& request);

}  // namespace tarsel::bench
