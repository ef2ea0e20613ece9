/*
 * Keeps the attributes that describe what produces the telemetry. Construction, Default and Merge
 * all write through SetAttribute, in an order where the later source is applied over the earlier:
 * environment after defaults, `updating` after this resource.
 */
#include "telemetry/resource.h"

#include "telemetry/env.h"

namespace telemetry {

Resource::Resource(Attributes attributes) {
  for (KeyValue& kv : attributes) {
    SetAttribute(attributes_, kv.key, std::move(kv.value));
  }
}

Resource Resource::Default() {
  Attributes attrs = {
      {"service.name", std::string("unknown_service")},
      {"telemetry.sdk.language", std::string("cpp")},
      {"telemetry.sdk.name", std::string(kSdkName)},
      {"telemetry.sdk.version", std::string(kSdkVersion)},
  };
  for (KeyValue& kv : ResourceAttributesFromEnv()) {
    SetAttribute(attrs, kv.key, std::move(kv.value));
  }
  return Resource(std::move(attrs));
}

Resource Resource::Merge(const Resource& updating) const {
  Resource out = *this;
  for (const KeyValue& kv : updating.attributes_) {
    SetAttribute(out.attributes_, kv.key, kv.value);
  }
  return out;
}

// The view points into this resource and must not outlive it. A value that is not a string gives
// nullopt, like a missing key.
std::optional<std::string_view> Resource::GetString(
    std::string_view key) const {
  for (const KeyValue& kv : attributes_) {
    if (kv.key == key) {
      if (const auto* s = std::get_if<std::string>(&kv.value)) return *s;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace telemetry
