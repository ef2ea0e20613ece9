// The ext_proc messages of the exchanges the load generator sends, as
// Envoy's ext_proc filter sends them: one MCP tools/call with a buffered
// request body, or a mix of the kinds of traffic a gateway sees.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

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

// One kind of exchange of a mix: its messages in the order they are sent and
// its share of the exchanges (in twentieths).
struct ExchangeKind {
  std::string name;
  int twentieths = 0;
  std::vector<envoy::service::ext_proc::v3::ProcessingRequest> messages;
};

// What a gateway in front of a mixed fleet sees: MCP tools/call answered in
// JSON and as an event stream cut into chunks, A2A message sends answered
// with a task, REST calls with JSON bodies and routes that are none of these.
// Every route names its protocol in route metadata, in the text form Envoy
// sends; `request_headers` headers per request (at least the fixed ones), and
// every other kind carries a "traceparent". Kinds with and without it
// alternate in the mix.
std::vector<ExchangeKind> RealisticMix(int request_headers);

// An expected-headers policy of a few path rules, as an operator would put
// into every stream's metadata.
std::string BenchPolicy();

// The response case that answers the request case of `request`.
envoy::service::ext_proc::v3::ProcessingResponse::ResponseCase ExpectedAnswer(
    const envoy::service::ext_proc::v3::ProcessingRequest& request);

}  // namespace tarsel::bench
