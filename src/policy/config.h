// The interceptor's five header and metadata names.
#pragma once

#include <string>

namespace tarsel::mcp {

struct Config {
  // Header carrying the MCP method.
  std::string MethodHeader;
  // Header carrying the invoked MCP tool.
  std::string ToolHeader;
  // Human-in-the-loop approval header.
  std::string HITLHeader;
  // Separator between a server prefix and the tool name.
  std::string ToolSeparator;
  // gRPC metadata key carrying the expected-headers policy.
  std::string ExpectedHeadersMetadata;

  // A copy in which every empty field takes its DefaultConfig value.
  Config withDefaults() const;
};

Config DefaultConfig();

}  // namespace tarsel::mcp
