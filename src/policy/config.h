// The interceptor's five header and metadata names.
#pragma once

#include <string>

namespace tarsel::mcp {

struct Config {
  // Header carrying the MCP method.
  std::string method_header;
  // Header carrying the invoked MCP tool.
  std::string tool_header;
  // Human-in-the-loop approval header.
  std::string hitl_header;
  // Separator between a server prefix and the tool name.
  std::string tool_separator;
  // gRPC metadata key carrying the expected-headers policy.
  std::string expected_headers_metadata;

  // A copy in which every empty field takes its DefaultConfig value.
  Config WithDefaults() const;
};

Config DefaultConfig();

}  // namespace tarsel::mcp
