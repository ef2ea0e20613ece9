// Tests on the request headers a client sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envoy/config/core/v3/base.pb.h"

namespace tarsel::mcp {

// Lower-cased names of every header starting with "x-mcp-", in request order
// (duplicates kept). Empty for an absent map.
std::vector<std::string> MCPHeadersToRemove(
    const envoy::config::core::v3::HeaderMap* headers);

// Whether a header named `name` (any case) is present with a non-empty
// value or raw value.
bool HeaderValuePresent(const envoy::config::core::v3::HeaderMap* headers,
                        std::string_view name);

// ASCII lower-case copy.
std::string Lower(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tarsel::mcp
