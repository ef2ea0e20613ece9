/*
 * Builds the synthetic Envoy ext_proc traffic a load generator sends: protobuf messages that stand
 * for one HTTP exchange as a proxy would report it. ExchangeMessages makes a single tools/call
 * exchange sized by its ExchangeShape, while RealisticMix makes ten weighted kinds spanning MCP,
 * A2A, REST and static traffic. Both go through the same small helpers for headers and padded JSON
 * bodies, and both put messages in stream order: request headers, request body if there is one,
 * response headers, then response body chunks. ExpectedAnswer maps each sent message to the
 * response case that should come back, and BenchPolicy supplies a policy text. No state is kept
 * between calls, so equal arguments give equal messages.
 */
#include "loadgen_messages.h"

#include <initializer_list>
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

// These are the fixed response headers of ExchangeMessages, which appends "content-length" itself
// because that depends on the generated body.
constexpr Header kResponseHeaders[] = {
    {":status", "200"},
    {"content-type", "application/json"},
    {"mcp-session-id", "3f2b8c1e-bench-4a6d-9e0f-5c7a1b2d3e4f"},
};

// Appends without looking for an existing key, so a name present in two lists would be sent twice.
// Key and value are copied into the message, which is why callers may pass temporaries such as a
// freshly built pad name.
void AddHeader(HeaderMap& map, std::string_view key, std::string_view value) {
  auto* header = map.add_headers();
  header->set_key(std::string(key));
  // Envoy sends header values as raw bytes.
  header->set_raw_value(std::string(value));
}

// Fills the gap between head and tail with 'x' so the result is exactly `bytes` long, or just head
// plus tail when `bytes` is smaller. The filler lands inside whatever string literal head leaves
// open, and 'x' needs no JSON escaping, so the body stays valid JSON at any size.
std::string Padded(std::string_view head, std::string_view tail, size_t bytes) {
  std::string body(head);
  // Compare before subtracting: the sizes are unsigned, so a small `bytes` would otherwise wrap
  // round to a huge fill count.
  if (bytes > head.size() + tail.size()) {
    body.append(bytes - head.size() - tail.size(), 'x');
  }
  body.append(tail);
  return body;
}

