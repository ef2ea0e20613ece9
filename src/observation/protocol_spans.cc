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

constexpr size_t kMaxKeys = 16;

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
static_assert(std::size(kStartNames) == mcp::kProtocolCount);

std::string_view StartName(Protocol protocol) {
  return kStartNames[static_cast<size_t>(protocol)];
}

// Built once: a failing stream is common enough not to allocate its status.
const Error& FailedError(Protocol protocol) {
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
  return std::string_view(it->second);
}

}  // namespace

int64_t protocolBindGroup(Protocol protocol) {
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

std::string_view spanToken(std::string_view text) {
  return TokenOf(text, "_-./:") ? text : std::string_view();
}

bool boundedID(std::string_view text) { return TokenOf(text, "_-.:"); }

std::string statusValue(int32_t status) {
  if (status == 0) return "unset";
  return std::to_string(status);
}

std::string joinKeys(std::span<const std::string> keys) {
  std::string out;
  for (const std::string& key : keys.first(std::min(keys.size(), kMaxKeys))) {
    if (!boundedID(key)) continue;
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

bool HasInboundParent(const ObservationHeaders& headers) {
  return telemetry::ExtractTraceContext(
             [&](std::string_view key) { return Header(headers, key); })
      .IsValid();
}

observability::Span StartProtocol(const observability::Tracer& tracer,
                                  Protocol protocol,
                                  const ObservationHeaders& headers,
                                  std::string_view requestID) {
  return StartProtocolWithFallback(tracer, protocol, headers, requestID,
                                   telemetry::SpanContext());
}

observability::Span StartProtocolWithFallback(
    const observability::Tracer& tracer, Protocol protocol,
    const ObservationHeaders& headers, std::string_view requestID,
    const telemetry::SpanContext& fallback) {
  if (!tracer.on()) return Span();
  telemetry::SpanContext inbound = telemetry::ExtractTraceContext(
      [&](std::string_view key) { return Header(headers, key); });
  const bool inboundValid = inbound.IsValid();

  telemetry::StartSpanOptions options;
  options.kind = telemetry::SpanKind::kServer;
  if (inboundValid) {
    options.parent = std::move(inbound);
  } else if (fallback.IsValid()) {
    options.parent = fallback;
  }
  Span span(tracer.platform().StartSpan(StartName(protocol), options));

  span.SetAttrs(
      {"request_id", requestID, "mesh.payload.kind", protocolName(protocol)});
  ObserveBindGroup(span, protocolBindGroup(protocol));
  if (!tracer.processor().empty())
    span.SetAttrs({"mesh.extproc.processor", tracer.processor()});
  if (!inboundValid && !Header(headers, "traceparent").value_or("").empty())
    span.SetBool("invalid_inbound_traceparent", true);
  return span;
}

observability::Span StartMCP(const observability::Tracer& tracer,
                             const ObservationHeaders& headers,
                             std::string_view requestID) {
  return StartProtocol(tracer, Protocol::kMCP, headers, requestID);
}

void EndProtocol(observability::Span& span, Protocol protocol,
                 const MCPResult& result, const MCPSemconv* semconv) {
  if (span.empty()) return;
  // An unsampled span records nothing; it only has to be ended.
  if (!span.Recording()) {
    span.End();
    return;
  }
  const std::string_view outcomeKey =
      protocol == Protocol::kMCP ? "tarsel.ai.mcp.gateway_outcome"
                                 : "tarsel.ai.observation.gateway_outcome";
  // statusValue without the allocation.
  char digits[12];
  std::string_view status = "unset";
  if (result.Status != 0) {
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof(digits), result.Status);
    status = std::string_view(digits, end - digits);
  }
  span.SetAttrs({outcomeKey, mcpOutcome(result.Outcome), "status", status,
                 "tarsel.ai.observation.request.state",
                 observationState(result.RequestState),
                 "tarsel.ai.observation.response.state",
                 observationState(result.ResponseState)});
  span.SetBool("tarsel.ai.observation.response_observed",
               result.ResponseState == ObservationState::kObserved);
  if (result.Status > 0)
    span.SetInt("http.response.status_code", result.Status);
  if (result.RequestState == ObservationState::kObserved ||
      result.ResponseState == ObservationState::kObserved) {
    span.SetBool("payload.parsed", true);
  }
  if (result.RequestState == ObservationState::kLimitExceeded)
    span.SetBool("payload.request.observed", false);
  if (result.ResponseState == ObservationState::kLimitExceeded)
    span.SetBool("payload.response.observed", false);
  if (semconv != nullptr) {
    char codeBuf[24], typeBuf[24];
    if (std::string_view code = semconvStatusCode(*semconv, codeBuf);
        !code.empty())
      span.SetAttrs({"rpc.response.status_code", code});
    if (std::string_view type = semconvErrorType(result, *semconv, typeBuf);
        !type.empty())
      span.SetAttrs({"error.type", type});
  }

  // A cancelled stream alone is not a failure of the exchange.
  const bool failed =
      result.ProtocolError || result.Outcome == MCPOutcome::kDenied ||
      result.Outcome == MCPOutcome::kTransportError || result.Status >= 400;
  if (failed) {
    span.End(FailedError(protocol));
  } else {
    span.End();
  }
}

void EndMCP(observability::Span& span, const MCPResult& result) {
  EndProtocol(span, Protocol::kMCP, result);
}

void ObserveProtocol(observability::Span& span, Protocol protocol,
                     std::string_view method, int64_t messages) {
  span.SetAttrs({"mesh.payload.kind", protocolName(protocol)});
  span.SetInt("mesh.extproc.messages", messages);
  if (!method.empty())
    span.SetAttrs(
        {"http.request.method", protocolMethod(Protocol::kREST, method)});
}

void ObserveHTTPTarget(observability::Span& span, std::string_view authority,
                       std::string_view path) {
  if (span.empty()) return;
  std::string_view host =
      base::utf8::TrimSpace(authority.substr(0, authority.find(',')));
  if (!host.empty()) span.SetAttrs({"server.address", host});
  std::string_view bare = path.substr(0, path.find('?'));
  if (!bare.empty()) span.SetAttrs({"url.path", bare});
}

void ObserveRPCRequestID(observability::Span& span, std::string_view id) {
  if (!id.empty()) span.SetAttrs({"rpc.jsonrpc.request_id", id});
}

void ObserveParseError(observability::Span& span, std::string_view reason) {
  if (reason == "invalid_json")
    span.SetAttrs({"payload.parse_error", "invalid_json"});
}

void ObserveMCPRequest(observability::Span& span, std::string_view method,
                       std::string_view tool) {
  if (span.empty()) return;
  const std::string_view methodName = mcpMethod(method);
  span.SetAttrs({"rpc.system", "jsonrpc", "rpc.method", methodName});
  if (std::string_view token = spanToken(tool); !token.empty())
    span.SetAttrs({"mcp.tool", token});
  Rename(span, "mcp", methodName);
}

void ObserveMCPResult(observability::Span& span, std::optional<bool> isError,
                      std::optional<int64_t> errorCode) {
  if (isError) span.SetBool("mcp.is_error", *isError);
  if (errorCode) span.SetInt("rpc.jsonrpc.error_code", *errorCode);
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
  std::string_view methodName = spanToken(method);
  if (methodName.empty()) methodName = "other";
  Rename(span, "a2a", methodName);
  span.SetAttrs({"rpc.system", "jsonrpc", "rpc.method", methodName});
  if (version == A2AVersion::kNone) return;
  span.SetAttrs({"a2a.protocol.version", a2aVersionName(version),
                 "a2a.message.role", a2aRoleName(version, role)});
}

void ObserveA2AMessageID(observability::Span& span, std::string_view id) {
  if (boundedID(id)) span.SetAttrs({"a2a.message.id", id});
}

void ObserveA2AResult(observability::Span& span, A2AKind kind,
                      A2AVersion version, std::optional<A2ATaskState> state) {
  span.SetAttrs({"a2a.result.kind", a2aKindName(kind)});
  if (!state) return;
  if (std::string_view name = a2aTaskStateName(version, *state); !name.empty())
    span.SetAttrs({"a2a.result.task.state", name});
}

void ObserveA2AResultIDs(observability::Span& span, std::string_view messageID,
                         std::string_view taskID) {
  if (boundedID(messageID)) span.SetAttrs({"a2a.result.message.id", messageID});
  if (boundedID(taskID)) span.SetAttrs({"a2a.result.task.id", taskID});
}

void ObserveA2APeer(observability::Span& span, std::string_view agent) {
  if (boundedID(agent)) span.SetAttrs({"a2a.result.peer", agent});
}

void ObserveREST(observability::Span& span, int64_t bytes,
                 std::optional<int64_t> keyCount,
                 std::optional<int64_t> itemCount) {
  span.SetInt("rest.response.bytes", bytes);
  if (keyCount) span.SetInt("rest.response.key_count", *keyCount);
  if (itemCount) span.SetInt("rest.response.count", *itemCount);
}

void ObserveRESTKeys(observability::Span& span,
                     std::span<const std::string> requestKeys,
                     std::span<const std::string> responseKeys) {
  if (span.empty()) return;
  if (std::string keys = joinKeys(requestKeys); !keys.empty())
    span.SetAttrs({"rest.request.keys", keys});
  if (std::string keys = joinKeys(responseKeys); !keys.empty())
    span.SetAttrs({"rest.response.keys", keys});
}

void ObserveSemconvHeaders(observability::Span& span,
                           std::string_view authority,
                           std::string_view protocolVersion,
                           std::string_view sessionID) {
  if (span.empty()) return;
  span.SetAttrs({"network.transport", "tcp", "network.protocol.name", "http"});
  // host, host:port, [v6] or [v6]:port; the first entry of a list.
  std::string_view host =
      base::utf8::TrimSpace(authority.substr(0, authority.find(',')));
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) {
      if (host.substr(close + 1).starts_with(":"))
        port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!host.empty()) span.SetAttrs({"server.address", host});
  int64_t number = 0;
  auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), number);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size() &&
      number > 0 && number <= 65535)
    span.SetInt("server.port", number);
  if (!protocolVersion.empty())
    span.SetAttrs({"mcp.protocol.version", protocolVersion});
  if (!sessionID.empty()) span.SetAttrs({"mcp.session.id", sessionID});
}

void ObserveSemconvRequest(observability::Span& span, std::string_view jsonrpc,
                           std::string_view method, std::string_view id,
                           std::string_view name) {
  if (span.empty() || method.empty()) return;
  span.SetAttrs({"mcp.method.name", method});
  if (!id.empty()) span.SetAttrs({"jsonrpc.request.id", id});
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
