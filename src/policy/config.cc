#include "policy/config.h"

namespace tarsel::mcp {

Config DefaultConfig() {
  return Config{"x-mcp-method", "x-mcp-tool", "x-mcp-hitl", "__",
                "x-tarsel-mcp-expected-headers"};
}

Config Config::withDefaults() const {
  Config d = DefaultConfig();
  Config out = *this;
  if (out.MethodHeader.empty()) out.MethodHeader = d.MethodHeader;
  if (out.ToolHeader.empty()) out.ToolHeader = d.ToolHeader;
  if (out.HITLHeader.empty()) out.HITLHeader = d.HITLHeader;
  if (out.ToolSeparator.empty()) out.ToolSeparator = d.ToolSeparator;
  if (out.ExpectedHeadersMetadata.empty())
    out.ExpectedHeadersMetadata = d.ExpectedHeadersMetadata;
  return out;
}

}  // namespace tarsel::mcp
