// The next-hop destination of an MCP tool call: the service (within a
// namespace and a partition) that the call is bound for. It is read from the
// trusted metadata Envoy forwards and handed back to Envoy as dynamic
// metadata, both under one metadata namespace, so that the filters after us
// find the canonical destination where the trusted one came from.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "envoy/config/core/v3/base.pb.h"
#include "google/protobuf/struct.pb.h"

namespace tarsel::hop {

// The metadata namespace read in filter_metadata and written as the top-level
// key of the dynamic metadata.
inline constexpr std::string_view kNamespace = "tarsel.oauth.next_hop";

struct Destination {
  std::string service;
  std::string namespace_name;
  std::string partition;

  // Every member without surrounding (Unicode) white space, an empty
  // namespace_name or partition replaced by "default". Fails when service is
  // empty or a member holds '/' or NUL, since those would let one
  // destination name reach into another's scope.
  [[nodiscard]] Result<Destination> Canonical() const;

  bool operator==(const Destination&) const = default;
};

// `value` without surrounding white space, or "default" when that is empty.
std::string DefaultValue(std::string_view value);

// The canonical destination held by the trusted next-hop metadata: the
// Struct under kNamespace in filter_metadata, laid out as
//   {"destination": {"service": s, "namespace": n, "partition": p}}
// with "destination" the only top-level key, "service" required, the other
// two optional, every value a string and no other key.
[[nodiscard]] Result<Destination> FromMetadata(
    const envoy::config::core::v3::Metadata& metadata);
// As above; a null `metadata` fails with "next-hop metadata is absent".
[[nodiscard]] Result<Destination> FromMetadata(
    const envoy::config::core::v3::Metadata* metadata);

// The destination held by the Struct found under kNamespace (layout above).
[[nodiscard]] Result<Destination> DestinationFromStruct(
    const google::protobuf::Struct& next_hop);

// The dynamic metadata naming the canonical form of `destination`:
//   {kNamespace: {"destination": {"service", "namespace", "partition"}}}
// with all three keys present.
[[nodiscard]] Result<google::protobuf::Struct> DynamicMetadata(
    const Destination& destination);
// As above, written into `out` (on whatever arena it lives), which is left
// untouched on error.
[[nodiscard]] Error DynamicMetadata(const Destination& destination,
                                    google::protobuf::Struct* out);

}  // namespace tarsel::hop
