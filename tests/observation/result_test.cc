/*
 * Pins the fixed texts for outcomes, observation states and method categories. The enum tables go
 * through each listed value and compare its name, and the category table feeds method names of
 * several protocols through ProtocolMethod. Changing one of these texts changes what labels and
 * attributes carry, so such a change should fail here first.
 */
#include "observation/result.h"

#include <gtest/gtest.h>

#include <utility>

namespace tarsel::mcp {
namespace {

TEST(Vocabulary, StartValuesAndNames) {
  // A result nobody has filled in must not look like a success: it starts unclassified with both
  // bodies unavailable.
  MCPResult fresh;
  EXPECT_EQ(MCPOutcomeName(fresh.outcome), "unclassified");
  EXPECT_EQ(ObservationStateName(fresh.request_state), "unavailable");
  EXPECT_EQ(ObservationStateName(fresh.response_state), "unavailable");

  // The texts every label and attribute carries, one per value.
  using enum MCPOutcome;
  using enum ObservationState;
  const std::pair<MCPOutcome, std::string_view> outcomes[] = {
      {kUnclassified, "unclassified"},
      {kClassified, "classified"},
      {kDenied, "denied"},
      {kCanceled, "canceled"},
      {kTransportError, "transport_error"}};
  for (const auto& [value, name] : outcomes)
    EXPECT_EQ(MCPOutcomeName(value), name);
  const std::pair<ObservationState, std::string_view> states[] = {
      {kUnavailable, "unavailable"},
      {kIncomplete, "incomplete"},
      {kLimitExceeded, "limit_exceeded"},
      {kUnsupported, "unsupported"},
      {kObserved, "observed"}};
  for (const auto& [value, name] : states)
    EXPECT_EQ(ObservationStateName(value), name);
}

// Each protocol has its own closed, case-sensitive list, and whatever is not on it becomes
// "other". That keeps the method_category label to a bounded set of values. A name known to one
// protocol does not count for another: "GET" is "other" for MCP, as "tools/call" is for REST.
TEST(Vocabulary, MethodCategories) {
  struct Case {
    Protocol protocol;
    std::string_view method, category;
  } cases[] = {
      {Protocol::kMCP, "tools/call", "tools/call"},
      {Protocol::kMCP, "ping", "ping"},
      {Protocol::kMCP, "notifications/cancelled", "notifications/cancelled"},
      {Protocol::kMCP, "resources/read", "other"},
      {Protocol::kMCP, "notifications/progress", "other"},
      {Protocol::kMCP, "GET", "other"},
      {Protocol::kREST, "PATCH", "PATCH"},
      {Protocol::kREST, "get", "other"},
      {Protocol::kREST, "tools/call", "other"},
      {Protocol::kA2A, "SendStreamingMessage", "SendStreamingMessage"},
      {Protocol::kA2A, "message/send", "message/send"},
      {Protocol::kA2A, "tasks/resubscribe", "other"},
      {Protocol::kUnknown, "GET", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProtocolMethod(c.protocol, c.method), c.category)
        << ProtocolName(c.protocol) << " " << c.method;
  }
  EXPECT_EQ(MCPMethod("tools/list"), "tools/list");
  EXPECT_EQ(MCPMethod("tools/List"), "other");
}

}  // namespace
}  // namespace tarsel::mcp
