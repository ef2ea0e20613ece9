/*
 * Gives the closed vocabularies their texts and works out why a finished stream counts as failed.
 * Enum values index their name tables directly, and a method name outside its protocol's list
 * becomes "other", which keeps the set of label values bounded. Nothing here keeps state: returned
 * views point to static text, to the caller's method or to the caller's digit buffer, and last
 * only as long as those do.
 */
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

// The name tables, in the order of their enums.
constexpr std::array<std::string_view, 5> kOutcomeNames{
    "unclassified", "classified", "denied", "canceled", "transport_error"};
// kTransportError is 4, so the table needs five names. Only the size is compared; the order of the
// names has to be kept in step with the enum by hand.
static_assert(static_cast<size_t>(MCPOutcome::kTransportError) + 1 ==
              kOutcomeNames.size());
constexpr std::array<std::string_view, 5> kStateNames{
    "unavailable", "incomplete", "limit_exceeded", "unsupported", "observed"};
static_assert(static_cast<size_t>(ObservationState::kObserved) + 1 ==
              kStateNames.size());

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

std::string_view MCPOutcomeName(MCPOutcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)];
}

std::string_view ObservationStateName(ObservationState state) {
  return kStateNames[static_cast<size_t>(state)];
}

// The match is exact and case-sensitive: for REST "GET" is kept while "get" becomes "other", as
// does everything under kUnknown.
std::string_view ProtocolMethod(Protocol protocol, std::string_view method) {
  bool kept = false;
  switch (protocol) {
    case Protocol::kMCP:
      kept = OneOf(kMCPMethods, method);
      break;
    case Protocol::kA2A:
      kept = OneOf(kA2AMethods, method);
      break;
    case Protocol::kREST:
      kept = OneOf(kHTTPMethods, method);
      break;
    case Protocol::kUnknown:
      break;
  }
  return kept ? method : kOther;
}

std::string_view MCPMethod(std::string_view method) {
  return ProtocolMethod(Protocol::kMCP, method);
}

namespace {
// The longest int64_t text, -9223372036854775808, has 20 characters, so 24 are enough and `ec`
// needs no check.
std::string_view Digits(int64_t v, char (&buf)[24]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string_view(buf, end - buf);
}
}  // namespace

std::string_view SemconvStatusCode(const MCPSemconv& semconv, char (&buf)[24]) {
  if (!semconv.error_code) return {};
  return Digits(*semconv.error_code, buf);
}

std::string_view SemconvErrorType(const MCPResult& result,
                                  const MCPSemconv& semconv, char (&buf)[24]) {
  // The JSON-RPC code outranks the other causes: code -32601 with status 404 gives "-32601".
  if (semconv.error_code) return Digits(*semconv.error_code, buf);
  if (result.protocol_error && result.method == "tools/call")
    return "tool_error";
  // A failed stream outcome outranks the status: a denial with status 403 gives "denied", not
  // "403".
  switch (result.outcome) {
    case MCPOutcome::kDenied:
    case MCPOutcome::kCanceled:
    case MCPOutcome::kTransportError:
      return MCPOutcomeName(result.outcome);
    case MCPOutcome::kUnclassified:
    case MCPOutcome::kClassified:
      break;
  }
  // An upstream that failed without a JSON-RPC answer still failed the call.
  if (result.status >= 400) return Digits(result.status, buf);
  return {};
}

}  // namespace tarsel::mcp
