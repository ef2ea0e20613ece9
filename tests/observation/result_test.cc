#include "observation/result.h"

#include <gtest/gtest.h>

namespace tarsel::mcp {
namespace {

TEST(Vocabulary, NormalisersKeepOnlyTheClosedSets) {
  MCPResult fresh;
  EXPECT_EQ(fresh.Outcome, "unclassified");
  EXPECT_EQ(fresh.RequestState, "unavailable");
  EXPECT_EQ(fresh.ResponseState, "unavailable");

  for (std::string_view o :
       {"unclassified", "classified", "denied", "canceled", "transport_error"})
    EXPECT_EQ(mcpOutcome(o), o);
  for (std::string_view o : {"", "Denied", "cancelled", "classified "})
    EXPECT_EQ(mcpOutcome(o), "unclassified") << o;
  for (std::string_view s : {"unavailable", "incomplete", "limit_exceeded",
                             "unsupported", "observed"})
    EXPECT_EQ(observationState(s), s);
  for (std::string_view s : {"", "invalid_json", "Observed"})
    EXPECT_EQ(observationState(s), "unavailable") << s;
  for (std::string_view p : {"mcp", "a2a", "rest"})
    EXPECT_EQ(protocolName(p), p);
  for (std::string_view p : {"", "unknown", "MCP", "Rest", "grpc"})
    EXPECT_EQ(protocolName(p), "unknown") << p;
}

TEST(Vocabulary, MethodCategories) {
  struct Case {
    std::string_view protocol, method, category;
  } cases[] = {
      {"mcp", "tools/call", "tools/call"},
      {"mcp", "ping", "ping"},
      {"mcp", "notifications/cancelled", "notifications/cancelled"},
      {"mcp", "resources/read", "other"},
      {"mcp", "notifications/progress", "other"},
      {"mcp", "GET", "other"},
      {"rest", "PATCH", "PATCH"},
      {"rest", "get", "other"},
      {"rest", "tools/call", "other"},
      {"a2a", "SendStreamingMessage", "SendStreamingMessage"},
      {"a2a", "message/send", "message/send"},
      {"a2a", "tasks/resubscribe", "other"},
      {"unknown", "GET", "other"},
      {"", "tools/call", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocolMethod(c.protocol, c.method), c.category)
        << c.protocol << " " << c.method;
  }
  EXPECT_EQ(mcpMethod("tools/list"), "tools/list");
  EXPECT_EQ(mcpMethod("tools/List"), "other");
}

}  // namespace
}  // namespace tarsel::mcp
