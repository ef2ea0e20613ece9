// Attribute values: owned ones for spans and resources, borrowed ones for the
// metric recording path, which must not allocate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telemetry {

// One attribute value: text, boolean, signed 64-bit integer or list of texts.
using AttributeValue =
    std::variant<std::string, bool, int64_t, std::vector<std::string>>;

struct KeyValue {
  std::string key{};
  AttributeValue value{};
};

// Ordered list of attributes. Where a key repeats, the last value wins.
using Attributes = std::vector<KeyValue>;

// Sets `key` to `value` in `attrs`, replacing an earlier value of that key.
void SetAttribute(Attributes& attrs, std::string_view key,
                  AttributeValue value);

// Borrowed metric attribute value: text, boolean or integer. Texts are
// copied only when the attribute set is seen for the first time.
class LabelValue {
 public:
  using Variant = std::variant<std::string_view, bool, int64_t>;
  LabelValue(std::string_view v) : v_(v) {}
  LabelValue(const char* v) : v_(std::string_view(v)) {}
  LabelValue(const std::string& v) : v_(std::string_view(v)) {}
  LabelValue(bool v) : v_(v) {}
  LabelValue(int64_t v) : v_(v) {}
  LabelValue(int v) : v_(int64_t{v}) {}
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// One borrowed attribute: of a metric series, or set on a span.
struct Label {
  std::string_view key{};
  LabelValue value;
};

// Owned metric attribute value, as kept in an attribute set.
using OwnedLabelValue = std::variant<std::string, bool, int64_t>;

// The attribute set of one metric series: sorted by key, keys unique.
using LabelSet = std::vector<std::pair<std::string, OwnedLabelValue>>;

}  // namespace telemetry
