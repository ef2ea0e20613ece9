/*
 * Sets one attribute by linear scan: a known key keeps its place, a new one goes last.
 */
#include "telemetry/attributes.h"

namespace telemetry {

void SetAttribute(Attributes& attrs, std::string_view key,
                  AttributeValue value) {
  for (KeyValue& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(value)});
}

}  // namespace telemetry
