// Conversion of spans and metrics to OTLP requests. Every string is made
// valid UTF-8 on the way.
#pragma once

#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/metrics.h"
#include "telemetry/trace.h"

namespace telemetry::internal {

void ToProto(
    const std::vector<SpanDataPtr>& spans,
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out);

void ToProto(
    const ResourceMetrics& metrics,
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest*
        out);

}  // namespace telemetry::internal