// Headers common to the requests of the mix, after the pseudo-headers and
// the kind's own; "traceparent" is added to some kinds.
constexpr Header kCommonHeaders[] = {
    {"user-agent", "tarsel-loadgen/1.0 (+mix)"},
    {"authorization",
     "Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJiZW5jaCJ9.c2ln"},
    {"x-request-id", "5b0c7e0e-8f3a-4c55-9d7e-2f1a6b3c4d5e"},
    {"x-forwarded-for", "10.12.4.7"},
    {"x-forwarded-proto", "https"},
    {"x-envoy-expected-rq-timeout-ms", "15000"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-language", "en-US,en;q=0.9"},
    {"baggage", "tenant=bench,region=eu-west-1"},
    {"cookie", "session=2f6c1d0b8a9e4f3c; theme=dark"},
    {"x-envoy-attempt-count", "1"},
    {"via", "1.1 edge-proxy"},
};

// Constant, so all requests that carry it share one trace id, with the sampled flag (the final 01)
// set.
constexpr char kTraceparent[] =
    "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// The route metadata of a route whose observation selector names
// `protocol` (and `version` when not empty), in the text form a stock proxy
// puts into the ext_proc attributes, next to another filter's entry.
std::string RouteMetadataText(std::string_view protocol,
                              std::string_view version) {
  // The text is left open inside the second entry's value, after the opening quote of the protocol
  // string. The later appends must close the quote, the field and the braces in this order.
  // Arguments go in unescaped, so they must not contain quotes, backslashes or newlines.
  std::string text =
      "filter_metadata {\n  key: \"envoy.filters.http.rbac\"\n  value {\n"
      "    fields {\n      key: \"shadow_effective_policy_id\"\n      value "
      "{\n        string_value: \"allow-all\"\n      }\n    }\n  }\n}\n"
      "filter_metadata {\n  key: \"tarsel.ai.observation\"\n  value {\n"
      "    fields {\n      key: \"protocol\"\n      value {\n        "
      "string_value: \"";
  text.append(protocol);
  text += "\"\n      }\n    }\n";
  // An empty version leaves the whole field out instead of writing an empty string. In the mix
  // only the A2A kinds pass one, "0.2".
  if (!version.empty()) {
    text +=
        "    fields {\n      key: \"version\"\n      value {\n        "
        "string_value: \"";
    text.append(version);
    text += "\"\n      }\n    }\n";
  }
  text += "  }\n}\n";
  return text;
}

// The request-headers message of one kind: its own headers, the common ones,
// the traceparent when asked for, then padding up to `count` headers.
envoy::service::ext_proc::v3::ProcessingRequest RequestHeaders(
    std::initializer_list<Header> own, bool traceparent, int count,
    std::string_view protocol, std::string_view version, bool end_of_stream) {
  ProcessingRequest message;
  auto* headers = message.mutable_request_headers();
  headers->set_end_of_stream(end_of_stream);
  HeaderMap& map = *headers->mutable_headers();
  for (const auto& [key, value] : own) AddHeader(map, key, value);
  for (const auto& [key, value] : kCommonHeaders) AddHeader(map, key, value);
  if (traceparent) AddHeader(map, "traceparent", kTraceparent);
  // The bound is the size of the map, not `i`, so pad names start at 0 whatever came before. With
  // count 30, an MCP request with a traceparent already has 10 + 12 + 1 = 23 headers and gets
  // x-bench-pad-0 to x-bench-pad-6. A count below 23 removes nothing: it is a minimum, not a
  // limit.
  for (int i = 0; map.headers_size() < count; ++i) {
    AddHeader(map, "x-bench-pad-" + std::to_string(i),
              "padding-value-0123456789abcdef");
  }
  // Attributes are keyed by filter name, then by attribute name. Only request-headers messages get
  // them here, so a receiver has to remember the protocol for the later messages of the exchange.
  google::protobuf::Struct& attributes =
      (*message.mutable_attributes())["envoy.filters.http.ext_proc"];
  (*attributes.mutable_fields())["xds.route_metadata"].set_string_value(
      RouteMetadataText(protocol, version));
  return message;
}

ProcessingRequest ResponseHeaders(std::initializer_list<Header> headers,
                                  bool end_of_stream) {
  ProcessingRequest message;
  auto* response = message.mutable_response_headers();
  response->set_end_of_stream(end_of_stream);
  for (const auto& [key, value] : headers) {
    AddHeader(*response->mutable_headers(), key, value);
  }
  return message;
}

// Puts the whole body in one message that ends the stream, so the matching request headers must
// have end_of_stream false.
ProcessingRequest RequestBody(std::string body) {
  ProcessingRequest message;
  message.mutable_request_body()->set_body(std::move(body));
  message.mutable_request_body()->set_end_of_stream(true);
  return message;
}

// Unlike RequestBody, the caller says whether this is the last chunk, which lets a response be
// split over several messages.
ProcessingRequest ResponseBody(std::string body, bool end_of_stream) {
  ProcessingRequest message;
  message.mutable_response_body()->set_body(std::move(body));
  message.mutable_response_body()->set_end_of_stream(end_of_stream);
  return message;
}

}  // namespace

// The fixed JSON takes 163 bytes, so 1024 gives 861 filler characters in the "body" argument, and
// any smaller request than 163 still yields 163 bytes.
std::string ToolsCallBody(size_t bytes) {
  return Padded(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
      R"("github__create_issue","arguments":{"owner":"tarsel","repo":"bench",)"
      R"("title":"load test","body":")",
      R"("}}})", bytes);
}

// The fixed JSON takes 89 bytes, 68 before the filler and 21 after it; smaller values of `bytes`
// give 89.
std::string ToolResultBody(size_t bytes) {
  return Padded(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":)"
                R"("text","text":")",
                R"("}],"isError":false}})", bytes);
}

