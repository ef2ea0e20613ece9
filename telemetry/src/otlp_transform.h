// Conversion of spans and metrics to OTLP requests. Every string is made
// valid UTF-8 on the way.
#pragma once

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/metrics.h"
#include "telemetry/trace.h"

namespace telemetry::internal {

// Encodes `spans` as the bytes of one ExportTraceServiceRequest into `out`
// (replacing what it held; its capacity is kept for the next batch). Spans
// are grouped by resource, then by scope, in order of first appearance, and
// every field is written as the protobuf library would write it, so that
// the bytes equal those of the message built and serialised field by field.
// Writing the wire format directly spares a batch the message tree, with
// its allocations on the way in and frees on the way out.
class SpanEncoder {
 public:
  void Encode(const std::vector<SpanDataPtr>& spans, std::string* out);

 private:
  struct Group {
    const Resource* resource = nullptr;
    const InstrumentationScope* scope = nullptr;
    std::vector<const SpanData*> spans;
    bool done = false;  // written out
  };
  // Kept between batches with their capacity; only the first `groups_used_`
  // are in use.
  std::vector<Group> groups_;
  size_t groups_used_ = 0;
};

void ToProto(
    const ResourceMetrics& metrics,
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest*
        out);

}  // namespace telemetry::internal
