// The one result record of an observed stream, filled in while the exchange
// runs and read once when it ends (for the span and the protocol metrics),
// with the closed vocabularies every label and attribute passes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::mcp {

// How the stream ended, from the gateway's point of view.
using MCPOutcome = std::string;
inline constexpr std::string_view kOutcomeUnclassified = "unclassified";
inline constexpr std::string_view kOutcomeClassified = "classified";
inline constexpr std::string_view kOutcomeDenied = "denied";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeTransportError = "transport_error";

// How much of one direction's body was understood.
using ObservationState = std::string;
inline constexpr std::string_view kStateUnavailable = "unavailable";
inline constexpr std::string_view kStateIncomplete = "incomplete";
inline constexpr std::string_view kStateLimitExceeded = "limit_exceeded";
inline constexpr std::string_view kStateUnsupported = "unsupported";
inline constexpr std::string_view kStateObserved = "observed";

// What the OpenTelemetry MCP conventions report of an MCP stream beyond
// MCPResult, kept only when the operator opted in to them. Texts come from
// clients and are already cut to 128 bytes.
struct MCPSemconv {
  std::string method;                // the JSON-RPC method as sent
  std::string tool;                  // params.name of a tools/call
  std::string prompt;                // params.name of a prompts/get
  std::string protocolVersion;       // the MCP-Protocol-Version request header
  std::optional<int64_t> errorCode;  // of a JSON-RPC error response
};

// Serves every protocol despite its name.
struct MCPResult {
  // JSON-RPC method (MCP, A2A) or HTTP method (REST); empty until known.
  std::string Method;
  MCPOutcome Outcome{kOutcomeUnclassified};
  // Upstream response status or the gateway's own denial; 0 is unknown.
  int32_t Status = 0;
  ObservationState RequestState{kStateUnavailable};
  ObservationState ResponseState{kStateUnavailable};
  // A JSON-RPC error, a tools/call isError, a failed or rejected A2A task.
  bool ProtocolError = false;
};

// The conventions' "error.type" of a finished stream: the JSON-RPC error
// code, "tool_error" for a tools/call result with isError, the way the
// stream itself failed ("denied", "canceled", "transport_error"), else an
// HTTP status of 400 or more; empty when nothing failed. `buf` holds the
// digits of a code or status.
std::string_view semconvErrorType(const MCPResult& result,
                                  const MCPSemconv& semconv, char (&buf)[24]);
// The JSON-RPC error code as text, or empty.
std::string_view semconvStatusCode(const MCPSemconv& semconv, char (&buf)[24]);

// `outcome` when it is one of the five outcomes, else "unclassified".
std::string_view mcpOutcome(std::string_view outcome);
// `state` when it is one of the five states, else "unavailable".
std::string_view observationState(std::string_view state);
// "mcp", "a2a" or "rest" unchanged; anything else is "unknown".
std::string_view protocolName(std::string_view protocol);
// The method itself when the protocol keeps it as its own category, else
// "other".
std::string_view protocolMethod(std::string_view protocol,
                                std::string_view method);
// protocolMethod for "mcp".
std::string_view mcpMethod(std::string_view method);

}  // namespace tarsel::mcp
