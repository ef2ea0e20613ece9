// The record decoder on a shape with every kind of member, checked against
// the grammar check: whatever decodes must be one valid JSON value, every
// raw member must be valid JSON on its own, and decoded text is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "core/json/decoder.h"
#include "fuzz_support.h"

namespace tarsel::json {
namespace {

struct Leaf {
  std::string name;
  std::optional<bool> flag;
  std::optional<int64_t> count;
};
struct Record {
  std::string text;
  bool flag = false;
  std::optional<bool> maybe;
  int64_t count = 0;
  std::optional<int64_t> maybe_count;
  double ratio = 0;
  std::optional<double> maybe_ratio;
  std::string raw;
  Leaf leaf;
  std::optional<Leaf> maybe_leaf;
  std::vector<Leaf> leaves;
  std::vector<std::string> names;
  std::map<std::string, std::string> labels;
};

const Shape<Leaf> kLeaf{String("name", &Leaf::name), Bool("flag", &Leaf::flag),
                        Int64("count", &Leaf::count)};
// Two names that differ only in case, so that the exact-then-folded lookup
// is exercised.
const Shape<Record> kRecord{
    String("text", &Record::text),
    Bool("flag", &Record::flag),
    Bool("Flag", &Record::maybe),
    Int64("count", &Record::count),
    Int64("maybeCount", &Record::maybe_count),
    Float64("ratio", &Record::ratio),
    Float64("maybeRatio", &Record::maybe_ratio),
    Raw("raw", &Record::raw),
    Object("leaf", &Record::leaf, kLeaf),
    Object("maybeLeaf", &Record::maybe_leaf, kLeaf),
    ObjectArray("leaves", &Record::leaves, kLeaf),
    StringArray("names", &Record::names),
    StringMap("labels", &Record::labels),
};

}  // namespace
}  // namespace tarsel::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(text);

  json::Record r;
  if (!json::Decode(text, json::kRecord, r)) {
    FUZZ_CHECK(valid);
    FUZZ_CHECK(base::utf8::Valid(r.text));
    FUZZ_CHECK(base::utf8::Valid(r.leaf.name));
    for (const auto& n : r.names) FUZZ_CHECK(base::utf8::Valid(n));
    for (const auto& [k, v] : r.labels) {
      FUZZ_CHECK(base::utf8::Valid(k));
      FUZZ_CHECK(base::utf8::Valid(v));
    }
    if (!r.raw.empty()) FUZZ_CHECK(json::Valid(r.raw));
  }

  std::vector<std::string> keys;
  if (!json::DecodeObjectKeys(text, keys)) {
    FUZZ_CHECK(valid);
    FUZZ_CHECK(std::is_sorted(keys.begin(), keys.end()));
    FUZZ_CHECK(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
    for (const auto& k : keys) FUZZ_CHECK(base::utf8::Valid(k));
  } else {
    FUZZ_CHECK(keys.empty());
  }
  return 0;
}
