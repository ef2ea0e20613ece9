/*
 * Creates the metric instruments that finished and running streams are counted on, as one shared
 * read-only set per protocol. BuildInstruments has to run first, because AddSemconvInstruments
 * only replaces an existing "mcp" entry in the array it is given. Both create instruments through
 * a local builder that notes errors and carries on, so one failure does not keep the remaining
 * instruments from being requested.
 */
#include "observation/instruments.h"

namespace tarsel::observability {
namespace {

// Holds the meter and the first error seen while creating instruments.
class Builder {
 public:
  explicit Builder(const telemetry::Meter& meter) : meter_(meter) {}

  telemetry::Counter Counter(const std::string& name, std::string_view desc) {
    absl::Status st;
    auto c = meter_.CreateInt64Counter(name, desc, "", &st);
    Record(st);
    return c;
  }
  telemetry::UpDownCounter UpDown(const std::string& name,
                                  std::string_view desc) {
    absl::Status st;
    auto c = meter_.CreateInt64UpDownCounter(name, desc, "", &st);
    Record(st);
    return c;
  }
  telemetry::Histogram Seconds(const std::string& name, std::string_view desc) {
    absl::Status st;
    auto h = meter_.CreateDoubleHistogram(name, desc, "s", &st);
    Record(st);
    return h;
  }
  void Record(const absl::Status& st) {
    // Once first_ holds an error, later ones are dropped, so the caller sees the earliest failure.
    if (!st.ok() && first_.ok()) first_ = Error::New(std::string(st.message()));
  }
  const Error& first() const { return first_; }

 private:
  const telemetry::Meter& meter_;
  Error first_;
};

}  // namespace

MetricSets BuildInstruments(const telemetry::Meter& meter, bool enabled,
                            Error* first_error) {
  Builder b(meter);
  MetricSets sets;
  for (size_t i = 0; i < sets.size(); ++i) {
    // The index doubles as the enum value, and SetOf uses the same cast in reverse. Protocol
    // values must therefore run from 0 without gaps.
    const Protocol p = static_cast<Protocol>(i);
    std::string base = "gateway.";
    base += mcp::ProtocolName(p);
    auto m = std::make_shared<MCPMetrics>();
    m->protocol = p;
    m->enabled = enabled;
    m->requests = b.Counter(
        base + ".requests",
        "Processing streams by gateway outcome, not downstream executions.");
    m->in_flight =
        b.UpDown(base + ".requests.in_flight", "Active processing streams.");
    m->duration =
        b.Seconds(base + ".observation.duration",
                  "Gateway observation lifetime, not full execution latency.");
    m->quality = b.Counter(base + ".observation.quality",
                           "Terminal observation quality by phase.");
    sets[i] = std::move(m);
  }
  if (first_error) *first_error = b.first();
  return sets;
}

telemetry::HistogramView SemconvView() {
  return {"s",
          {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60, 120, 300},
          true,
          kOperationDurationName};
}

void AddSemconvInstruments(const telemetry::Meter& meter, MetricSets& sets,
                           Error* first_error) {
  std::shared_ptr<const MCPMetrics>& set =
      sets[static_cast<size_t>(Protocol::kMCP)];
  if (!set) return;
  Builder b(meter);
  // Sets are shared as const, so a copy is changed and swapped in. Whoever still holds the old
  // pointer keeps a set without this histogram.
  auto m = std::make_shared<MCPMetrics>(*set);
  m->semconv = m->enabled;
  m->operation_duration = b.Seconds(kOperationDurationName,
                                    "Duration of MCP requests as seen by the "
                                    "gateway, by method, tool and error.");
  set = std::move(m);
  // Written only on failure, so an error already stored there by BuildInstruments survives a
  // success here.
  if (first_error && b.first()) *first_error = b.first();
}

}  // namespace tarsel::observability
