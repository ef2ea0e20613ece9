// The OpenTelemetry-to-Prometheus bridge and its naming rules.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "telemetry/error_handler.h"
#include "telemetry/prometheus.h"
#include "text.h"

namespace telemetry::prometheus {
namespace {

bool NameChar(char c) { return internal::IsAlnum(c) || c == '_'; }

// An unknown unit is returned as given, as a view of the caller's text, so the result must not
// outlive the argument.
std::string_view UnitWord(std::string_view unit) {
  static const auto* const kUnits =
      new std::map<std::string_view, std::string_view>{
          {"d", "days"},         {"h", "hours"},         {"min", "minutes"},
          {"s", "seconds"},      {"ms", "milliseconds"}, {"us", "microseconds"},
          {"ns", "nanoseconds"}, {"By", "bytes"},        {"KiBy", "kibibytes"},
          {"MiBy", "mebibytes"}, {"GiBy", "gibibytes"},  {"TiBy", "tibibytes"},
          {"KBy", "kilobytes"},  {"MBy", "megabytes"},   {"GBy", "gigabytes"},
          {"TBy", "terabytes"},  {"m", "meters"},        {"V", "volts"},
          {"A", "amperes"},      {"J", "joules"},        {"W", "watts"},
          {"g", "grams"},        {"Cel", "celsius"},     {"Hz", "hertz"},
          {"%", "percent"},
      };
  auto it = kUnits->find(unit);
  return it == kUnits->end() ? unit : it->second;
}

// For the part after the slash, where "m" means minute; before the slash UnitWord reads it as
// meters.
std::string_view PerUnitWord(std::string_view unit) {
  static const auto* const kPer =
      new std::map<std::string_view, std::string_view>{
          {"s", "second"}, {"m", "minute"}, {"h", "hour"}, {"d", "day"},
          {"w", "week"},   {"mo", "month"}, {"y", "year"},
      };
  auto it = kPer->find(unit);
  return it == kPer->end() ? unit : it->second;
}

// Replaces characters outside [a-zA-Z0-9_] by "_" and collapses runs of "_".
std::string Sanitize(std::string_view s) {
  std::string out;
  for (char c : s) {
    const char x = NameChar(c) ? c : '_';
    // Runs shrink to one underscore, so "http..server-duration" becomes "http_server_duration". A
    // leading underscore stays.
    if (x == '_' && !out.empty() && out.back() == '_') continue;
    out += x;
  }
  return out;
}

// Annotations in braces ("{token}") carry no unit.
std::string StripBraces(std::string_view unit) {
  std::string out;
  int depth = 0;
  for (char c : unit) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Gives the suffix without its leading underscore: "By/s" yields "bytes_per_second", "{request}/s"
// yields "per_second". An empty result means no suffix.
std::string UnitSuffix(std::string_view raw_unit, InstrumentKind kind) {
  const std::string unit = StripBraces(raw_unit);
  if (unit.empty()) return "";
  if (unit == "1") {
    // The dimensionless unit gets a word for up-down counters alone, which Collect exposes as
    // gauges.
    return kind == InstrumentKind::kUpDownCounter ? "ratio" : "";
  }
  std::pair<std::string_view, std::string_view> parts =
      internal::Cut(unit, '/');
  // UnitWord may return a view into the local `unit`; Sanitize copies it into a string that can be
  // returned.
  std::string out = Sanitize(UnitWord(parts.first));
  if (!parts.second.empty()) {
    const std::string per = Sanitize(PerUnitWord(parts.second));
    out = out.empty() ? internal::Cat("per_", per)
                      : internal::Cat(out, "_per_", per);
  }
  return std::string(internal::Trim(out));
}

// The cases follow the order of the variant's alternatives, so a change of that order must be made
// here too.
std::string ValueText(const OwnedLabelValue& v) {
  switch (v.index()) {
    case 0:
      return std::get<0>(v);
    case 1:
      return std::get<1>(v) ? "true" : "false";
    default:
      return std::to_string(std::get<2>(v));
  }
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ValueText(const AttributeValue& v) {
  switch (v.index()) {
    case 0:
      return std::get<0>(v);
    case 1:
      return std::get<1>(v) ? "true" : "false";
    case 2:
      return std::to_string(std::get<2>(v));
    // Lists become a JSON array of strings, such as ["a","b"]; quoting the items keeps a comma
    // inside one apart from the separators.
    default: {
      std::vector<std::string> items;
      for (const std::string& s : std::get<3>(v))
        items.push_back(JsonString(s));
      return internal::Cat("[", internal::Join(items, ","), "]");
    }
  }
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Adds a label; keys that sanitise to the same name share one label whose
// values are joined with ";" in key order.
void AddLabel(Labels& labels, std::string_view key, std::string value) {
  const std::string name = LabelName(key);
  if (name.empty()) return;
  for (auto& [k, v] : labels) {
    if (k == name) {
      // The joining order is the order of the calls, so it is key order just when the caller
      // iterates by key.
      v += internal::Cat(";", value);
      return;
    }
  }
  labels.emplace_back(name, std::move(value));
}

std::string BoundText(double b) { return internal::FormatDouble(b); }

// An exemplar without a span (the always_on filter outside any span) would
// be an empty "# {}" that links to nothing: none is given then.
std::optional<SampleExemplar> ToSample(const Exemplar& e, double value) {
  if (!e.HasSpan()) return std::nullopt;
  SampleExemplar out;
  out.labels = {{"trace_id", internal::Hex(e.trace_id)},
                {"span_id", internal::Hex(e.span_id)}};
  out.value = value;
  out.time_unix_nano = e.time_unix_nano;
  return out;
}

}  // namespace

// Builds the family name in a fixed order: sanitise, guard a leading digit, strip "_total", append
// the unit. "http.server.duration" in "ms" becomes "http_server_duration_milliseconds".
std::string MetricName(std::string_view otel_name, std::string_view unit,
                       InstrumentKind kind) {
  std::string name = Sanitize(otel_name);
  if (!name.empty() && internal::IsDigit(name[0])) name = "_" + name;
  if (kind == InstrumentKind::kCounter) {
    // "_total" is added by the renderer; keep it out of the base name.
    if (internal::EndsWith(name, "_total")) name.resize(name.size() - 6);
  }
  const std::string suffix = UnitSuffix(unit, kind);
  if (!suffix.empty() && !internal::EndsWith(name, "_" + suffix) &&
      name != suffix) {
    name += internal::Cat("_", suffix);
  }
  return name;
}

// Unlike metric names, runs of underscores are kept: "a..b" becomes "a__b". "1st" becomes
// "key_1st", as a label name may not start with a digit.
std::string LabelName(std::string_view key) {
  std::string out;
  for (char c : key) out += NameChar(c) ? c : '_';
  if (!out.empty() && internal::IsDigit(out[0])) out = "key_" + out;
  return out;
}

void PrometheusReader::Attach(std::shared_ptr<MetricProducer> producer) {
  base::MutexLock lock(&mu_);
  producer_ = std::move(producer);
}

// The deadline goes unused because there is nothing to flush: metrics are pulled. Later Collect
// calls add nothing, while one already running finishes with its own reference to the producer.
absl::Status PrometheusReader::Shutdown(Deadline) {
  base::MutexLock lock(&mu_);
  producer_ = nullptr;
  return absl::OkStatus();
}

void PrometheusReader::Collect(std::vector<MetricFamily>& out) {
  std::shared_ptr<MetricProducer> producer;
  {
    base::MutexLock lock(&mu_);
    // Copied out so that the producer runs without mu_ held. It is null before Attach and after
    // Shutdown.
    producer = producer_;
  }
  if (producer == nullptr) return;
  const ResourceMetrics rm = producer->Collect();

  if (!rm.resource.attributes().empty()) {
    Sample s;
    for (const KeyValue& kv : rm.resource.attributes()) {
      AddLabel(s.labels, kv.key, ValueText(kv.value));
    }
    // The resource attributes travel as labels of a single "target_info" sample whose value is a
    // constant 1.
    s.value = 1;
    s.suffix = "_info";
    out.push_back(
        {"target", "Target metadata", MetricType::kInfo, {std::move(s)}});
  }

  // One family per Prometheus name, even when several scopes use it.
  std::map<std::string, size_t> index;
  for (const ScopeMetrics& scope : rm.scopes) {
    for (const MetricData& m : scope.metrics) {
      const std::string name = MetricName(m.name, m.unit, m.kind);
      const MetricType type =
          m.kind == InstrumentKind::kCounter     ? MetricType::kCounter
          : m.kind == InstrumentKind::kHistogram ? MetricType::kHistogram
                                                 : MetricType::kGauge;
      // `index` holds positions rather than pointers, since push_back may move the families.
      // out.size() is where a new family will land, which also holds when other collectors have
      // filled `out` before.
      auto [it, inserted] = index.emplace(name, out.size());
      if (inserted) {
        out.push_back({name, m.description, type, {}});
      } else if (out[it->second].type != type) {
        ReportError(absl::AlreadyExistsError(internal::Cat(
            "prometheus: \"", m.name, "\" of scope \"", scope.scope.name,
            "\" maps to \"", name, "\", already used by another type")));
        // The whole metric is skipped, because a family can declare just one type. With equal
        // types, the samples join the existing family and its first description stays.
        continue;
      }
      // This reference is valid until the next push_back to `out`, which comes no earlier than the
      // next metric.
      MetricFamily& family = out[it->second];
      const auto base_labels = [&](const LabelSet& attrs) {
        Labels labels;
        for (const auto& [k, v] : attrs) AddLabel(labels, k, ValueText(v));
        AddLabel(labels, "otel_scope_name", scope.scope.name);
        AddLabel(labels, "otel_scope_version", scope.scope.version);
        return labels;
      };
      for (const NumberPoint& p : m.numbers) {
        Sample s{type == MetricType::kCounter ? "_total" : "",
                 base_labels(p.attributes), static_cast<double>(p.value)};
        if (type == MetricType::kCounter && !p.exemplars.empty()) {
          // A sample has room for one exemplar; the last in the list is taken.
          const Exemplar& e = p.exemplars.back();
          s.exemplar = ToSample(e, static_cast<double>(e.int_value));
        }
        family.samples.push_back(std::move(s));
      }
      for (const HistogramPoint& p : m.histograms) {
        const Labels labels = base_labels(p.attributes);
        // Each exemplar goes to the bucket its value was counted in.
        std::vector<const Exemplar*> by_bucket(p.counts.size(), nullptr);
        for (const Exemplar& e : p.exemplars) {
          // lower_bound finds the first boundary not below the value, so boundaries are inclusive
          // upper limits. With boundaries {5, 10}, 5 goes to bucket 0, 7 to bucket 1 and 11 to
          // bucket 2, the "+Inf" one.
          const size_t b = std::lower_bound(p.boundaries.begin(),
                                            p.boundaries.end(), e.value) -
                           p.boundaries.begin();
          // A later exemplar replaces an earlier one in the same bucket. The check guards against
          // a point whose counts are empty or too few.
          if (b < by_bucket.size()) by_bucket[b] = &e;
        }
        uint64_t cumulative = 0;
        for (size_t i = 0; i < p.counts.size(); ++i) {
          // Prometheus buckets are cumulative: counts {2, 3, 1} go out as 2, 5, 6.
          cumulative += p.counts[i];
          Labels with_le = labels;
          with_le.emplace_back("le", i < p.boundaries.size()
                                         ? BoundText(p.boundaries[i])
                                         : "+Inf");
          Sample s{"_bucket", std::move(with_le),
                   static_cast<double>(cumulative)};
          if (by_bucket[i] != nullptr) {
            s.exemplar = ToSample(*by_bucket[i], by_bucket[i]->value);
          }
          family.samples.push_back(std::move(s));
        }
        family.samples.push_back({"_sum", labels, p.sum});
        family.samples.push_back(
            {"_count", labels, static_cast<double>(p.count)});
      }
    }
  }
}

}  // namespace telemetry::prometheus
