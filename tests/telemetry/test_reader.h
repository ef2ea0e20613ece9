// A reader that collects when the test asks.
#pragma once

#include <memory>

#include "telemetry/metrics.h"

namespace telemetry::testing {

class TestReader : public MetricReader {
 public:
  // With `delta`, counters and histograms are collected as delta points.
  explicit TestReader(bool delta = false) : delta_(delta) {}
  Temporality TemporalityFor(InstrumentKind kind) const override {
    return delta_ && kind != InstrumentKind::kUpDownCounter
               ? Temporality::kDelta
               : Temporality::kCumulative;
  }
  void Attach(std::shared_ptr<MetricProducer> p) override { producer_ = p; }
  absl::Status ForceFlush(Deadline) override { return absl::OkStatus(); }
  absl::Status Shutdown(Deadline) override { return absl::OkStatus(); }
  ResourceMetrics Collect() { return producer_->Collect(); }

  // The one metric named `name`, or null.
  const MetricData* Find(const ResourceMetrics& rm, std::string_view name) {
    for (const ScopeMetrics& s : rm.scopes) {
      for (const MetricData& m : s.metrics) {
        if (m.name == name) return &m;
      }
    }
    return nullptr;
  }

 private:
  const bool delta_;
  std::shared_ptr<MetricProducer> producer_;
};

}  // namespace telemetry::testing
