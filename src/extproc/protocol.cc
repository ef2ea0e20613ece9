#include "extproc/protocol.h"

#include <absl/container/flat_hash_map.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <array>

#include "base/mutex.h"
#include "tarsel/extproc/route_metadata.pb.h"

namespace tarsel::mcp {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

constexpr char kRouteMetadata[] = "xds.route_metadata";
constexpr char kFilterAttributes[] = "envoy.filters.http.ext_proc";
constexpr char kSelector[] = "tarsel.ai.observation";

// The name tables, in the order of their enums.
constexpr std::array<std::string_view, kProtocolCount> kProtocolNames{
    "mcp", "a2a", "rest", "unknown"};
static_assert(static_cast<size_t>(Protocol::kUnknown) + 1 ==
              kProtocolNames.size());
constexpr std::array<std::string_view, 3> kA2AVersionNames{"", "0.2", "1.0"};
static_assert(static_cast<size_t>(A2AVersion::k10) + 1 ==
              kA2AVersionNames.size());

RouteProtocol Decide(const Value* selector) {
  if (selector == nullptr) return {Protocol::kMCP, A2AVersion::kNone};
  std::string_view protocol, version;
  if (selector->kind_case() == Value::kStructValue) {
    const auto& f = selector->struct_value().fields();
    if (auto it = f.find("protocol");
        it != f.end() && it->second.kind_case() == Value::kStringValue)
      protocol = it->second.string_value();
    if (auto it = f.find("version");
        it != f.end() && it->second.kind_case() == Value::kStringValue)
      version = it->second.string_value();
  }
  switch (Protocol p = ProtocolFromName(protocol)) {
    case Protocol::kMCP:
    case Protocol::kREST:
      return {p, A2AVersion::kNone};
    case Protocol::kA2A:
      if (A2AVersion v = A2AVersionFromName(version); v != A2AVersion::kNone)
        return {p, v};
      break;
    case Protocol::kUnknown:
      break;
  }
  return {Protocol::kUnknown, A2AVersion::kNone};
}

// The selector inside route metadata given in Struct form.
const Value* FromStruct(const Struct& route) {
  auto fm = route.fields().find("filter_metadata");
  if (fm == route.fields().end() ||
      fm->second.kind_case() != Value::kStructValue)
    return nullptr;
  const auto& entries = fm->second.struct_value().fields();
  auto sel = entries.find(kSelector);
  return sel == entries.end() ? nullptr : &sel->second;
}

// Parses the protobuf text form of the route's Metadata into a message that
// holds only filter_metadata: entries of typed_filter_metadata are skipped
// rather than parsed, since their Any types are not known here and must not
// make the selector unreadable.
bool ParseMetadataText(const std::string& text,
                       tarsel::extproc::RouteMetadata* md) {
  // Skipped fields are reported as warnings; without a collector the
  // library would write one to stderr for every stream.
  class Quiet final : public google::protobuf::io::ErrorCollector {
   public:
    void AddError(int, int, const std::string&) override {}
    void AddWarning(int, int, const std::string&) override {}
  };
  Quiet quiet;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&quiet);
  parser.AllowUnknownField(true);
  parser.AllowUnknownExtension(true);
  return parser.ParseFromString(text, md);
}

// The selection made from each text form seen. A proxy sends the same text
// on every stream of a route, and parsing it costs more than the rest of a
// stream's work; routes are few, so the cache is emptied when it fills.
class SelectionCache {
 public:
  RouteProtocol Get(const std::string& text) {
    if (text.size() > kMaxTextBytes) return Parse(text);
    {
      base::MutexLock lock(&mu_);
      if (auto it = map_.find(text); it != map_.end()) return it->second;
    }
    RouteProtocol p = Parse(text);
    base::MutexLock lock(&mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(text, p);
    return p;
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTextBytes = 16 << 10;

  static RouteProtocol Parse(const std::string& text) {
    tarsel::extproc::RouteMetadata md;
    if (!ParseMetadataText(text, &md)) return Decide(nullptr);
    auto sel = md.filter_metadata().find(kSelector);
    if (sel == md.filter_metadata().end()) return Decide(nullptr);
    Value v;
    *v.mutable_struct_value() = sel->second;
    return Decide(&v);
  }

  base::Mutex mu_;
  absl::flat_hash_map<std::string, RouteProtocol> map_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::string_view ProtocolName(Protocol protocol) {
  return kProtocolNames[static_cast<size_t>(protocol)];
}

std::string_view A2AVersionName(A2AVersion version) {
  return kA2AVersionNames[static_cast<size_t>(version)];
}

Protocol ProtocolFromName(std::string_view name) {
  if (name == "mcp") return Protocol::kMCP;
  if (name == "a2a") return Protocol::kA2A;
  if (name == "rest") return Protocol::kREST;
  return Protocol::kUnknown;
}

A2AVersion A2AVersionFromName(std::string_view name) {
  if (name == "0.2") return A2AVersion::k02;
  if (name == "1.0") return A2AVersion::k10;
  return A2AVersion::kNone;
}

RouteProtocol SelectedProtocol(
    const envoy::service::ext_proc::v3::ProcessingRequest& req) {
  const auto& attrs = req.attributes();
  if (auto it = attrs.find(kRouteMetadata); it != attrs.end())
    return Decide(FromStruct(it->second));

  auto filter = attrs.find(kFilterAttributes);
  if (filter == attrs.end()) return Decide(nullptr);
  const auto& fields = filter->second.fields();
  auto route = fields.find(kRouteMetadata);
  if (route == fields.end()) return Decide(nullptr);
  switch (route->second.kind_case()) {
    case Value::kStructValue:
      return Decide(FromStruct(route->second.struct_value()));
    case Value::kStringValue: {
      static SelectionCache* cache = new SelectionCache();
      return cache->Get(route->second.string_value());
    }
    default:
      return Decide(nullptr);
  }
}

}  // namespace tarsel::mcp
