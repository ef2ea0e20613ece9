// Prometheus exposition of a private registry: the OpenTelemetry bridge
// reader, process and runtime collectors, and rendering in text format 0.0.4
// or OpenMetrics 1.0 chosen by the scraper's Accept header.
//
//   auto registry = std::make_shared<telemetry::prometheus::Registry>();
//   auto reader = std::make_shared<telemetry::prometheus::PrometheusReader>();
//   (void)registry->Register(telemetry::prometheus::NewRuntimeCollector());
//   (void)registry->Register(telemetry::prometheus::NewProcessCollector());
//   (void)registry->Register(reader);   // and hand `reader` to the provider
//   telemetry::prometheus::Exposition page = registry->Render(accept_header);
//   // serve page.body with Content-Type page.content_type
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "base/mutex.h"
#include "telemetry/metrics.h"

namespace telemetry::prometheus {

// kInfo is OpenMetrics' info type (a family "x" whose one sample per label
// set is "x_info" with value 1); text format 0.0.4 has no such type and
// shows it as the gauge "x_info".
enum class MetricType { kCounter, kGauge, kHistogram, kInfo };

// A measurement linked to a sample, shown by OpenMetrics only (text format
// 0.0.4 has no place for it).
struct SampleExemplar {
  std::vector<std::pair<std::string, std::string>> labels{};
  double value = 0;
  uint64_t time_unix_nano = 0;  // 0: no timestamp
};

struct Sample {
  // Appended to the family name: "" for gauges, "_total" for counters,
  // "_bucket", "_sum", "_count" for histograms, "_info" for info.
  std::string suffix{};
  std::vector<std::pair<std::string, std::string>> labels{};
  double value = 0;
  // Only on "_total" and "_bucket" samples.
  std::optional<SampleExemplar> exemplar{};
};

// One metric family. `name` is the base name: a counter's is without
// "_total", an info family's without "_info" (the renderer adds them where
// each format wants them).
struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples{};
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends this collector's families; called once per scrape.
  virtual void Collect(std::vector<MetricFamily>& out) = 0;
};

struct Exposition {
  std::string content_type{};
  std::string body{};
};

// Content types of the two formats.
inline constexpr std::string_view kTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// True when `accept` prefers OpenMetrics 1.0 to text 0.0.4.
bool PrefersOpenMetrics(std::string_view accept);

// Renders families (in the given order) in one format. Families whose name
// was already rendered are skipped.
std::string RenderText(const std::vector<MetricFamily>& families);
std::string RenderOpenMetrics(const std::vector<MetricFamily>& families);

class Registry {
 public:
  // Collectors are asked in registration order.
  absl::Status Register(std::shared_ptr<Collector> collector);
  std::vector<MetricFamily> Gather() const;
  // The exposition for a request with this Accept header: OpenMetrics when
  // the scraper asks for it, text format 0.0.4 otherwise.
  Exposition Render(std::string_view accept) const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ ABSL_GUARDED_BY(mu_);
};

// The Go client's standard process series from /proc: CPU seconds, open and
// maximum file descriptors, virtual and resident memory, the address-space
// limit, the start time and network bytes received and sent.
std::shared_ptr<Collector> NewProcessCollector();

// This C++ runtime's own statistics: threads, malloc heap in use, free and
// mapped (glibc mallinfo2), and a "cpp_info" series with the compiler,
// standard library and C library versions.
std::shared_ptr<Collector> NewRuntimeCollector();

// The OpenTelemetry bridge: a pull reader for a MeterProvider that, when the
// registry is scraped, collects and converts under the OpenTelemetry naming
// rules (dots to "_", unit suffixes, "_total" on counters, up-down counters
// as gauges), with otel_scope_name and otel_scope_version labels and the
// resource as the info family "target". Exemplars that name a span become
// trace_id and span_id exemplars on "_total" and "_bucket" samples; those
// taken outside a span (exemplar filter always_on) link to nothing and are
// left out.
class PrometheusReader : public MetricReader, public Collector {
 public:
  void Attach(std::shared_ptr<MetricProducer> producer) override;
  absl::Status ForceFlush(Deadline) override { return absl::OkStatus(); }
  absl::Status Shutdown(Deadline deadline) override;
  void Collect(std::vector<MetricFamily>& out) override;

 private:
  base::Mutex mu_;
  std::shared_ptr<MetricProducer> producer_ ABSL_GUARDED_BY(mu_);
};

// Naming rules, exposed for tests and for callers that name series.
std::string MetricName(std::string_view otel_name, std::string_view unit,
                       InstrumentKind kind);
std::string LabelName(std::string_view key);

}  // namespace telemetry::prometheus
