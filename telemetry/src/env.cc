#include "telemetry/env.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "telemetry/error_handler.h"
#include "text.h"

namespace telemetry {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

int HexValue(char c) {
  if (internal::IsDigit(c)) return c - '0';
  c = internal::ToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// "k=v,k2=v2" with percent-encoded values; nullopt when any member is
// malformed. Empty members are skipped.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseList(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view member : internal::Split(text, ',')) {
    member = internal::Trim(member);
    if (member.empty()) continue;
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = internal::Trim(member.substr(0, eq));
    std::optional<std::string> value =
        PercentDecode(internal::Trim(member.substr(eq + 1)));
    if (key.empty() || !value) return std::nullopt;
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

// The signal's own variable, else the general one.
std::optional<std::string> OtlpVar(Signal signal, std::string_view suffix,
                                   std::string* used) {
  const std::string own =
      internal::Cat("OTEL_EXPORTER_OTLP_",
                    signal == Signal::kTraces ? "TRACES_" : "METRICS_", suffix);
  const std::string general = internal::Cat("OTEL_EXPORTER_OTLP_", suffix);
  for (const std::string& name : {own, general}) {
    if (std::optional<std::string> v = Get(name.c_str())) {
      *used = name;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> Millis(const char* name) {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  int64_t ms;
  if (!internal::Parse(internal::Trim(*v), &ms) || ms < 0) {
    ReportError(absl::InvalidArgumentError(
        internal::Cat(name, ": not a number of milliseconds: \"", *v, "\"")));
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

std::optional<size_t> Count(const char* name) {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  uint64_t n;
  if (!internal::Parse(internal::Trim(*v), &n) || n == 0) {
    ReportError(absl::InvalidArgumentError(
        internal::Cat(name, ": not a positive integer: \"", *v, "\"")));
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

}  // namespace

Attributes ResourceAttributesFromEnv() {
  Attributes attrs;
  if (std::optional<std::string> v = Get("OTEL_RESOURCE_ATTRIBUTES")) {
    if (auto list = ParseList(*v)) {
      for (auto& [k, val] : *list) SetAttribute(attrs, k, std::move(val));
    } else {
      ReportError(absl::InvalidArgumentError(
          "OTEL_RESOURCE_ATTRIBUTES: malformed, ignored"));
    }
  }
  if (std::optional<std::string> v = Get("OTEL_SERVICE_NAME")) {
    SetAttribute(attrs, "service.name", *v);
  }
  return attrs;
}

absl::Status ApplyOtlpEnv(Signal signal, OtlpOptions& options,
                          bool timeout_fixed_by_caller) {
  std::string name;
  if (std::optional<std::string> v = OtlpVar(signal, "HEADERS", &name)) {
    if (auto list = ParseList(*v)) {
      for (auto& [k, val] : *list) {
        // gRPC metadata keys are lower case; the caller's headers win.
        options.headers.emplace(internal::Lower(k), std::move(val));
      }
    } else {
      // The value holds credentials: name the variable only.
      ReportError(absl::InvalidArgumentError(
          internal::Cat(name, ": malformed, ignored")));
    }
  }
  if (std::optional<std::string> v = OtlpVar(signal, "COMPRESSION", &name)) {
    const std::string c = internal::Lower(internal::Trim(*v));
    if (c == "gzip") {
      options.gzip = true;
    } else if (c != "none") {
      ReportError(absl::InvalidArgumentError(
          internal::Cat(name, ": unsupported compression \"", *v, "\"")));
    }
  }
  if (!timeout_fixed_by_caller) {
    const char* var = signal == Signal::kTraces
                          ? "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"
                          : "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
    std::optional<std::chrono::milliseconds> t = Millis(var);
    if (!t) t = Millis("OTEL_EXPORTER_OTLP_TIMEOUT");
    if (t && t->count() > 0) options.timeout = *t;
  }
  if (options.root_certificates_pem.empty()) {
    if (std::optional<std::string> path =
            OtlpVar(signal, "CERTIFICATE", &name)) {
      std::ifstream in(*path);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!in || ss.str().empty()) {
        return absl::NotFoundError(
            internal::Cat(name, ": cannot read \"", *path, "\""));
      }
      options.root_certificates_pem = ss.str();
    }
  }
  return absl::OkStatus();
}

BatchSpanProcessorOptions BatchSpanProcessorOptionsFromEnv(
    BatchSpanProcessorOptions o) {
  if (auto n = Count("OTEL_BSP_MAX_QUEUE_SIZE")) o.max_queue_size = *n;
  if (auto n = Count("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) {
    o.max_export_batch_size = *n;
  }
  if (auto t = Millis("OTEL_BSP_SCHEDULE_DELAY")) o.schedule_delay = *t;
  if (auto t = Millis("OTEL_BSP_EXPORT_TIMEOUT")) o.export_timeout = *t;
  return o;
}

PeriodicReaderOptions PeriodicReaderOptionsFromEnv(PeriodicReaderOptions o) {
  if (auto t = Millis("OTEL_METRIC_EXPORT_INTERVAL"); t && t->count() > 0) {
    o.interval = *t;
  }
  if (auto t = Millis("OTEL_METRIC_EXPORT_TIMEOUT"); t && t->count() > 0) {
    o.timeout = *t;
  }
  return o;
}

}  // namespace telemetry
