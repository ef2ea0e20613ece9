// The standard OpenTelemetry environment variables, for the settings that
// callers leave open. Malformed values are ignored and reported through the
// error handler (header values never appear in the report).
#pragma once

#include <string_view>

#include "telemetry/attributes.h"
#include "telemetry/metrics.h"
#include "telemetry/otlp.h"
#include "telemetry/trace.h"

namespace telemetry {

inline constexpr std::string_view kSdkName = "tarsel-telemetry";
inline constexpr std::string_view kSdkVersion = "0.1.0";

enum class Signal { kTraces, kMetrics };

// OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values percent-decoded), then
// OTEL_SERVICE_NAME as "service.name". A value with any malformed member is
// reported (by position) and discarded whole.
Attributes ResourceAttributesFromEnv();

// Why gRPC would refuse `key` (lower case) with `value` as call metadata:
// a key outside 0-9 a-z - _ ., a key beginning "grpc-", or a value byte
// outside printable ASCII (0x20-0x7E) unless the key ends in "-bin". Empty
// when gRPC takes the pair. gRPC aborts the process on a call carrying such
// metadata, so nothing it refuses may reach a call.
std::string_view GrpcMetadataFault(std::string_view key,
                                   std::string_view value);

// Fills what `options` leaves open from OTEL_EXPORTER_OTLP_{TRACES_,
// METRICS_,}{HEADERS,COMPRESSION,CERTIFICATE,CLIENT_CERTIFICATE,CLIENT_KEY,
// TIMEOUT} and, for metrics, OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE;
// the signal's own variable wins over the general one. Headers already in
// `options` win over the environment's, and a malformed header member, or
// one that is not valid gRPC metadata, is dropped alone; "gzip" turns
// compression on. The endpoint, the plaintext
// choice and a timeout set by the caller are never changed. Nothing here
// fails: a file that cannot be read and a malformed value are reported
// through the error handler and left out (header values never appear in a
// report), so the exporter still starts.
void ApplyOtlpEnv(Signal signal, OtlpOptions& options,
                  bool timeout_fixed_by_caller = false);

// OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_MAX_EXPORT_BATCH_SIZE,
// OTEL_BSP_SCHEDULE_DELAY and OTEL_BSP_EXPORT_TIMEOUT (milliseconds) over
// `defaults`.
BatchSpanProcessorOptions BatchSpanProcessorOptionsFromEnv(
    BatchSpanProcessorOptions defaults = {});

// OTEL_METRIC_EXPORT_INTERVAL and OTEL_METRIC_EXPORT_TIMEOUT (milliseconds)
// over `defaults`.
PeriodicReaderOptions PeriodicReaderOptionsFromEnv(
    PeriodicReaderOptions defaults = {});

// OTEL_METRICS_EXEMPLAR_FILTER: "trace_based" (the default), "always_on" or
// "always_off".
ExemplarFilter ExemplarFilterFromEnv();

// OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT (else OTEL_ATTRIBUTE_COUNT_LIMIT),
// OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT (else
// OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT), OTEL_SPAN_EVENT_COUNT_LIMIT,
// OTEL_SPAN_LINK_COUNT_LIMIT, OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT and
// OTEL_LINK_ATTRIBUTE_COUNT_LIMIT over `defaults`.
SpanLimits SpanLimitsFromEnv(SpanLimits defaults = {});

}  // namespace telemetry
