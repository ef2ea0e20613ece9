// Rendering of metric families in the two exposition formats, the Accept
// header negotiation, and the registry.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/utf8.h"
#include "telemetry/error_handler.h"
#include "telemetry/prometheus.h"
#include "text.h"

namespace telemetry::prometheus {
namespace {

enum class Format { kText, kOpenMetrics };

// Texts go out as valid UTF-8: the Prometheus parsers reject anything else.
std::string Utf8(std::string_view s) {
  return base::utf8::Valid(s) ? std::string(s) : base::utf8::Sanitize(s);
}

// Invalid UTF-8 is repaired before escaping. `quote` says whether a double quote gets a backslash:
// label values need it in both formats, HELP text in OpenMetrics alone.
void AppendEscaped(std::string& out, std::string_view raw, bool quote) {
  for (char c : Utf8(raw)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

void AppendNumber(std::string& out, double v, Format format) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const std::string s = internal::FormatDouble(v);
  out += s;
  // OpenMetrics wants floats that read as floats ("1.0", not "1").
  if (format == Format::kOpenMetrics &&
      s.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

void AppendValue(std::string& out, double v, Format format) {
  // Integral values (counts, counters) print as integers in both formats.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
    // 9.0e15 lies just below 2^53, so the cast to int64_t is exact and 3.0 prints as "3". 2.5, NaN
    // and the infinities fall through to AppendNumber; casting a non-finite value would be
    // undefined.
    out += std::to_string(static_cast<int64_t>(v));
    return;
  }
  AppendNumber(out, v, format);
}

// Keys go out as they are, so they must already be valid label names; LabelName sees to that for
// the attributes the reader turns into labels.
void AppendLabels(
    std::string& out,
    const std::vector<std::pair<std::string, std::string>>& labels,
    Format format) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    if (k == "le" && format == Format::kOpenMetrics) {
      double bound;
      // Text format keeps the bound as given, say "5", while OpenMetrics gets "5.0" by way of
      // AppendNumber. "+Inf" and text that does not parse are copied unchanged.
      if (v != "+Inf" && internal::Parse(v, &bound)) {
        AppendNumber(out, bound, format);
      } else {
        out += v;
      }
    } else {
      AppendEscaped(out, v, true);
    }
    out += '"';
  }
  out += '}';
}

// " # {labels} value timestamp" after a sample.
void AppendExemplar(std::string& out, const SampleExemplar& e) {
  out += " # ";
  AppendLabels(out, e.labels, Format::kOpenMetrics);
  out += ' ';
  AppendValue(out, e.value, Format::kOpenMetrics);
  if (e.time_unix_nano != 0) {
    // Seconds with the nanoseconds as decimals, never in exponent form.
    char frac[16];
    // Zero padding keeps the place value of the digits: 1000000005 ns gives "1.000000005". The
    // buffer needs 11 bytes for the point, nine digits and the terminator.
    std::snprintf(
        frac, sizeof(frac), ".%09llu",
        static_cast<unsigned long long>(e.time_unix_nano % 1000000000ull));
    out += internal::Cat(" ", e.time_unix_nano / 1000000000ull, frac);
  }
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kInfo:
      return "info";
    default:
      return "gauge";
  }
}

std::string Render(const std::vector<MetricFamily>& families, Format format) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  for (const MetricFamily& f : families) {
    // The first family of a name wins, since a second TYPE line for it would make the output
    // invalid. Gather has dropped repeats already, but RenderText and RenderOpenMetrics accept a
    // list from elsewhere too.
    if (!seen.insert(f.name).second) continue;
    // Text format names a counter family with its "_total"; OpenMetrics
    // names the family without it and only the sample carries it. Likewise
    // "_info", and text format has no info type: it is a gauge there.
    std::string family_name = f.name;
    MetricType type = f.type;
    if (format == Format::kText && f.type == MetricType::kCounter) {
      family_name += "_total";
    } else if (format == Format::kText && f.type == MetricType::kInfo) {
      family_name += "_info";
      type = MetricType::kGauge;
    }
    if (!f.help.empty()) {
      out += internal::Cat("# HELP ", family_name, " ");
      AppendEscaped(out, f.help, format == Format::kOpenMetrics);
      out += '\n';
    }
    out += internal::Cat("# TYPE ", family_name, " ", TypeName(type), "\n");
    for (const Sample& s : f.samples) {
      // Samples use f.name plus their own suffix, so family_name affects just the HELP and TYPE
      // lines. A counter "requests" with suffix "_total" gives "# TYPE requests_total counter" in
      // text format and "# TYPE requests counter" in OpenMetrics, with the sample "requests_total"
      // in both.
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) AppendLabels(out, s.labels, format);
      out += ' ';
      AppendValue(out, s.value, format);
      if (format == Format::kOpenMetrics && s.exemplar) {
        AppendExemplar(out, *s.exemplar);
      }
      out += '\n';
    }
  }
  // OpenMetrics requires this last line; without it a parser takes the exposition for a truncated
  // one.
  if (format == Format::kOpenMetrics) out += "# EOF\n";
  return out;
}

}  // namespace

