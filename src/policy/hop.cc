/*
 * Turns next-hop metadata into a canonical destination and a destination back into metadata.
 * Reading, FromMetadata finds the Struct under kNamespace, DestinationFromStruct checks its layout
 * strictly, and Canonical normalizes the values. Writing, DynamicMetadata normalizes again and
 * builds the nested Struct. Both directions go through CanonicalParts, so a destination built by
 * hand obeys the same rules as one read from metadata.
 */
#include "policy/hop.h"

#include "base/utf8.h"

namespace tarsel::hop {

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

bool HasSlashOrNul(std::string_view s) {
  // A plain loop: find_first_of looks each byte up in the set, several times
  // the cost for names this short.
  for (char c : s) {
    if (c == '/' || c == '\0') return true;
  }
  return false;
}

// The canonical members of `d` as views into it: trimmed, an empty
// namespace_name or partition replaced by "default".
Error CanonicalParts(const Destination& d, std::string_view parts[3]) {
  // The views point into `d` or at a string literal, so they hold only while `d` lives unchanged.
  // A destination of " pay ", "" and "eu" gives "pay", "default" and "eu".
  auto or_default = [](std::string_view v) {
    std::string_view t = base::utf8::TrimSpace(v);
    return t.empty() ? std::string_view("default") : t;
  };
  parts[0] = base::utf8::TrimSpace(d.service);
  parts[1] = or_default(d.namespace_name);
  parts[2] = or_default(d.partition);
  if (parts[0].empty()) return Error::New("destination service is empty");
  for (int i = 0; i < 3; ++i) {
    if (HasSlashOrNul(parts[i]))
      return Error::New("destination fields must not contain '/' or NUL");
  }
  return Error();
}

}  // namespace

std::string DefaultValue(std::string_view value) {
  std::string_view trimmed = base::utf8::TrimSpace(value);
  return trimmed.empty() ? std::string("default") : std::string(trimmed);
}

Result<Destination> Destination::Canonical() const {
  std::string_view parts[3];
  if (Error err = CanonicalParts(*this, parts)) return err;
  return Destination{std::string(parts[0]), std::string(parts[1]),
                     std::string(parts[2])};
}

Result<Destination> FromMetadata(
    const envoy::config::core::v3::Metadata& metadata) {
  const auto& filters = metadata.filter_metadata();
  auto it = filters.find(kNamespace);
  if (it == filters.end()) {
    return Error::New("next-hop metadata namespace " + Quote(kNamespace) +
                      " is absent");
  }
  return DestinationFromStruct(it->second);
}

Result<Destination> FromMetadata(
    const envoy::config::core::v3::Metadata* metadata) {
  if (metadata == nullptr) return Error::New("next-hop metadata is absent");
  return FromMetadata(*metadata);
}

Result<Destination> DestinationFromStruct(const Struct& next_hop) {
  // Exactly one entry here, together with finding "destination" below, rules out extra top-level
  // keys.
  if (next_hop.fields_size() != 1) {
    return Error::New("next-hop metadata must contain only destination");
  }
  auto top = next_hop.fields().find("destination");
  if (top == next_hop.fields().end() ||
      top->second.kind_case() != Value::kStructValue) {
    return Error::New("next-hop metadata destination is absent or invalid");
  }
  const auto& fields = top->second.struct_value().fields();
  // Rejecting unknown keys first makes a misspelt one such as "Namespace" an error; otherwise it
  // would silently turn into "default".
  for (const auto& [key, value] : fields) {
    if (key != "service" && key != "namespace" && key != "partition") {
      return Error::New("next-hop destination contains unknown field " + key);
    }
  }
  std::string values[3];
  const char* const keys[3] = {"service", "namespace", "partition"};
  for (int i = 0; i < 3; ++i) {
    auto it = fields.find(keys[i]);
    // An absent key leaves an empty string, which Canonical turns into "default" for the two
    // optional members. A key that is present with another kind, null included, is an error.
    if (it == fields.end()) continue;
    if (it->second.kind_case() != Value::kStringValue) {
      return Error::New(std::string("next-hop destination ") + keys[i] +
                        " must be a string");
    }
    values[i] = it->second.string_value();
  }
  // Tells a missing service from a blank one: a service of only spaces passes here and fails in
  // Canonical with "destination service is empty".
  if (fields.count("service") == 0) {
    return Error::New("next-hop destination service is absent");
  }
  return Destination{values[0], values[1], values[2]}.Canonical();
}

Error DynamicMetadata(const Destination& destination, Struct* out) {
  std::string_view parts[3];
  if (Error err = CanonicalParts(destination, parts)) return err;
  // Protobuf strings must be UTF-8; Envoy would fail to parse anything else.
  for (std::string_view s : parts) {
    // This check must stay ahead of Clear below, so that a failure leaves `out` untouched.
    if (!base::utf8::Valid(s)) {
      return Error::Wrap("build destination metadata: ",
                         Error::New("invalid UTF-8 in string: " + Quote(s)));
    }
  }
  // Built in place, so that on the caller's arena nothing is copied twice.
  out->Clear();
  // Indexing the map creates the entry, and mutable_struct_value makes its value a Struct.
  Struct* ns = (*out->mutable_fields())[kNamespace].mutable_struct_value();
  auto& dest = *(*ns->mutable_fields())["destination"]
                    .mutable_struct_value()
                    ->mutable_fields();
  const char* const keys[3] = {"service", "namespace", "partition"};
  // The size is passed because a trimmed view can end in the middle of its string, with no NUL
  // after it.
  for (int i = 0; i < 3; ++i)
    dest[keys[i]].set_string_value(parts[i].data(), parts[i].size());
  return Error();
}

Result<Struct> DynamicMetadata(const Destination& destination) {
  Struct out;
  if (Error err = DynamicMetadata(destination, &out)) return err;
  return out;
}

}  // namespace tarsel::hop
