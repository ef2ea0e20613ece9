/*
 * Supplies the default names and fills the gaps in a partly set Config; a name set explicitly to
 * the empty string counts as unset.
 */
#include "policy/config.h"

namespace tarsel::mcp {

Config DefaultConfig() {
  // The values fill the members by position, so their order must follow Config's declaration.
  return Config{"x-mcp-method", "x-mcp-tool", "x-mcp-hitl", "__",
                "x-tarsel-mcp-expected-headers"};
}

Config Config::WithDefaults() const {
  Config d = DefaultConfig();
  Config out = *this;
  if (out.method_header.empty()) out.method_header = d.method_header;
  if (out.tool_header.empty()) out.tool_header = d.tool_header;
  if (out.hitl_header.empty()) out.hitl_header = d.hitl_header;
  if (out.tool_separator.empty()) out.tool_separator = d.tool_separator;
  if (out.expected_headers_metadata.empty())
    out.expected_headers_metadata = d.expected_headers_metadata;
  return out;
}

}  // namespace tarsel::mcp
