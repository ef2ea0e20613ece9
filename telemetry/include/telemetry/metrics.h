// Metrics: a meter provider with views, readers and three instrument kinds.
// Every series keeps cumulative values from its first recording; a reader
// that asks for delta points gets the change since its last collection.
//
//   telemetry::MeterProvider provider({.resource = resource,
//                                      .views = {{"s", {0.1, 1, 10}}},
//                                      .readers = {prometheus_reader}});
//   telemetry::Meter meter = provider.GetMeter("tarsel/gateway");
//   telemetry::Counter requests = meter.CreateInt64Counter(
//       "gateway.mcp.requests", "Processing streams.");
//   requests.Add(1, {{"outcome", "classified"}, {"method_category", "ping"}});
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "telemetry/attributes.h"
#include "telemetry/resource.h"
#include "telemetry/span_context.h"

namespace telemetry {

using Clock = std::chrono::steady_clock;
// A point in time by which an operation must return.
using Deadline = Clock::time_point;

struct InstrumentationScope {
  std::string name{};
  std::string version{};
};

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram };

// Whether a point covers the time since the series began or since the
// reader's previous collection.
enum class Temporality { kCumulative, kDelta };

// Which measurements may keep an exemplar: those made inside a sampled span
// (the default), all, or none.
enum class ExemplarFilter { kTraceBased, kAlwaysOn, kAlwaysOff };

// One measurement kept beside a point, linking it to the span it was made
// in. The ids are all zero for a measurement made outside a span.
struct Exemplar {
  uint64_t time_unix_nano = 0;
  double value = 0;       // histograms
  int64_t int_value = 0;  // counters and up-down counters
  TraceId trace_id{};
  SpanId span_id{};
  bool HasSpan() const {
    for (uint8_t b : trace_id) {
      if (b != 0) return true;
    }
    return false;
  }
};

// Gives every histogram whose unit equals `unit` these bucket boundaries.
struct HistogramView {
  std::string unit{};
  std::vector<double> boundaries{};  // upper bounds, ascending
  bool record_min_max = true;
  // When set, the view selects only the instrument of this name (and unit).
  std::string name{};
};

// The default boundaries of the OpenTelemetry explicit-bucket histogram.
const std::vector<double>& DefaultHistogramBoundaries();

// Collected data. Every point covers the time from `start_unix_nano` to
// `time_unix_nano` of its metric.
struct NumberPoint {
  LabelSet attributes{};
  int64_t value = 0;
  std::vector<Exemplar> exemplars{};  // at most one
};

struct HistogramPoint {
  LabelSet attributes{};
  std::vector<double> boundaries{};
  std::vector<uint64_t> counts;  // boundaries.size() + 1, not cumulative
  uint64_t count = 0;
  double sum = 0;
  bool has_min_max = false;
  double min = 0;
  double max = 0;
  // At most one per bucket, in bucket order.
  std::vector<Exemplar> exemplars{};
};

struct MetricData {
  std::string name{};
  std::string description{};
  std::string unit{};
  InstrumentKind kind = InstrumentKind::kCounter;
  Temporality temporality = Temporality::kCumulative;
  uint64_t start_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::vector<NumberPoint> numbers{};        // counters and up-down counters
  std::vector<HistogramPoint> histograms{};  // histograms
};

struct ScopeMetrics {
  InstrumentationScope scope{};
  std::vector<MetricData> metrics{};
};

struct ResourceMetrics {
  Resource resource{};
  std::vector<ScopeMetrics> scopes{};
};

// What a reader pulls from: the meter provider's current state.
class MetricProducer {
 public:
  virtual ~MetricProducer() = default;
  virtual ResourceMetrics Collect() = 0;
};

// A reader is handed the provider's producer when the provider is built and
// is shut down with it.
class MetricReader {
 public:
  virtual ~MetricReader() = default;
  // Asked once per instrument kind when the provider is built.
  virtual Temporality TemporalityFor(InstrumentKind) const {
    return Temporality::kCumulative;
  }
  virtual void Attach(std::shared_ptr<MetricProducer> producer) = 0;
  virtual absl::Status ForceFlush(Deadline deadline) = 0;
  virtual absl::Status Shutdown(Deadline deadline) = 0;
};

// Pushes collected metrics somewhere (OTLP, tests).
class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  // The periodic reader collects with the temporality its exporter wants.
  virtual Temporality TemporalityFor(InstrumentKind) const {
    return Temporality::kCumulative;
  }
  virtual absl::Status Export(const ResourceMetrics& metrics,
                              Deadline deadline) = 0;
  virtual absl::Status Shutdown(Deadline deadline) = 0;
};

struct PeriodicReaderOptions {
  std::chrono::milliseconds interval{60000};  // between pushes
  std::chrono::milliseconds timeout{30000};   // per collection and push
};

