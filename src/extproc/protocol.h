// Which protocol a route carries, read from the route's metadata.
#pragma once

#include <string>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::mcp {

struct RouteProtocol {
  std::string protocol;  // "mcp", "rest", "a2a" or "unknown"
  std::string version;   // "0.2" or "1.0" for a2a, else empty
};

// Reads the observation selector ("tarsel.ai.observation" in the route's
// filter metadata) from the request attributes, either keyed directly by
// "xds.route_metadata" or the way a stock proxy sends it: inside the entry
// named after the ext_proc filter, as a Struct or as the protobuf text form
// of the route's Metadata. No selector means "mcp".
RouteProtocol selectedProtocol(
    const envoy::service::ext_proc::v3::ProcessingRequest& req);

}  // namespace tarsel::mcp
