/*
 * Writes what is learned about one stream onto its server span. StartProtocol or
 * StartProtocolWithFallback opens the span, the Observe functions add attributes as headers and
 * bodies are read, and EndProtocol writes the outcome and ends it. The functions keep no state of
 * their own between calls apart from the span, so where several rename it, their order decides the
 * final name. Many identifiers from payloads must pass a short ASCII token check, and those that
 * fail are left out or replaced by a fixed word instead of being cut.
 */
#include "observation/protocol_spans.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "telemetry/propagation.h"

namespace tarsel::mcp {
namespace {

using observability::kMaxAttrBytes;
using observability::Span;

// Keys considered per list in JoinKeys. Keys that fail the check use up places too.
constexpr size_t kMaxKeys = 16;

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values, which bytes of non-ASCII text can be.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// 1 to 128 bytes, each an ASCII letter or digit or one of `extra`. Bytes of
// multi-byte characters are never in `extra`, so non-ASCII text fails.
bool TokenOf(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > kMaxAttrBytes) return false;
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return IsAlnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// Indexed by Protocol.
constexpr std::string_view kStartNames[] = {"mcp.request", "a2a.request",
                                            "rest.request", "unknown.request"};
// Keeps the lookup in StartName within bounds: raising kProtocolCount without adding a name here
// stops the build.
static_assert(std::size(kStartNames) == mcp::kProtocolCount);

std::string_view StartName(Protocol protocol) {
  return kStartNames[static_cast<size_t>(protocol)];
}

// Built once: a failing stream is common enough not to allocate its status.
const Error& FailedError(Protocol protocol) {
  // Initialized on the first call, in enum order, and kept until the program ends, so the returned
  // reference stays valid.
  static const Error kErrors[] = {
      Error::New("mcp request failed"), Error::New("a2a request failed"),
      Error::New("rest request failed"), Error::New("unknown request failed")};
  static_assert(std::size(kErrors) == mcp::kProtocolCount);
  return kErrors[static_cast<size_t>(protocol)];
}

// Renames the span "<prefix> <rest>" in a stack buffer; SetName cuts to 128
// bytes anyway, so anything past that is not copied.
void Rename(Span& span, std::string_view prefix, std::string_view rest) {
  std::array<char, kMaxAttrBytes> buf;
  size_t n = std::min(prefix.size(), buf.size());
  std::memcpy(buf.data(), prefix.data(), n);
  // "mcp" and "tools/call" give 3 + 1 + 10 = 14 bytes. A prefix that fills the buffer leaves no
  // room for the space, and the rest is then cut to 0 bytes.
  if (n < buf.size()) buf[n++] = ' ';
  size_t m = std::min(rest.size(), buf.size() - n);
  std::memcpy(buf.data() + n, rest.data(), m);
  span.SetName(std::string_view(buf.data(), n + m));
}

// Looks a header up without copying the key (absl's own string_view type is
// the one its maps look up by).
std::optional<std::string_view> Header(const ObservationHeaders& headers,
                                       std::string_view key) {
  auto it = headers.find(absl::string_view(key.data(), key.size()));
  if (it == headers.end()) return std::nullopt;
  // The view does not own its bytes, so the header map must outlive it and stay unchanged
  // meanwhile.
  return std::string_view(it->second);
}

}  // namespace

// Gives 0 for an unknown protocol, which ObserveBindGroup takes as nothing to write.
int64_t ProtocolBindGroup(Protocol protocol) {
  switch (protocol) {
    case Protocol::kMCP:
      return 2100;
    case Protocol::kA2A:
      return 2103;
    case Protocol::kREST:
      return 2104;
    case Protocol::kUnknown:
      break;
  }
  return 0;
}

// Gives the whole text or an empty view, never a shortened one: "tools/call" passes, while "my
// tool" fails on its space.
std::string_view SpanToken(std::string_view text) {
  return TokenOf(text, "_-./:") ? text : std::string_view();
}

// Stricter than SpanToken by one character: a slash fails here, so "a/b" is not an id.
bool BoundedID(std::string_view text) { return TokenOf(text, "_-.:"); }

// EndProtocol builds the same text in a stack buffer, so a change to the format has to be made in
// both places.
std::string StatusValue(int32_t status) {
  if (status == 0) return "unset";
  return std::to_string(status);
}

// Keys that fail the check vanish without a trace in the result: "id", "a b" and "name" give
// "id,name".
std::string JoinKeys(std::span<const std::string> keys) {
  std::string out;
  // Taking more elements than a span holds is undefined, hence the smaller of the two counts.
  for (const std::string& key : keys.first(std::min(keys.size(), kMaxKeys))) {
    // A comma cannot pass BoundedID, so the separator never occurs inside a key.
    if (!BoundedID(key)) continue;
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// Extracts the context the same way as StartProtocolWithFallback, so both agree on whether the
// caller sent a usable parent.
bool HasInboundParent(const ObservationHeaders& headers) {
  return telemetry::ExtractTraceContext(
             [&](std::string_view key) { return Header(headers, key); })
      .IsValid();
}

observability::Span StartProtocol(const observability::Tracer& tracer,
                                  Protocol protocol,
                                  const ObservationHeaders& headers,
                                  std::string_view request_id) {
  return StartProtocolWithFallback(tracer, protocol, headers, request_id,
                                   telemetry::SpanContext());
}

// The parent is the caller's trace context when valid, else the fallback when valid; otherwise
// options.parent is left unset. With tracing off the result is an empty span, which EndProtocol
// ignores.
observability::Span StartProtocolWithFallback(
    const observability::Tracer& tracer, Protocol protocol,
    const ObservationHeaders& headers, std::string_view request_id,
    const telemetry::SpanContext& fallback) {
  if (!tracer.on()) return Span();
  telemetry::SpanContext inbound = telemetry::ExtractTraceContext(
      [&](std::string_view key) { return Header(headers, key); });
  // Read before inbound is moved into the options, because the header check further down still
  // needs the answer.
  const bool inbound_valid = inbound.IsValid();

  telemetry::StartSpanOptions options;
  options.kind = telemetry::SpanKind::kServer;
  if (inbound_valid) {
    options.parent = std::move(inbound);
  } else if (fallback.IsValid()) {
    options.parent = fallback;
  }
  Span span(tracer.platform().StartSpan(StartName(protocol), options));

  span.SetAttrs(
      {"request_id", request_id, "mesh.payload.kind", ProtocolName(protocol)});
  ObserveBindGroup(span, ProtocolBindGroup(protocol));
  if (!tracer.processor().empty())
    span.SetAttrs({"mesh.extproc.processor", tracer.processor()});
  // Flags only a header that is there but gave no valid context; a missing or empty traceparent is
  // normal.
  if (!inbound_valid && !Header(headers, "traceparent").value_or("").empty())
    span.SetBool("invalid_inbound_traceparent", true);
  return span;
}

observability::Span StartMCP(const observability::Tracer& tracer,
                             const ObservationHeaders& headers,
                             std::string_view request_id) {
  return StartProtocol(tracer, Protocol::kMCP, headers, request_id);
}

// Ends the span on every path except for an empty one, so nothing should be added to it
// afterwards. A null semconv just leaves out the two attributes of the conventions.
void EndProtocol(observability::Span& span, Protocol protocol,
                 const MCPResult& result, const MCPSemconv* semconv) {
  if (span.empty()) return;
  // An unsampled span records nothing; it only has to be ended.
  if (!span.Recording()) {
    span.End();
    return;
  }
  const std::string_view outcome_key =
      protocol == Protocol::kMCP ? "tarsel.ai.mcp.gateway_outcome"
                                 : "tarsel.ai.observation.gateway_outcome";
  // StatusValue without the allocation.
  char digits[12];
  std::string_view status = "unset";
  if (result.status != 0) {
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof(digits), result.status);
    // std::to_chars writes no terminating NUL, so the length has to come from the end pointer.
    status = std::string_view(digits, end - digits);
  }
  span.SetAttrs({outcome_key, MCPOutcomeName(result.outcome), "status", status,
                 "tarsel.ai.observation.request.state",
                 ObservationStateName(result.request_state),
                 "tarsel.ai.observation.response.state",
                 ObservationStateName(result.response_state)});
  span.SetBool("tarsel.ai.observation.response_observed",
               result.response_state == ObservationState::kObserved);
  // A status of 0 means none was seen; it shows up only as "unset" in the text attribute above.
  if (result.status > 0)
    span.SetInt("http.response.status_code", result.status);
  if (result.request_state == ObservationState::kObserved ||
      result.response_state == ObservationState::kObserved) {
    span.SetBool("payload.parsed", true);
  }
  // Written only as false, when a limit cut the reading short; in other cases the attribute is
  // absent. The response below follows the same rule.
  if (result.request_state == ObservationState::kLimitExceeded)
    span.SetBool("payload.request.observed", false);
  if (result.response_state == ObservationState::kLimitExceeded)
    span.SetBool("payload.response.observed", false);
  if (semconv != nullptr) {
    // Handed to the two calls below for their texts, and kept in this scope so that the views last
    // until SetAttrs has returned.
    char code_buf[24], type_buf[24];
    if (std::string_view code = SemconvStatusCode(*semconv, code_buf);
        !code.empty())
      span.SetAttrs({"rpc.response.status_code", code});
    if (std::string_view type = SemconvErrorType(result, *semconv, type_buf);
        !type.empty())
      span.SetAttrs({"error.type", type});
  }

  // A cancelled stream alone is not a failure of the exchange.
  const bool failed =
      result.protocol_error || result.outcome == MCPOutcome::kDenied ||
      result.outcome == MCPOutcome::kTransportError || result.status >= 400;
  // A 404 fails the span whatever its outcome, while a status of 302 or 0 alone does not. A 200
  // can fail as well, since ObserveResponse sets protocol_error for a JSON-RPC error or a tool
  // result marked isError.
  if (failed) {
    span.End(FailedError(protocol));
  } else {
    span.End();
  }
}

void EndMCP(observability::Span& span, const MCPResult& result) {
  EndProtocol(span, Protocol::kMCP, result);
}

// The method here is the HTTP one, so it goes through the REST mapping whatever the protocol of
// the stream is.
void ObserveProtocol(observability::Span& span, Protocol protocol,
                     std::string_view method, int64_t messages) {
  span.SetAttrs({"mesh.payload.kind", ProtocolName(protocol)});
  span.SetInt("mesh.extproc.messages", messages);
  if (!method.empty())
    span.SetAttrs(
        {"http.request.method", ProtocolMethod(Protocol::kREST, method)});
}

void ObserveHTTPTarget(observability::Span& span, std::string_view authority,
                       std::string_view path) {
  if (span.empty()) return;
  // Only the first entry of a list counts: "a.example, b.example" gives "a.example". A port stays
  // part of the address here, unlike in ObserveSemconvHeaders.
  std::string_view host =
      base::utf8::TrimSpace(authority.substr(0, authority.find(',')));
  if (!host.empty()) span.SetAttrs({"server.address", host});
  // Drops the query, so "/a?x=1" is recorded as "/a".
  std::string_view bare = path.substr(0, path.find('?'));
  if (!bare.empty()) span.SetAttrs({"url.path", bare});
}

void ObserveRPCRequestID(observability::Span& span, std::string_view id) {
  if (!id.empty()) span.SetAttrs({"rpc.jsonrpc.request_id", id});
}

// Reasons other than this one are ignored, which keeps the attribute to a single known value.
void ObserveParseError(observability::Span& span, std::string_view reason) {
  if (reason == "invalid_json")
    span.SetAttrs({"payload.parse_error", "invalid_json"});
}

// The method is mapped by MCPMethod before it becomes an attribute and part of the span name. A
// tool that is empty or fails SpanToken is left out, and the rest is still written.
void ObserveMCPRequest(observability::Span& span, std::string_view method,
                       std::string_view tool) {
  if (span.empty()) return;
  const std::string_view method_name = MCPMethod(method);
  span.SetAttrs({"rpc.system", "jsonrpc", "rpc.method", method_name});
  if (std::string_view token = SpanToken(tool); !token.empty())
    span.SetAttrs({"mcp.tool", token});
  Rename(span, "mcp", method_name);
}

// ObserveResponse passes one of the two at a time: the code for a JSON-RPC error, the flag for a
// tool result.
void ObserveMCPResult(observability::Span& span, std::optional<bool> is_error,
                      std::optional<int64_t> error_code) {
  if (is_error) span.SetBool("mcp.is_error", *is_error);
  if (error_code) span.SetInt("rpc.jsonrpc.error_code", *error_code);
}

void ObserveMCPResultText(observability::Span& span, std::string_view text) {
  if (!text.empty()) span.SetStructuredAttrs({"mcp.result.text", text});
}

void ObserveBindGroup(observability::Span& span, int64_t group) {
  if (group > 0) span.SetInt("mesh.bind_group", group);
}

void ObserveA2ARequest(observability::Span& span, std::string_view method,
                       A2AVersion version, A2ARole role) {
  if (span.empty()) return;
  std::string_view method_name = SpanToken(method);
  // A method that fails the check is named "other", so the span becomes "a2a other" instead of
  // carrying arbitrary client text.
  if (method_name.empty()) method_name = "other";
  Rename(span, "a2a", method_name);
  span.SetAttrs({"rpc.system", "jsonrpc", "rpc.method", method_name});
  // The role's name depends on the version, so without a version neither is written.
  if (version == A2AVersion::kNone) return;
  span.SetAttrs({"a2a.protocol.version", A2AVersionName(version),
                 "a2a.message.role", A2ARoleName(version, role)});
}

void ObserveA2AMessageID(observability::Span& span, std::string_view id) {
  if (BoundedID(id)) span.SetAttrs({"a2a.message.id", id});
}

// The kind is written even when there is no state. A state that has no name in the given version
// is skipped.
void ObserveA2AResult(observability::Span& span, A2AKind kind,
                      A2AVersion version, std::optional<A2ATaskState> state) {
  span.SetAttrs({"a2a.result.kind", A2AKindName(kind)});
  if (!state) return;
  if (std::string_view name = A2ATaskStateName(version, *state); !name.empty())
    span.SetAttrs({"a2a.result.task.state", name});
}

void ObserveA2AResultIDs(observability::Span& span, std::string_view message_id,
                         std::string_view task_id) {
  if (BoundedID(message_id))
    span.SetAttrs({"a2a.result.message.id", message_id});
  if (BoundedID(task_id)) span.SetAttrs({"a2a.result.task.id", task_id});
}

void ObserveA2APeer(observability::Span& span, std::string_view agent) {
  if (BoundedID(agent)) span.SetAttrs({"a2a.result.peer", agent});
}

// An unset count leaves its attribute out, which keeps "not counted" apart from a count of 0.
void ObserveREST(observability::Span& span, int64_t bytes,
                 std::optional<int64_t> key_count,
                 std::optional<int64_t> item_count) {
  span.SetInt("rest.response.bytes", bytes);
  if (key_count) span.SetInt("rest.response.key_count", *key_count);
  if (item_count) span.SetInt("rest.response.count", *item_count);
}

void ObserveRESTKeys(observability::Span& span,
                     std::span<const std::string> request_keys,
                     std::span<const std::string> response_keys) {
  // Returns early so that no key lists are joined for a span that does not exist.
  if (span.empty()) return;
  if (std::string keys = JoinKeys(request_keys); !keys.empty())
    span.SetAttrs({"rest.request.keys", keys});
  if (std::string keys = JoinKeys(response_keys); !keys.empty())
    span.SetAttrs({"rest.response.keys", keys});
}

void ObserveSemconvHeaders(observability::Span& span,
                           std::string_view authority,
                           std::string_view protocol_version,
                           std::string_view session_id) {
  if (span.empty()) return;
  span.SetAttrs({"network.transport", "tcp", "network.protocol.name", "http"});
  // host, host:port, [v6] or [v6]:port; the first entry of a list.
  std::string_view host =
      base::utf8::TrimSpace(authority.substr(0, authority.find(',')));
  std::string_view port;
  // For "[::1]:8443" the bracket closes at index 4, so the port is "8443" and the host "::1". The
  // port must be taken first, because the index refers to the host with its brackets. Without a
  // closing bracket the text stays whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) {
      if (host.substr(close + 1).starts_with(":"))
        port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    // Reached only with exactly one colon, so "example.com:8080" is split while a bare IPv6
    // address such as "::1" stays whole.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!host.empty()) span.SetAttrs({"server.address", host});
  int64_t number = 0;
  // The whole text must be a number from 1 to 65535: "8443" is written, while "80x" stops before
  // the end and "70000" is out of range. An empty port fails the check as well.
  auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), number);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size() &&
      number > 0 && number <= 65535)
    span.SetInt("server.port", number);
  if (!protocol_version.empty())
    span.SetAttrs({"mcp.protocol.version", protocol_version});
  if (!session_id.empty()) span.SetAttrs({"mcp.session.id", session_id});
}

