/*
 * Turns the observability JSON into a checked tree in two stages. ParseConfig decodes the text
 * into private block structs, guided by the Shape tables, then checks each section that is present
 * and copies the accepted values into the public tree. Some keys, such as SemconvSchema, are only
 * checked and then dropped. CheckMetrics and ValidateOTLP do the section checks, the latter using
 * SplitHostPort for the address form. The first failed check ends the parse with its error.
 */
#include "core/config/observability.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/json/decoder.h"

namespace tarsel::config {
namespace {

constexpr std::string_view kScrapePath = "/metrics";
constexpr std::string_view kSemconvSchema = "1.37.0";

// ---- The document as decoded, before any check ---------------------------

struct PrometheusBlock {
  std::optional<int32_t> port;
  std::string path;
};

struct MetricsBlock {
  // Optional so that a section without Enabled does not read as false; MetricsEnabled depends on
  // the difference.
  std::optional<bool> enabled;
  std::optional<PrometheusBlock> prometheus;
  std::optional<OTLPExport> otlp;
  std::string semconv_schema;
  std::vector<std::string> custom_labels;
};

struct TracingBlock {
  bool enabled = false;
  std::optional<OTLPExport> otlp;
  double sample_ratio = 0;
  bool capture_content = false;
};

struct ObservabilityBlock {
  std::optional<MetricsBlock> metrics;
  std::optional<TracingBlock> tracing;
};

// A port is an integer literal within the signed 32-bit range; a fraction,
// an exponent or a larger value is a decoding error like any type mismatch.
class OptInt32Field final : public json::Field {
 public:
  OptInt32Field() : Field("32-bit integer") {}
  void Null(void* slot) const override {
    static_cast<std::optional<int32_t>*>(slot)->reset();
  }
  // from_chars stops at the first character it cannot use, so the test on `end` is what rejects
  // "1.5" and "1e3", while 2147483648 fails through `ec`. A minus sign is accepted: -1 decodes
  // here and is refused by CheckMetrics.
  bool Number(void* slot, std::string_view text) const override {
    int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    *static_cast<std::optional<int32_t>*>(slot) = v;
    return true;
  }
};

// Keep this and kPrometheus above kMetrics: objects at namespace scope that need run-time
// initialization are set up in order of definition within one file.
const json::Shape<OTLPExport> kOTLP{
    json::String("Endpoint", &OTLPExport::endpoint),
    json::Bool("Insecure", &OTLPExport::insecure)};

const json::Shape<PrometheusBlock> kPrometheus{
    json::Bind("Port", &PrometheusBlock::port,
               std::make_shared<OptInt32Field>()),
    json::String("Path", &PrometheusBlock::path)};

const json::Shape<MetricsBlock> kMetrics{
    json::Bool("Enabled", &MetricsBlock::enabled),
    json::Object("Prometheus", &MetricsBlock::prometheus, kPrometheus),
    json::Object("OTLP", &MetricsBlock::otlp, kOTLP),
    json::String("SemconvSchema", &MetricsBlock::semconv_schema),
    json::StringArray("CustomLabels", &MetricsBlock::custom_labels)};

const json::Shape<TracingBlock> kTracing{
    json::Bool("Enabled", &TracingBlock::enabled),
    json::Object("OTLP", &TracingBlock::otlp, kOTLP),
    json::Float64("SampleRatio", &TracingBlock::sample_ratio),
    json::Bool("CaptureContent", &TracingBlock::capture_content)};

const json::Shape<ObservabilityBlock> kDocument{
    json::Object("Metrics", &ObservabilityBlock::metrics, kMetrics),
    json::Object("Tracing", &ObservabilityBlock::tracing, kTracing)};

// ---- Helpers --------------------------------------------------------------

// A number in its shortest form, as a reader of the document would write it:
// plain decimals for exponents from -4 to 5 ("1.5", "2", "-0.25", "100000"),
// otherwise an exponent of at least two digits ("1e+06", "-1e-05").
std::string ShortestNumber(double v) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double,
  // "1.5e+00" for 1.5. The steps below only rearrange those digits.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? end - buf : 0);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // not reached
  std::string_view mantissa = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  if (exp < -4 || exp >= 6) {
    out += mantissa;
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The mantissa has one digit before its point, which then moves by exp. -0.25 is "-2.5e-01":
  // digits "25", point 0, giving "-0.25". 100000 is "1e+05": digits "1", point 6, so five zeros
  // are appended.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(point - n, '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

Error Invalid(std::string text) {
  return Error::New("observability config: " + std::move(text));
}

// Reports only the first offending key. An absent path, schema or label list passes just like an
// empty one, because the decoded fields cannot tell the two apart.
Error CheckMetrics(const MetricsBlock& m) {
  if (m.prometheus && m.prometheus->port &&
      (*m.prometheus->port < 0 || *m.prometheus->port > 65535)) {
    return Invalid("Observability.Metrics.Prometheus.Port " +
                   std::to_string(*m.prometheus->port) +
                   " is invalid (0 disables, otherwise 1-65535)");
  }
  if (m.prometheus && !m.prometheus->path.empty() &&
      m.prometheus->path != kScrapePath) {
    return Invalid("Observability.Metrics.Prometheus.Path " +
                   Quote(m.prometheus->path) +
                   " is not configurable; the scrape path is fixed at " +
                   std::string(kScrapePath));
  }
  if (!m.semconv_schema.empty() && m.semconv_schema != kSemconvSchema) {
    return Invalid("Observability.Metrics.SemconvSchema " +
                   Quote(m.semconv_schema) + " is not supported (only " +
                   std::string(kSemconvSchema) + " is implemented)");
  }
  if (!m.custom_labels.empty()) {
    return Invalid(
        "Observability.Metrics.CustomLabels is not implemented; remove it "
        "(no promoted labels are emitted)");
  }
  return Error();
}

}  // namespace

// "[::1]:4317" has ']' at index 4 and its last colon at 5, giving host "::1" and port "4317".
// Without brackets, "::1" splits into host ":" and port "1", and the colon left in the host makes
// it fail.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) -> Result<HostPort> {
    std::string text = "address ";
    text += hostport;
    text += ": ";
    text += why;
    return Error::New(std::move(text));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  size_t no_open_from = 0, no_close_from = 0;
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Has to come before the next test, which reads the character after ']'.
    if (close + 1 == hostport.size()) return fail(kMissingPort);
    // "[::1]:43:17" has a colon after ']' that is not the last one: too many colons. "[::1]x:80"
    // has another character there, so the port counts as missing.
    if (close + 1 != last) {
      // The ']' is not followed by the last colon.
      return fail(hostport[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = hostport.substr(1, close - 1);
    // The bracket scans below start just past the pair that encloses the host, so they find only
    // extra brackets.
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    out.host = hostport.substr(0, last);
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hostport.find(']', no_close_from) != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.port = hostport.substr(last + 1);
  return out;
}

Result<std::optional<OTLPExport>> ValidateOTLP(
    std::string_view scope, const std::optional<OTLPExport>& endpoint) {
  // Success with an empty optional inside: callers test ok() first, then the optional.
  if (!endpoint || base::utf8::IsBlank(endpoint->endpoint))
    return std::optional<OTLPExport>();
  const std::string& ep = endpoint->endpoint;
  std::string prefix = "observability config: " + std::string(scope) +
                       ".OTLP.Endpoint " + Quote(ep) +
                       " is invalid (want host:port)";
  Result<HostPort> hp = SplitHostPort(ep);
  if (!hp.ok()) {
    // For "localhost" the text ends in "(want host:port): address localhost: missing port in
    // address".
    return Error::WithCause(prefix + ": " + hp.error().message(), hp.error());
  }
  // SplitHostPort accepts empty parts, so ":4317" and "host:" are refused here, with no cause
  // attached.
  if (hp->host.empty() || hp->port.empty()) return Error::New(prefix);
  return endpoint;
}

Result<std::optional<Observability>> ParseConfig(std::string_view raw) {
  if (base::utf8::IsBlank(raw)) return std::optional<Observability>();
  ObservabilityBlock doc;
  if (Error err = json::Decode(raw, kDocument, doc))
    return Error::Wrap("invalid observability JSON: ", err);

  Observability out;
  if (doc.metrics) {
    const MetricsBlock& m = *doc.metrics;
    if (Error err = CheckMetrics(m)) return err;
    Result<std::optional<OTLPExport>> otlp =
        ValidateOTLP("Observability.Metrics", m.otlp);
    if (!otlp.ok()) return otlp.error();
    Metrics& metrics = out.metrics.emplace();
    metrics.enabled = m.enabled;
    // A Prometheus object without a port leaves the provider's default.
    if (m.prometheus && m.prometheus->port)
      metrics.prometheus = MetricsPrometheus{*m.prometheus->port};
    metrics.otlp = std::move(*otlp);
  }
  if (doc.tracing) {
    const TracingBlock& t = *doc.tracing;
    if (t.sample_ratio < 0 || t.sample_ratio > 1) {
      return Invalid("Observability.Tracing.SampleRatio " +
                     ShortestNumber(t.sample_ratio) + " must be in [0,1]");
    }
    // The ratio and the endpoint's form are checked even when tracing is off, so a malformed
    // endpoint fails either way. Only the demand that an endpoint exists depends on Enabled.
    Result<std::optional<OTLPExport>> otlp =
        ValidateOTLP("Observability.Tracing", t.otlp);
    if (!otlp.ok()) return otlp.error();
    if (t.enabled && !*otlp) {
      return Invalid(
          "Observability.Tracing.Enabled is true but no OTLP.Endpoint is set "
          "(tracing has no pull endpoint)");
    }
    Tracing& tracing = out.tracing.emplace();
    tracing.enabled = t.enabled;
    tracing.otlp = std::move(*otlp);
    tracing.sample_ratio = t.sample_ratio;
    tracing.capture_content = t.capture_content;
  }
  return std::optional<Observability>(std::move(out));
}

bool MetricsEnabled(const std::optional<Metrics>& metrics) {
  // Evaluated left to right, so neither optional is read while empty.
  return !(metrics && metrics->enabled && !*metrics->enabled);
}

bool TracingEnabled(const std::optional<Tracing>& tracing) {
  return tracing && tracing->enabled;
}

}  // namespace tarsel::config
