/*
 * Creates four instruments on one meter for each entry of kProtocols and returns them keyed by
 * protocol name. A local builder makes each instrument and passes its status through record, so
 * one failure does not stop the loop and only the earliest error is kept. The caller gets the full
 * map either way and must look at the error separately.
 */
#include "mcp/telemetry/instruments.h"

namespace tarsel::observability {
namespace {

// Holds the meter and the first error seen while creating instruments.
class builder {
 public:
  explicit builder(const telemetry::Meter& meter) : meter_(meter) {}

  telemetry::Counter counter(const std::string& name, std::string_view desc) {
    absl::Status st;
    auto c = meter_.CreateInt64Counter(name, desc, "", &st);
    record(st);
    return c;
  }
  telemetry::UpDownCounter upDown(const std::string& name,
                                  std::string_view desc) {
    absl::Status st;
    auto c = meter_.CreateInt64UpDownCounter(name, desc, "", &st);
    record(st);
    return c;
  }
  telemetry::Histogram seconds(const std::string& name, std::string_view desc) {
    absl::Status st;
    auto h = meter_.CreateDoubleHistogram(name, desc, "s", &st);
    record(st);
    return h;
  }
  void record(const absl::Status& st) {
    // Keeps the first failure only: if the second and fifth creations fail, the second one's
    // message is reported.
    if (!st.ok() && first_.ok()) first_ = Error::New(std::string(st.message()));
  }
  const Error& first() const { return first_; }

 private:
  const telemetry::Meter& meter_;
  Error first_;
};

}  // namespace

MetricSets buildInstruments(const telemetry::Meter& meter, bool enabled,
                            Error* firstError) {
  builder b(meter);
  MetricSets sets;
  for (const char* p : kProtocols) {
    std::string base = std::string("gateway.") + p;
    auto m = std::make_shared<MCPMetrics>();
    m->protocol = p;
    m->enabled = enabled;
    m->requests = b.counter(
        base + ".requests",
        "Processing streams by gateway outcome, not downstream executions.");
    m->inFlight =
        b.upDown(base + ".requests.in_flight", "Active processing streams.");
    m->duration =
        b.seconds(base + ".observation.duration",
                  "Gateway observation lifetime, not full execution latency.");
    m->quality = b.counter(base + ".observation.quality",
                           "Terminal observation quality by phase.");
    // The set is filled before this point, since the map holds it as pointer to const.
    sets[p] = std::move(m);
  }
  // A null pointer means the caller does not want the error; otherwise the target is overwritten
  // even when nothing failed.
  if (firstError) *firstError = b.first();
  return sets;
}

}  // namespace tarsel::observability
