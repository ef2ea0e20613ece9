// The one result record of an observed stream, filled in while the exchange
// runs and read once when it ends (for the span and the protocol metrics),
// with the closed vocabularies every label and attribute passes through.
// Each vocabulary is an enum with one name table; its texts are written only
// where a label, an attribute or a log field is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extproc/protocol.h"

namespace tarsel::mcp {

// How the stream ended, from the gateway's point of view.
enum class MCPOutcome : uint8_t {
  kUnclassified,    // no request was recognised as a message of its protocol
  kClassified,      // a request was recognised and understood
  kDenied,          // the gateway answered the request itself
  kCanceled,        // the peer or the proxy cancelled the stream
  kTransportError,  // receiving from or sending to the proxy failed otherwise
};

// How much of one direction's body was understood.
enum class ObservationState : uint8_t {
  kUnavailable,    // nothing of the body was seen
  kIncomplete,     // collecting; the body's end has not come
  kLimitExceeded,  // the body grew past the limit and was not examined
  kUnsupported,    // complete, or unreadable, but not a payload understood
  kObserved,       // read completely and understood
};

// What the OpenTelemetry MCP conventions report of an MCP stream beyond
// MCPResult, kept only when the operator opted in to them. Texts come from
// clients and are already cut to 128 bytes.
struct MCPSemconv {
  std::string method;                 // the JSON-RPC method as sent
  std::string tool;                   // params.name of a tools/call
  std::string prompt;                 // params.name of a prompts/get
  std::string protocol_version;       // the MCP-Protocol-Version request header
  std::optional<int64_t> error_code;  // of a JSON-RPC error response
};

// Serves every protocol despite its name.
struct MCPResult {
  // JSON-RPC method (MCP, A2A) or HTTP method (REST); empty until known.
  std::string method;
  MCPOutcome outcome = MCPOutcome::kUnclassified;
  // Upstream response status or the gateway's own denial; 0 is unknown.
  int32_t status = 0;
  ObservationState request_state = ObservationState::kUnavailable;
  ObservationState response_state = ObservationState::kUnavailable;
  // A JSON-RPC error, a tools/call "isError", a failed or rejected A2A task.
  bool protocol_error = false;
};

// The conventions' "error.type" of a finished stream: the JSON-RPC error
// code, "tool_error" for a tools/call result with "isError", the way the
// stream itself failed ("denied", "canceled", "transport_error"), else an
// HTTP status of 400 or more; empty when nothing failed. `buf` holds the
// digits of a code or status.
std::string_view SemconvErrorType(const MCPResult& result,
                                  const MCPSemconv& semconv, char (&buf)[24]);
// The JSON-RPC error code as text, or empty.
std::string_view SemconvStatusCode(const MCPSemconv& semconv, char (&buf)[24]);

// The texts of the two vocabularies: "unclassified", "classified",
// "denied", "canceled", "transport_error"; "unavailable", "incomplete",
// "limit_exceeded", "unsupported", "observed". Those of Protocol and
// A2AVersion are ProtocolName and A2AVersionName (extproc/protocol.h).
std::string_view MCPOutcomeName(MCPOutcome outcome);
std::string_view ObservationStateName(ObservationState state);

// The method itself when the protocol keeps it as its own category, else
// "other".
std::string_view ProtocolMethod(Protocol protocol, std::string_view method);
// ProtocolMethod for Protocol::kMCP.
std::string_view MCPMethod(std::string_view method);

}  // namespace tarsel::mcp
