// The entity that produces telemetry, described by attributes and shared by
// all spans and metrics of a provider.
#pragma once

#include <optional>
#include <string_view>

#include "telemetry/attributes.h"

namespace telemetry {

class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attributes);

  // The layer's own default: "service.name" = "unknown_service", the SDK
  // identity ("telemetry.sdk.name", ".language", ".version"), then
  // OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME from the environment.
  static Resource Default();

  // A resource with this one's attributes overridden by `updating`'s.
  Resource Merge(const Resource& updating) const;

  const Attributes& attributes() const { return attributes_; }
  // The value of `key` when it holds a text.
  std::optional<std::string_view> GetString(std::string_view key) const;

 private:
  Attributes attributes_;
};

}  // namespace telemetry
