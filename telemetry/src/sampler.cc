/*
 * Decides at span start whether a span is recorded. A valid parent's sampled flag is followed;
 * otherwise the trace id is compared with a bound fixed at construction, so equal ids and ratios
 * give equal decisions.
 */
#include <cmath>

#include "telemetry/trace.h"

namespace telemetry {
namespace {

class ParentBasedRatioSampler : public Sampler {
 public:
  explicit ParentBasedRatioSampler(double ratio) {
    if (ratio >= 1) {
      always_ = true;
    } else if (ratio > 0) {
      // The ratio is below 1 here, so the product fits; 0.5 gives 2^62.
      bound_ = static_cast<uint64_t>(ratio * 0x1p63);
    }  // ratio 0, negative or NaN: no root span is sampled
  }

  SamplingDecision ShouldSample(const SpanContext* parent,
                                const TraceId& trace_id) const override {
    if (parent != nullptr && parent->IsValid()) {
      return parent->IsSampled() ? SamplingDecision::kRecordAndSample
                                 : SamplingDecision::kDrop;
    }
    if (always_) return SamplingDecision::kRecordAndSample;
    uint64_t x = 0;
    // Reads the id's last 8 bytes as a big-endian number; the shift below brings it to the bound's
    // 63-bit range.
    for (int i = 8; i < 16; ++i) x = (x << 8) | trace_id[i];
    return (x >> 1) < bound_ ? SamplingDecision::kRecordAndSample
                             : SamplingDecision::kDrop;
  }

 private:
  bool always_ = false;
  uint64_t bound_ = 0;
};

}  // namespace

std::shared_ptr<Sampler> ParentBasedTraceIdRatio(double ratio) {
  return std::make_shared<ParentBasedRatioSampler>(ratio);
}

std::shared_ptr<Sampler> ParentBasedAlwaysOn() {
  return std::make_shared<ParentBasedRatioSampler>(1.0);
}

}  // namespace telemetry
