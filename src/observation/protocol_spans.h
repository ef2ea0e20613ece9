// The protocol span of an observed stream: its start from the inbound W3C
// trace context, its names, the attributes the observers record on it and the
// final attributes and status written when the stream ends. Every value that
// reaches the span is filtered, normalised or cut first, so the span carries
// bounded, low-cardinality values. Every function is a no-op on the empty
// Span.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "observation/a2a_vocabulary.h"
#include "observation/result.h"
#include "observation/spans.h"

namespace tarsel::mcp {

// Lower-cased request header name -> value (built by the stream observation).
using ObservationHeaders = absl::flat_hash_map<std::string, std::string>;

// Starts the stream's server span named "<protocol>.request", a child of the
// inbound "traceparent" when that is valid. Returns the empty Span when the
// tracer is absent or off. A non-empty but unusable "traceparent" starts a
// new trace marked "invalid_inbound_traceparent".
observability::Span StartProtocol(const observability::Tracer& tracer,
                                  Protocol protocol,
                                  const ObservationHeaders& headers,
                                  std::string_view request_id);
// StartProtocol, with `fallback` as the remote parent when the headers carry
// no usable "traceparent" (the trace context of an MCP request's
// params._meta).
observability::Span StartProtocolWithFallback(
    const observability::Tracer& tracer, Protocol protocol,
    const ObservationHeaders& headers, std::string_view request_id,
    const telemetry::SpanContext& fallback);
// Whether the headers carry a usable "traceparent".
bool HasInboundParent(const ObservationHeaders& headers);
// StartProtocol for "mcp".
observability::Span StartMCP(const observability::Tracer& tracer,
                             const ObservationHeaders& headers,
                             std::string_view request_id);

// Writes the outcome, status and observation states of `result`, sets the
// Error status when the exchange failed (a protocol error, a denial, a
// transport error or an HTTP status of 400 or more) and ends the span.
// `protocol` must be the one the span was started with.
// With the conventions' facts (the operator's opt-in), also their
// "rpc.response.status_code" and "error.type".
void EndProtocol(observability::Span& span, Protocol protocol,
                 const MCPResult& result, const MCPSemconv* semconv = nullptr);
// EndProtocol for "mcp".
void EndMCP(observability::Span& span, const MCPResult& result);

// Observers, called while the exchange runs. Later calls replace the values
// of earlier ones.

// The payload kind, the count of processing requests seen so far and the
// HTTP method category (left alone when `method` is empty).
void ObserveProtocol(observability::Span& span, Protocol protocol,
                     std::string_view method, int64_t messages);
// The first authority entry, trimmed, and the path without its query.
void ObserveHTTPTarget(observability::Span& span, std::string_view authority,
                       std::string_view path);
// The JSON-RPC id as received; an empty id records nothing.
void ObserveRPCRequestID(observability::Span& span, std::string_view id);
// Only "invalid_json" is recorded; other reasons are ignored.
void ObserveParseError(observability::Span& span, std::string_view reason);
// Renames the span "mcp <method category>" and records the tool when it
// passes SpanToken.
void ObserveMCPRequest(observability::Span& span, std::string_view method,
                       std::string_view tool);
void ObserveMCPResult(observability::Span& span, std::optional<bool> is_error,
                      std::optional<int64_t> error_code);
// Content: cut at 4,096 bytes on a UTF-8 boundary.
void ObserveMCPResultText(observability::Span& span, std::string_view text);
// Groups of 0 or below record nothing.
void ObserveBindGroup(observability::Span& span, int64_t group);
// Renames the span "a2a <method token>" ("a2a other" when the method fails
// SpanToken); version and role are recorded only when the version is known,
// the role in that version's spelling.
void ObserveA2ARequest(observability::Span& span, std::string_view method,
                       A2AVersion version, A2ARole role);
// Ids and the peer name are recorded only when BoundedID accepts them.
void ObserveA2AMessageID(observability::Span& span, std::string_view id);
// The kind, and the task state (when given) in the spelling of `version`.
void ObserveA2AResult(observability::Span& span, A2AKind kind,
                      A2AVersion version, std::optional<A2ATaskState> state);
void ObserveA2AResultIDs(observability::Span& span, std::string_view message_id,
                         std::string_view task_id);
void ObserveA2APeer(observability::Span& span, std::string_view agent);
void ObserveREST(observability::Span& span, int64_t bytes,
                 std::optional<int64_t> key_count,
                 std::optional<int64_t> item_count);
// JoinKeys of each list; an empty join records nothing.
void ObserveRESTKeys(observability::Span& span,
                     std::span<const std::string> request_keys,
                     std::span<const std::string> response_keys);

// The OpenTelemetry MCP conventions, recorded only under the operator's
// opt-in.

// From the request headers: the transport, the host and port of the
// authority, the MCP protocol version and session id.
void ObserveSemconvHeaders(observability::Span& span,
                           std::string_view authority,
                           std::string_view protocol_version,
                           std::string_view session_id);
// From the request: method, id, JSON-RPC version when not "2.0", the tool or
// prompt, and the span name "<method> <tool or prompt>".
void ObserveSemconvRequest(observability::Span& span, std::string_view jsonrpc,
                           std::string_view method, std::string_view id,
                           std::string_view name);
// Content: the URI of a resources request (4,096-byte UTF-8-safe cut).
void ObserveSemconvResourceURI(observability::Span& span, std::string_view uri);

// Normalisers: exact, case-sensitive byte comparisons.

// 2100 for "mcp", 2103 for "a2a", 2104 for "rest", else 0.
int64_t ProtocolBindGroup(Protocol protocol);
// `text` when it is 1 to 128 bytes of ASCII letters, digits and "_-./:",
// else the empty text.
std::string_view SpanToken(std::string_view text);
// Like SpanToken without "/": 1 to 128 bytes of ASCII letters, digits and
// "_-.:".
bool BoundedID(std::string_view text);
// "unset" for 0, else the decimal text.
std::string StatusValue(int32_t status);
// The keys among the first 16 that BoundedID accepts, joined by ",". Later
// keys are never looked at, even when some of the first 16 are rejected.
std::string JoinKeys(std::span<const std::string> keys);

}  // namespace tarsel::mcp