// The array order is the order of the exchange: request headers, request body, response headers,
// response body. Each mutable_ call also selects the message's oneof case, so even a shape with no
// request headers gives a proper request-headers message.
std::array<ProcessingRequest, 4> ExchangeMessages(const ExchangeShape& shape) {
  std::array<ProcessingRequest, 4> messages;

  HeaderMap& request_headers =
      *messages[0].mutable_request_headers()->mutable_headers();
  int fixed = static_cast<int>(std::size(kRequestHeaders));
  // Here the count is exact, unlike in RequestHeaders: 5 keeps the first five fixed headers, up to
  // "x-mcp-method", and 15 sends all 12 plus x-bench-pad-0 to x-bench-pad-2. Zero or less adds
  // none.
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

  // Built before the response headers because "content-length" needs its real size, which exceeds
  // the requested one when that is under 89. The move into the body message must stay after that
  // use.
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

// `request_headers` is the minimum header count for each request in the mix. The lambdas capture
// by reference and run only inside this function. Each takes a flag for the traceparent and
// returns a complete exchange, whose weight is filled in afterwards by `add`.
std::vector<ExchangeKind> RealisticMix(int request_headers) {
  // The "content-length" here has to match the ToolsCallBody(1024) that both MCP kinds send;
  // change them together.
  constexpr Header kMCPHeaders[] = {
      {":method", "POST"},
      {":path", "/mcp"},
      {":authority", "mcp.bench.local"},
      {":scheme", "https"},
      {"content-type", "application/json"},
      {"accept", "application/json, text/event-stream"},
      {"mcp-session-id", "3f2b8c1e-bench-4a6d-9e0f-5c7a1b2d3e4f"},
      {"mcp-protocol-version", "2025-06-18"},
      {"x-mcp-method", "tools/call"},
      {"content-length", "1024"},
  };
  // An initializer_list cannot be made from an array, so the elements are listed one by one. A
  // header added to kMCPHeaders is not sent until it is listed here too.
  auto mcp_request = [&](bool traceparent) {
    return RequestHeaders(
        {kMCPHeaders[0], kMCPHeaders[1], kMCPHeaders[2], kMCPHeaders[3],
         kMCPHeaders[4], kMCPHeaders[5], kMCPHeaders[6], kMCPHeaders[7],
         kMCPHeaders[8], kMCPHeaders[9]},
        traceparent, request_headers, "mcp", "", false);
  };
  auto mcp_json = [&](bool traceparent) {
    ExchangeKind kind;
    kind.name = traceparent ? "mcp-json+traceparent" : "mcp-json";
    kind.messages.push_back(mcp_request(traceparent));
    kind.messages.push_back(RequestBody(ToolsCallBody(1024)));
    std::string result = ToolResultBody(768);
    kind.messages.push_back(ResponseHeaders(
        {{":status", "200"},
         {"content-type", "application/json"},
         {"mcp-session-id", "3f2b8c1e-bench-4a6d-9e0f-5c7a1b2d3e4f"},
         {"date", "Tue, 15 Dec 2026 20:00:00 GMT"}},
        false));
    kind.messages.push_back(ResponseBody(std::move(result), true));
    return kind;
  };
  // A progress notification, then the result, cut across three chunks.
  auto mcp_sse = [&](bool traceparent) {
    ExchangeKind kind;
    kind.name = traceparent ? "mcp-sse+traceparent" : "mcp-sse";
    kind.messages.push_back(mcp_request(traceparent));
    kind.messages.push_back(RequestBody(ToolsCallBody(1024)));
    kind.messages.push_back(ResponseHeaders(
        {{":status", "200"},
         {"content-type", "text/event-stream"},
         {"cache-control", "no-cache"},
         {"mcp-session-id", "3f2b8c1e-bench-4a6d-9e0f-5c7a1b2d3e4f"}},
        false));
    // The result is 900 bytes, cut at 300 and 700 into pieces of 300, 400 and 200. Both cuts fall
    // in the filler, which spans offsets 68 to 878. A result shorter than 700 bytes would make
    // substr(700) throw std::out_of_range.
    std::string result = ToolResultBody(900);
    // The first chunk holds one complete event, ended by its blank line, and the start of the
    // second. A reader must therefore join chunks before it can parse the result.
    kind.messages.push_back(ResponseBody(
        "event: message\nid: 1\ndata: {\"jsonrpc\":\"2.0\",\"method\":"
        "\"notifications/progress\",\"params\":{\"progressToken\":\"p1\","
        "\"progress\":50,\"total\":100}}\n\nevent: message\nid: 2\ndata: " +
            result.substr(0, 300),
        false));
    kind.messages.push_back(ResponseBody(result.substr(300, 400), false));
    // The blank line that ends the second event arrives only with this last chunk. The filler has
    // no newline, so the JSON stays on a single data line.
    kind.messages.push_back(ResponseBody(result.substr(700) + "\n\n", true));
    return kind;
  };
  auto a2a = [&](bool traceparent) {
    ExchangeKind kind;
    kind.name = traceparent ? "a2a+traceparent" : "a2a";
    kind.messages.push_back(
        RequestHeaders({{":method", "POST"},
                        {":path", "/a2a/v1"},
                        {":authority", "agents.bench.local"},
                        {":scheme", "https"},
                        {"content-type", "application/json"},
                        {"accept", "application/json"}},
                       traceparent, request_headers, "a2a", "0.2", false));
    kind.messages.push_back(RequestBody(Padded(
        R"({"jsonrpc":"2.0","id":"req-7","method":"message/send","params":)"
        R"({"message":{"kind":"message","messageId":"msg-7","role":"user",)"
        R"("parts":[{"kind":"text","text":")",
        R"("}]}}})", 900)));
    kind.messages.push_back(ResponseHeaders(
        {{":status", "200"}, {"content-type", "application/json"}}, false));
    kind.messages.push_back(ResponseBody(
        Padded(R"({"jsonrpc":"2.0","id":"req-7","result":{"kind":"task",)"
               R"("id":"task-7","contextId":"ctx-7","status":{"state":)"
               R"("completed"},"metadata":{"_mesh":{"agent":"planner"}},)"
               R"("artifacts":[{"artifactId":"a-1","parts":[{"kind":"text",)"
               R"("text":")",
               R"("}]}]}})", 1200),
        true));
    return kind;
  };
  auto rest = [&](bool traceparent) {
    ExchangeKind kind;
    kind.name = traceparent ? "rest+traceparent" : "rest";
    kind.messages.push_back(
        RequestHeaders({{":method", "POST"},
                        {":path", "/api/v1/orders?expand=items"},
                        {":authority", "orders.bench.local"},
                        {":scheme", "https"},
                        {"content-type", "application/json"},
                        {"accept", "application/json"}},
                       traceparent, request_headers, "rest", "", false));
    kind.messages.push_back(RequestBody(
        Padded(R"({"customer":"c-42","currency":"EUR","items":[{"sku":"A-1",)"
               R"("qty":2},{"sku":"B-7","qty":1}],"note":")",
               R"("})", 600)));
    kind.messages.push_back(
        ResponseHeaders({{":status", "201"},
                         {"content-type", "application/json"},
                         {"location", "/api/v1/orders/9001"}},
                        false));
    kind.messages.push_back(ResponseBody(
        Padded(R"({"id":9001,"status":"accepted","total":{"amount":"42.50",)"
               R"("currency":"EUR"},"items":[{"sku":"A-1","qty":2},)"
               R"({"sku":"B-7","qty":1}],"note":")",
               R"("})", 800),
        true));
    return kind;
  };
  // A route that is none of the three: only its headers pass through.
  auto other = [&](bool traceparent) {
    ExchangeKind kind;
    kind.name = traceparent ? "other+traceparent" : "other";
    // The request headers end the stream, as a GET has no body, so this kind has two messages
    // where the others have four or more.
    kind.messages.push_back(RequestHeaders({{":method", "GET"},
                                            {":path", "/static/app.js"},
                                            {":authority", "www.bench.local"},
                                            {":scheme", "https"},
                                            {"accept", "*/*"}},
                                           traceparent, request_headers,
                                           "static", "", true));
    kind.messages.push_back(
        ResponseHeaders({{":status", "200"},
                         {"content-type", "application/javascript"},
                         {"content-length", "48213"},
                         {"cache-control", "max-age=3600"}},
                        false));
    return kind;
  };
  std::vector<ExchangeKind> mix;
  // Takes the kind by value so the weight can be set on it before it is moved into the mix.
  auto add = [&mix](ExchangeKind kind, int twentieths) {
    kind.twentieths = twentieths;
    mix.push_back(std::move(kind));
  };
  // The weights add up to 20, so each is a share in twentieths: MCP has 10, A2A 3, REST 3 and
  // other 4. Kinds with a traceparent also total 10, half the traffic. Changing one weight means
  // adjusting another to keep the sum.
  add(mcp_json(true), 3);
  add(mcp_json(false), 3);
  add(mcp_sse(true), 2);
  add(mcp_sse(false), 2);
  add(a2a(true), 2);
  add(a2a(false), 1);
  add(rest(true), 2);
  add(rest(false), 1);
  add(other(true), 1);
  add(other(false), 3);
  return mix;
}

