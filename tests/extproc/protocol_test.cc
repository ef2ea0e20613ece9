// The route protocol's names: the texts the metrics, spans and logs carry,
// and the reading of the selector's texts, which compares exactly.
#include "extproc/protocol.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace tarsel::mcp {
namespace {

TEST(ProtocolNames, NamesAndReadingAgree) {
  const std::pair<Protocol, std::string_view> protocols[] = {
      {Protocol::kMCP, "mcp"},
      {Protocol::kA2A, "a2a"},
      {Protocol::kREST, "rest"},
      {Protocol::kUnknown, "unknown"}};
  for (const auto& [value, name] : protocols) {
    EXPECT_EQ(ProtocolName(value), name);
    EXPECT_EQ(ProtocolFromName(name), value) << name;
  }
  for (std::string_view odd : {"", "MCP", "Rest", "grpc", "mcp "})
    EXPECT_EQ(ProtocolFromName(odd), Protocol::kUnknown) << odd;

  const std::pair<A2AVersion, std::string_view> versions[] = {
      {A2AVersion::kNone, ""},
      {A2AVersion::k02, "0.2"},
      {A2AVersion::k10, "1.0"}};
  for (const auto& [value, name] : versions) {
    EXPECT_EQ(A2AVersionName(value), name);
    EXPECT_EQ(A2AVersionFromName(name), value) << name;
  }
  for (std::string_view odd : {"0.3", "1", "1.0.0", " 0.2"})
    EXPECT_EQ(A2AVersionFromName(odd), A2AVersion::kNone) << odd;
}

}  // namespace
}  // namespace tarsel::mcp