void ObserveSemconvRequest(observability::Span& span, std::string_view jsonrpc,
                           std::string_view method, std::string_view id,
                           std::string_view name) {
  // Without a method nothing is written, not even the id or the version.
  if (span.empty() || method.empty()) return;
  span.SetAttrs({"mcp.method.name", method});
  if (!id.empty()) span.SetAttrs({"jsonrpc.request.id", id});
  // Only an unusual version is worth an attribute; "2.0" or a missing one leaves it out.
  if (!jsonrpc.empty() && jsonrpc != "2.0")
    span.SetAttrs({"jsonrpc.protocol.version", jsonrpc});
  std::string_view target;
  if (method == "tools/call" && !name.empty()) {
    span.SetAttrs(
        {"gen_ai.tool.name", name, "gen_ai.operation.name", "execute_tool"});
    target = name;
  } else if (method == "prompts/get" && !name.empty()) {
    span.SetAttrs({"gen_ai.prompt.name", name});
    target = name;
  }
  // A tool call named "search" gives the span name "tools/call search". Other methods, or a
  // missing name, give the method alone.
  if (target.empty()) {
    span.SetName(method);
  } else {
    Rename(span, method, target);
  }
}

void ObserveSemconvResourceURI(observability::Span& span,
                               std::string_view uri) {
  if (!uri.empty()) span.SetStructuredAttrs({"mcp.resource.uri", uri});
}

}  // namespace tarsel::mcp