// Collects and exports every `interval` on its own thread; Shutdown performs a
// last collection and push, then shuts the exporter down.
std::shared_ptr<MetricReader> NewPeriodicReader(
    std::unique_ptr<MetricExporter> exporter, PeriodicReaderOptions options);

namespace internal {
class MetricStorage;
class MeterState;
class MeterProviderState;
}  // namespace internal

// Monotonic integer counter. Negative increments are ignored.
class Counter {
 public:
  Counter() = default;
  void Add(int64_t value, std::initializer_list<Label> labels = {}) const;
  void Add(int64_t value, std::span<const Label> labels) const;
  // Made inside the span of `context`: may keep an exemplar linking the
  // point to that span.
  void Add(int64_t value, std::initializer_list<Label> labels,
           const SpanContext& context) const;
  void Add(int64_t value, std::span<const Label> labels,
           const SpanContext& context) const;

 private:
  friend class Meter;
  explicit Counter(std::shared_ptr<internal::MetricStorage> s)
      : storage_(std::move(s)) {}
  std::shared_ptr<internal::MetricStorage> storage_;
};

// Integer counter that may go down; exposed as a gauge by Prometheus.
class UpDownCounter {
 public:
  UpDownCounter() = default;
  void Add(int64_t value, std::initializer_list<Label> labels = {}) const;
  void Add(int64_t value, std::span<const Label> labels) const;
  // Made inside the span of `context`: may keep an exemplar linking the
  // point to that span.
  void Add(int64_t value, std::initializer_list<Label> labels,
           const SpanContext& context) const;
  void Add(int64_t value, std::span<const Label> labels,
           const SpanContext& context) const;

 private:
  friend class Meter;
  explicit UpDownCounter(std::shared_ptr<internal::MetricStorage> s)
      : storage_(std::move(s)) {}
  std::shared_ptr<internal::MetricStorage> storage_;
};

// Float histogram with explicit buckets, sum, count, min and max. NaN is
// ignored.
class Histogram {
 public:
  Histogram() = default;
  void Record(double value, std::initializer_list<Label> labels = {}) const;
  void Record(double value, std::span<const Label> labels) const;
  // Made inside the span of `context`: may keep an exemplar linking the
  // point to that span.
  void Record(double value, std::initializer_list<Label> labels,
              const SpanContext& context) const;
  void Record(double value, std::span<const Label> labels,
              const SpanContext& context) const;

 private:
  friend class Meter;
  explicit Histogram(std::shared_ptr<internal::MetricStorage> s)
      : storage_(std::move(s)) {}
  std::shared_ptr<internal::MetricStorage> storage_;
};

// Creates instruments of one instrumentation scope. A default-constructed
// Meter (or Meter::Noop()) creates instruments that record nothing.
//
// An invalid name (not a letter followed by up to 254 letters, digits, "_",
// ".", "-" or "/") or a name already used with another kind or unit stores
// an error in `*error` when given; the instrument returned works either way.
class Meter {
 public:
  Meter() = default;
  static Meter Noop() { return Meter(); }

  Counter CreateInt64Counter(std::string_view name,
                             std::string_view description = "",
                             std::string_view unit = "",
                             absl::Status* error = nullptr) const;
  UpDownCounter CreateInt64UpDownCounter(std::string_view name,
                                         std::string_view description = "",
                                         std::string_view unit = "",
                                         absl::Status* error = nullptr) const;
  Histogram CreateDoubleHistogram(std::string_view name,
                                  std::string_view description = "",
                                  std::string_view unit = "",
                                  absl::Status* error = nullptr) const;

 private:
  friend class MeterProvider;
  explicit Meter(std::shared_ptr<internal::MeterState> s)
      : state_(std::move(s)) {}
  std::shared_ptr<internal::MeterState> state_;
};

struct MeterProviderOptions {
  Resource resource{};
  std::vector<HistogramView> views{};
  std::vector<std::shared_ptr<MetricReader>> readers{};
  // Attribute sets kept per instrument; later new sets are folded into one
  // series with "otel.metric.overflow" = true.
  size_t cardinality_limit = 2000;
  ExemplarFilter exemplar_filter = ExemplarFilter::kTraceBased;
};

class MeterProvider {
 public:
  explicit MeterProvider(MeterProviderOptions options);
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  // The meter of scope (`name`, `version`); the same scope gives the same
  // meter.
  Meter GetMeter(std::string_view name, std::string_view version = "");

  absl::Status ForceFlush(Deadline deadline);
  // Shuts every reader down in order (a push reader pushes one last time).
  // Later calls return an error; recording stays harmless.
  absl::Status Shutdown(Deadline deadline);

 private:
  std::shared_ptr<internal::MeterProviderState> state_;
  std::vector<std::shared_ptr<MetricReader>> readers_;
  bool shut_down_ = false;
};

}  // namespace telemetry