std::string RenderText(const std::vector<MetricFamily>& families) {
  return Render(families, Format::kText);
}

std::string RenderOpenMetrics(const std::vector<MetricFamily>& families) {
  return Render(families, Format::kOpenMetrics);
}

// Returns false, meaning text format, when no range matches, as with an empty header. For
// "application/openmetrics-text;q=0.5,text/plain;q=0.9" the first range sets best_q to 0.5, then
// the second raises it to 0.9 and the answer is false.
bool PrefersOpenMetrics(std::string_view accept) {
  // The highest-q media range that we can serve decides; earlier wins ties.
  double best_q = 0;
  bool best_is_om = false;
  for (std::string_view range : internal::Split(accept, ',')) {
    std::vector<std::string_view> parts = internal::Split(range, ';');
    const std::string type = internal::Lower(internal::Trim(parts[0]));
    std::string_view version;
    double q = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::pair<std::string_view, std::string_view> kv =
          internal::Cut(parts[i], '=');
      const std::string key = internal::Lower(internal::Trim(kv.first));
      const std::string_view value = internal::Trim(kv.second);
      if (key == "q") {
        // A q that does not parse counts as 0, which rules the range out in the comparison below.
        if (!internal::Parse(value, &q)) q = 0;
      } else if (key == "version") {
        version = value;
      }
    }
    bool om = false;
    if (type == "application/openmetrics-text" &&
        (version.empty() || version == "1.0.0" || version == "0.0.1")) {
      om = true;
    } else if (!(type == "text/plain" &&
                 (version.empty() || version == "0.0.4"))) {
      continue;
    }
    // Strictly greater, so that a tie keeps the earlier range and q=0, "not acceptable", cannot
    // win against the initial 0.
    if (q > best_q) {
      best_q = q;
      best_is_om = om;
    }
  }
  return best_is_om;
}

// Repeats are found by pointer identity. Two distinct collectors that produce the same family name
// are both accepted; Gather settles that clash.
absl::Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (collector == nullptr) {
    return absl::InvalidArgumentError("register: null collector");
  }
  base::MutexLock lock(&mu_);
  for (const auto& c : collectors_) {
    if (c == collector) {
      return absl::AlreadyExistsError("register: collector already registered");
    }
  }
  collectors_.push_back(std::move(collector));
  return absl::OkStatus();
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    base::MutexLock lock(&mu_);
    // The list is copied so that the collectors run without mu_ held: a slow one does not block
    // Register, and the copied pointers keep each collector alive meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> all;
  for (const auto& c : collectors) c->Collect(all);
  std::vector<MetricFamily> out;
  std::set<std::string, std::less<>> names;
  // Collectors ran in registration order, so the one registered first keeps a contested name.
  for (MetricFamily& f : all) {
    if (!names.insert(f.name).second) {
      ReportError(absl::AlreadyExistsError(
          internal::Cat("prometheus: metric family \"", f.name,
                        "\" collected twice; the later one is not exposed")));
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Exposition Registry::Render(std::string_view accept) const {
  if (PrefersOpenMetrics(accept)) {
    return {std::string(kOpenMetricsContentType), RenderOpenMetrics(Gather())};
  }
  return {std::string(kTextContentType), RenderText(Gather())};
}

}  // namespace telemetry::prometheus
