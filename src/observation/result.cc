#include "observation/result.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace tarsel::mcp {
namespace {

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 5> kOutcomes{
    kOutcomeUnclassified, kOutcomeClassified, kOutcomeDenied, kOutcomeCanceled,
    kOutcomeTransportError};
constexpr std::array<std::string_view, 5> kStates{
    kStateUnavailable, kStateIncomplete, kStateLimitExceeded, kStateUnsupported,
    kStateObserved};
constexpr std::array<std::string_view, 6> kMCPMethods{
    "initialize",
    "notifications/initialized",
    "notifications/cancelled",
    "tools/list",
    "tools/call",
    "ping"};
constexpr std::array<std::string_view, 6> kA2AMethods{
    "message/send",         "message/stream", "SendMessage",
    "SendStreamingMessage", "tasks/get",      "tasks/cancel"};
constexpr std::array<std::string_view, 7> kHTTPMethods{
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

constexpr std::string_view kOther = "other";

}  // namespace

std::string_view mcpOutcome(std::string_view outcome) {
  return OneOf(kOutcomes, outcome) ? outcome : kOutcomeUnclassified;
}

std::string_view observationState(std::string_view state) {
  return OneOf(kStates, state) ? state : kStateUnavailable;
}

std::string_view protocolName(std::string_view protocol) {
  if (protocol == "mcp" || protocol == "a2a" || protocol == "rest")
    return protocol;
  return "unknown";
}

std::string_view protocolMethod(std::string_view protocol,
                                std::string_view method) {
  bool kept = false;
  if (protocol == "mcp") {
    kept = OneOf(kMCPMethods, method);
  } else if (protocol == "a2a") {
    kept = OneOf(kA2AMethods, method);
  } else if (protocol == "rest") {
    kept = OneOf(kHTTPMethods, method);
  }
  return kept ? method : kOther;
}

std::string_view mcpMethod(std::string_view method) {
  return protocolMethod("mcp", method);
}

namespace {
std::string_view Digits(int64_t v, char (&buf)[24]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string_view(buf, end - buf);
}
}  // namespace

std::string_view semconvStatusCode(const MCPSemconv& semconv, char (&buf)[24]) {
  if (!semconv.errorCode) return {};
  return Digits(*semconv.errorCode, buf);
}

std::string_view semconvErrorType(const MCPResult& result,
                                  const MCPSemconv& semconv, char (&buf)[24]) {
  if (semconv.errorCode) return Digits(*semconv.errorCode, buf);
  if (result.ProtocolError && result.Method == "tools/call")
    return "tool_error";
  if (result.Outcome == kOutcomeDenied) return kOutcomeDenied;
  if (result.Outcome == kOutcomeCanceled) return kOutcomeCanceled;
  if (result.Outcome == kOutcomeTransportError) return kOutcomeTransportError;
  // An upstream that failed without a JSON-RPC answer still failed the call.
  if (result.Status >= 400) return Digits(result.Status, buf);
  return {};
}

}  // namespace tarsel::mcp
