/*
 * Converts a next-hop destination between its three strings and the nested protobuf Struct kept in
 * Envoy metadata. Reading goes from the metadata entry through a strict shape check, and writing
 * builds the same shape. Both directions pass through Canonical, so they share one set of
 * trimming, default and character rules. Failures come back as an Error inside the Result.
 */
#include "core/hop/hop.h"

#include "core/utf8.h"

namespace tarsel::hop {

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
// would end before it and only '/' would be found.
bool HasSlashOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

Value StringValue(const std::string& s) {
  Value v;
  v.set_string_value(s);
  return v;
}

}  // namespace

std::string defaultValue(std::string_view value) {
  std::string_view trimmed = utf8::TrimSpace(value);
  return trimmed.empty() ? std::string("default") : std::string(trimmed);
}

// Trims and fills defaults before checking, so " api ", "" and "eu" give api, default and eu. Only
// the service has no default: blank is an error.
Result<Destination> Destination::Canonical() const {
  Destination out{std::string(utf8::TrimSpace(Service)),
                  defaultValue(Namespace), defaultValue(Partition)};
  if (out.Service.empty()) return Error::New("destination service is empty");
  if (HasSlashOrNul(out.Service) || HasSlashOrNul(out.Namespace) ||
      HasSlashOrNul(out.Partition)) {
    return Error::New("destination fields must not contain '/' or NUL");
  }
  return out;
}

Result<Destination> FromMetadata(
    const envoy::config::core::v3::Metadata& metadata) {
  const auto& filters = metadata.filter_metadata();
  auto it = filters.find(std::string(kNamespace));
  if (it == filters.end()) {
    return Error::New("next-hop metadata namespace " + Quote(kNamespace) +
                      " is absent");
  }
  return destinationFromStruct(it->second);
}

Result<Destination> FromMetadata(
    const envoy::config::core::v3::Metadata* metadata) {
  if (metadata == nullptr) return Error::New("next-hop metadata is absent");
  return FromMetadata(*metadata);
}

Result<Destination> destinationFromStruct(const Struct& next_hop) {
  // With exactly one field allowed, finding "destination" below also proves that it has no
  // siblings.
  if (next_hop.fields_size() != 1) {
    return Error::New("next-hop metadata must contain only destination");
  }
  auto top = next_hop.fields().find("destination");
  if (top == next_hop.fields().end() ||
      top->second.kind_case() != Value::kStructValue) {
    return Error::New("next-hop metadata destination is absent or invalid");
  }
  const auto& fields = top->second.struct_value().fields();
  for (const auto& [key, value] : fields) {
    if (key != "service" && key != "namespace" && key != "partition") {
      return Error::New("next-hop destination contains unknown field " + key);
    }
  }
  // Same order as the members of Destination, which is filled by position below. A missing
  // namespace or partition stays empty here and becomes "default" in Canonical.
  std::string values[3];
  const char* const keys[3] = {"service", "namespace", "partition"};
  for (int i = 0; i < 3; ++i) {
    auto it = fields.find(keys[i]);
    if (it == fields.end()) continue;
    if (it->second.kind_case() != Value::kStringValue) {
      return Error::New(std::string("next-hop destination ") + keys[i] +
                        " must be a string");
    }
    values[i] = it->second.string_value();
  }
  // Tells a missing service from a blank one, which Canonical reports with its own message.
  if (fields.count("service") == 0) {
    return Error::New("next-hop destination service is absent");
  }
  return Destination{values[0], values[1], values[2]}.Canonical();
}

Result<Struct> DynamicMetadata(const Destination& destination) {
  Result<Destination> canonical = destination.Canonical();
  if (!canonical.ok()) return canonical.error();
  // Protobuf strings must be UTF-8; Envoy would fail to parse anything else.
  for (const std::string* s :
       {&canonical->Service, &canonical->Namespace, &canonical->Partition}) {
    if (!utf8::Valid(*s)) {
      return Error::Wrap("build destination metadata: ",
                         Error::New("invalid UTF-8 in string: " + Quote(*s)));
    }
  }
  Struct dest;
  auto& fields = *dest.mutable_fields();
  fields["service"] = StringValue(canonical->Service);
  fields["namespace"] = StringValue(canonical->Namespace);
  fields["partition"] = StringValue(canonical->Partition);

  // Nests as kNamespace, then "destination", then the three strings, which is the shape
  // FromMetadata looks up. `fields` refers into `dest`, so it must not be used after this move.
  Struct ns;
  *(*ns.mutable_fields())["destination"].mutable_struct_value() =
      std::move(dest);
  Struct out;
  *(*out.mutable_fields())[std::string(kNamespace)].mutable_struct_value() =
      std::move(ns);
  return out;
}

}  // namespace tarsel::hop