// Two entries share the path "/mcp" and differ in their header rules. Of the generated traffic,
// "x-mcp-method: tools/call" equals the first entry's exact value, while "spoofed_tool" fits
// neither tool regex, and no request carries "x-mcp-hitl" or uses "/admin/mcp". When editing a
// regex, note that a closing parenthesis directly followed by a quote would end the raw string
// literal early; the underscore after the group prevents that here.
std::string BenchPolicy() {
  return R"({"paths":[)"
         R"({"path":"/mcp","headers":[)"
         R"({"name":"x-mcp-method","exact":"tools/call"},)"
         R"({"name":"x-mcp-tool","regex":"^(create|delete)_"},)"
         R"({"name":"x-mcp-hitl","present":true}]},)"
         R"({"path":"/mcp","headers":[)"
         R"({"name":"x-mcp-tool","destinationName":"github",)"
         R"("regex":"^merge_"},)"
         R"({"name":"x-mcp-hitl","present":true}]},)"
         R"({"path":"/admin/mcp","headers":[)"
         R"({"name":"x-mcp-method","regex":".+"},)"
         R"({"name":"x-mcp-hitl","present":true}]}]})";
}

ProcessingResponse::ResponseCase ExpectedAnswer(
    const ProcessingRequest& request) {
  // There is no default label, so compilers that warn about unhandled enumerators can point out a
  // request case added to the protocol later.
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
  // Reached when the request has no case set; the result then equals the case of an empty
  // response.
  return ProcessingResponse::RESPONSE_NOT_SET;
}

}  // namespace tarsel::bench
