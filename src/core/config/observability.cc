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

struct prometheusBlock {
  std::optional<int32_t> Port;
  std::string Path;
};

struct metricsBlock {
  std::optional<bool> Enabled;
  std::optional<prometheusBlock> Prometheus;
  std::optional<OTLPExport> OTLP;
  std::string SemconvSchema;
  std::vector<std::string> CustomLabels;
};

struct tracingBlock {
  bool Enabled = false;
  std::optional<OTLPExport> OTLP;
  double SampleRatio = 0;
  bool CaptureContent = false;
};

struct observabilityBlock {
  std::optional<metricsBlock> Metrics;
  std::optional<tracingBlock> Tracing;
};

// A port is an integer literal within the signed 32-bit range; a fraction,
// an exponent or a larger value is a decoding error like any type mismatch.
class OptInt32Field final : public json::Field {
 public:
  OptInt32Field() : Field("32-bit integer") {}
  void Null(void* slot) const override {
    static_cast<std::optional<int32_t>*>(slot)->reset();
  }
  bool Number(void* slot, std::string_view text) const override {
    int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    *static_cast<std::optional<int32_t>*>(slot) = v;
    return true;
  }
};

const json::Shape<OTLPExport> kOTLP{
    json::String("Endpoint", &OTLPExport::Endpoint),
    json::Bool("Insecure", &OTLPExport::Insecure)};

const json::Shape<prometheusBlock> kPrometheus{
    json::Bind("Port", &prometheusBlock::Port,
               std::make_shared<OptInt32Field>()),
    json::String("Path", &prometheusBlock::Path)};

const json::Shape<metricsBlock> kMetrics{
    json::Bool("Enabled", &metricsBlock::Enabled),
    json::Object("Prometheus", &metricsBlock::Prometheus, kPrometheus),
    json::Object("OTLP", &metricsBlock::OTLP, kOTLP),
    json::String("SemconvSchema", &metricsBlock::SemconvSchema),
    json::StringArray("CustomLabels", &metricsBlock::CustomLabels)};

const json::Shape<tracingBlock> kTracing{
    json::Bool("Enabled", &tracingBlock::Enabled),
    json::Object("OTLP", &tracingBlock::OTLP, kOTLP),
    json::Float64("SampleRatio", &tracingBlock::SampleRatio),
    json::Bool("CaptureContent", &tracingBlock::CaptureContent)};

const json::Shape<observabilityBlock> kDocument{
    json::Object("Metrics", &observabilityBlock::Metrics, kMetrics),
    json::Object("Tracing", &observabilityBlock::Tracing, kTracing)};

// ---- Helpers --------------------------------------------------------------

// A number in its shortest form, as a reader of the document would write it:
// plain decimals for exponents from -4 to 5 ("1.5", "2", "-0.25", "100000"),
// otherwise an exponent of at least two digits ("1e+06", "-1e-05").
std::string ShortestNumber(double v) {
  char buf[64];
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

Error CheckMetrics(const metricsBlock& m) {
  if (m.Prometheus && m.Prometheus->Port &&
      (*m.Prometheus->Port < 0 || *m.Prometheus->Port > 65535)) {
    return Invalid("Observability.Metrics.Prometheus.Port " +
                   std::to_string(*m.Prometheus->Port) +
                   " is invalid (0 disables, otherwise 1-65535)");
  }
  if (m.Prometheus && !m.Prometheus->Path.empty() &&
      m.Prometheus->Path != kScrapePath) {
    return Invalid("Observability.Metrics.Prometheus.Path " +
                   Quote(m.Prometheus->Path) +
                   " is not configurable; the scrape path is fixed at " +
                   std::string(kScrapePath));
  }
  if (!m.SemconvSchema.empty() && m.SemconvSchema != kSemconvSchema) {
    return Invalid("Observability.Metrics.SemconvSchema " +
                   Quote(m.SemconvSchema) + " is not supported (only " +
                   std::string(kSemconvSchema) + " is implemented)");
  }
  if (!m.CustomLabels.empty()) {
    return Invalid(
        "Observability.Metrics.CustomLabels is not implemented; remove it "
        "(no promoted labels are emitted)");
  }
  return Error();
}

}  // namespace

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
    if (close + 1 == hostport.size()) return fail(kMissingPort);
    if (close + 1 != last) {
      // The ']' is not followed by the last colon.
      return fail(hostport[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = hostport.substr(1, close - 1);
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

Result<std::optional<OTLPExport>> validateOTLP(
    std::string_view scope, const std::optional<OTLPExport>& endpoint) {
  if (!endpoint || base::utf8::IsBlank(endpoint->Endpoint))
    return std::optional<OTLPExport>();
  const std::string& ep = endpoint->Endpoint;
  std::string prefix = "observability config: " + std::string(scope) +
                       ".OTLP.Endpoint " + Quote(ep) +
                       " is invalid (want host:port)";
  Result<HostPort> hp = SplitHostPort(ep);
  if (!hp.ok()) {
    return Error::WithCause(prefix + ": " + hp.error().message(), hp.error());
  }
  if (hp->host.empty() || hp->port.empty()) return Error::New(prefix);
  return endpoint;
}

Result<std::optional<Observability>> ParseConfig(std::string_view raw) {
  if (base::utf8::IsBlank(raw)) return std::optional<Observability>();
  observabilityBlock doc;
  if (Error err = json::Decode(raw, kDocument, doc))
    return Error::Wrap("invalid observability JSON: ", err);

  Observability out;
  if (doc.Metrics) {
    const metricsBlock& m = *doc.Metrics;
    if (Error err = CheckMetrics(m)) return err;
    Result<std::optional<OTLPExport>> otlp =
        validateOTLP("Observability.Metrics", m.OTLP);
    if (!otlp.ok()) return otlp.error();
    Metrics& metrics = out.Metrics.emplace();
    metrics.Enabled = m.Enabled;
    // A Prometheus object without a port leaves the provider's default.
    if (m.Prometheus && m.Prometheus->Port)
      metrics.Prometheus = MetricsPrometheus{*m.Prometheus->Port};
    metrics.OTLP = std::move(*otlp);
  }
  if (doc.Tracing) {
    const tracingBlock& t = *doc.Tracing;
    if (t.SampleRatio < 0 || t.SampleRatio > 1) {
      return Invalid("Observability.Tracing.SampleRatio " +
                     ShortestNumber(t.SampleRatio) + " must be in [0,1]");
    }
    Result<std::optional<OTLPExport>> otlp =
        validateOTLP("Observability.Tracing", t.OTLP);
    if (!otlp.ok()) return otlp.error();
    if (t.Enabled && !*otlp) {
      return Invalid(
          "Observability.Tracing.Enabled is true but no OTLP.Endpoint is set "
          "(tracing has no pull endpoint)");
    }
    Tracing& tracing = out.Tracing.emplace();
    tracing.Enabled = t.Enabled;
    tracing.OTLP = std::move(*otlp);
    tracing.SampleRatio = t.SampleRatio;
    tracing.CaptureContent = t.CaptureContent;
  }
  return std::optional<Observability>(std::move(out));
}

bool MetricsEnabled(const std::optional<Metrics>& metrics) {
  return !(metrics && metrics->Enabled && !*metrics->Enabled);
}

bool TracingEnabled(const std::optional<Tracing>& tracing) {
  return tracing && tracing->Enabled;
}

}  // namespace tarsel::config
