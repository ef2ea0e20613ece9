// Spans and metrics as OTLP requests. Every string is made valid UTF-8 on
// the way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "telemetry/metrics.h"
#include "telemetry/trace.h"

namespace telemetry::internal {

// Bytes written by an encoder, kept for the next encoding: it grows as
// needed and is never zero-filled.
class EncodeBuffer {
 public:
  std::string_view bytes() const { return {data_.get(), size_}; }
  size_t capacity() const { return capacity_; }
  // Frees the memory (after an unusually large batch).
  void Release() { *this = EncodeBuffer(); }

 private:
  friend class WireWriter;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Replaces `out`'s bytes with the serialised ExportTraceServiceRequest for
// `spans`: one ResourceSpans per resource and one ScopeSpans per scope, in
// the order they first appear, spans in batch order.
void EncodeSpans(const std::vector<SpanDataPtr>& spans, EncodeBuffer* out);

void ToProto(
    const ResourceMetrics& metrics,
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest*
        out);

}  // namespace telemetry::internal
