// A span processor that keeps every span a real tracer provider finishes, for
// tests that read the spans an observation produced.
#pragma once

#include <memory>
#include <vector>

#include "telemetry/trace.h"

namespace tarsel::testing {

class SpanCapture : public telemetry::SpanProcessor {
 public:
  explicit SpanCapture(std::vector<telemetry::SpanDataPtr>* out) : out_(out) {}
  void OnEnd(telemetry::SpanDataPtr span) override { out_->push_back(span); }
  absl::Status ForceFlush(telemetry::Deadline) override {
    return absl::OkStatus();
  }
  absl::Status Shutdown(telemetry::Deadline) override {
    return absl::OkStatus();
  }

 private:
  std::vector<telemetry::SpanDataPtr>* out_;
};

// Provider options whose processor appends every finished span to `out`.
inline telemetry::TracerProviderOptions CaptureInto(
    std::vector<telemetry::SpanDataPtr>* out) {
  telemetry::TracerProviderOptions options;
  options.processor = std::make_unique<SpanCapture>(out);
  return options;
}

}  // namespace tarsel::testing
