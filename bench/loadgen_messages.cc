#include "loadgen_messages.h"

#include <string_view>
#include <utility>
#include <vector>

namespace tarsel::bench {
namespace {

using envoy::config::core::v3::HeaderMap;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

using Header = std::pair<std::string_view, std::string_view>;

// The headers an MCP client's tools/call carries, with client-supplied
// "x-mcp-" headers early so that a short --headers still has them.
constexpr Header kRequestHeaders[] = {
    {":method", "POST"},
    {":path", "/mcp"},
    {":authority", "mcp.bench.local"},
    {":scheme", "http"},
    {"x-mcp-method", "tools/call"},
    {"x-mcp-tool", "spoofed_tool"},
    {"x-mcp-custom", "1"},
    {"content-type", "application/json"},
    {"accept", "application/json, text/event-stream"},
    {"mcp-session-id", "3f2b8c1e-bench-4a6d-9e0f-5c7a1b2d3e4f"},
    {"user-agent", "tarsel-loadgen"},
    {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
};

constexpr Header kResponseHeaders[] = {
    {":status", "200"},
    {"content-type", "application/json"},
    {"mcp-session-id", "3f2b8c1e-bench-4a6d-9e0f-5c7a1b2d3e4f"},
};

void AddHeader(HeaderMap& map, std::string_view key, std::string_view value) {
  auto* header = map.add_headers();
  header->set_key(std::string(key));
  // Envoy sends header values as raw bytes.
  header->set_raw_value(std::string(value));
}

std::string Padded(std::string_view head, std::string_view tail, size_t bytes) {
  std::string body(head);
  if (bytes > head.size() + tail.size()) {
    body.append(bytes - head.size() - tail.size(), 'x');
  }
  body.append(tail);
  return body;
}

}  // namespace

std::string ToolsCallBody(size_t bytes) {
  return Padded(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
      R"("github__create_issue","arguments":{"owner":"tarsel","repo":"bench",)"
      R"("title":"load test","body":")",
      R"("}}})", bytes);
}

std::string ToolResultBody(size_t bytes) {
  return Padded(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":)"
                R"("text","text":")",
                R"("}],"isError":false}})", bytes);
}

std::array<ProcessingRequest, 4> ExchangeMessages(const ExchangeShape& shape) {
  std::array<ProcessingRequest, 4> messages;

  HeaderMap& request_headers =
      *messages[0].mutable_request_headers()->mutable_headers();
  int fixed = static_cast<int>(std::size(kRequestHeaders));
  for (int i = 0; i < shape.request_headers; ++i) {
    if (i < fixed) {
      AddHeader(request_headers, kRequestHeaders[i].first,
                kRequestHeaders[i].second);
    } else {
      AddHeader(request_headers, "x-bench-pad-" + std::to_string(i - fixed),
                "padding-value-0123456789abcdef");
    }
  }

  auto* request_body = messages[1].mutable_request_body();
  request_body->set_body(ToolsCallBody(shape.request_body_bytes));
  request_body->set_end_of_stream(true);

  std::string result = ToolResultBody(shape.response_body_bytes);
  HeaderMap& response_headers =
      *messages[2].mutable_response_headers()->mutable_headers();
  for (const auto& [key, value] : kResponseHeaders) {
    AddHeader(response_headers, key, value);
  }
  AddHeader(response_headers, "content-length", std::to_string(result.size()));

  auto* response_body = messages[3].mutable_response_body();
  response_body->set_body(std::move(result));
  response_body->set_end_of_stream(true);
  return messages;
}

ProcessingResponse::ResponseCase ExpectedAnswer(
    const ProcessingRequest& request) {
  switch (request.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      return ProcessingResponse::kRequestHeaders;
    case ProcessingRequest::kResponseHeaders:
      return ProcessingResponse::kResponseHeaders;
    case ProcessingRequest::kRequestBody:
      return ProcessingResponse::kRequestBody;
    case ProcessingRequest::kResponseBody:
      return ProcessingResponse::kResponseBody;
    case ProcessingRequest::kRequestTrailers:
      return ProcessingResponse::kRequestTrailers;
    case ProcessingRequest::kResponseTrailers:
      return ProcessingResponse::kResponseTrailers;
    case ProcessingRequest::REQUEST_NOT_SET:
      break;
  }
  return ProcessingResponse::RESPONSE_NOT_SET;
}

}  // namespace tarsel::bench
