// Which protocol a route carries, read from the route's metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::mcp {

// The protocol a route carries.
enum class Protocol : uint8_t { kMCP, kA2A, kREST, kUnknown };
inline constexpr size_t kProtocolCount = 4;

// The A2A version of an "a2a" route; kNone on every other protocol.
enum class A2AVersion : uint8_t { kNone, k02, k10 };

// "mcp", "a2a", "rest", "unknown".
std::string_view ProtocolName(Protocol protocol);
// "0.2", "1.0", and the empty text for kNone.
std::string_view A2AVersionName(A2AVersion version);
// The protocol named exactly "mcp", "a2a" or "rest"; any other text
// ("MCP", "Rest", the empty text) is kUnknown.
Protocol ProtocolFromName(std::string_view name);
// "0.2" or "1.0" exactly, else kNone.
A2AVersion A2AVersionFromName(std::string_view name);

struct RouteProtocol {
  Protocol protocol = Protocol::kMCP;
  A2AVersion version = A2AVersion::kNone;  // k02 or k10 on kA2A only

  bool operator==(const RouteProtocol&) const = default;
};

// Reads the observation selector ("tarsel.ai.observation" in the route's
// filter metadata) from the request attributes, either keyed directly by
// "xds.route_metadata" or the way a stock proxy sends it: inside the entry
// named after the ext_proc filter, as a Struct or as the protobuf text form
// of the route's Metadata. No selector means "mcp".
RouteProtocol SelectedProtocol(
    const envoy::service::ext_proc::v3::ProcessingRequest& req);

}  // namespace tarsel::mcp
