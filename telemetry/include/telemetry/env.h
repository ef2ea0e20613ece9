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
// OTEL_SERVICE_NAME as "service.name". All of OTEL_RESOURCE_ATTRIBUTES is
// ignored when any member is malformed.
Attributes ResourceAttributesFromEnv();

// Fills what `options` leaves open from OTEL_EXPORTER_OTLP_{TRACES_,
// METRICS_,}{HEADERS,COMPRESSION,CERTIFICATE,TIMEOUT}; the signal's own
// variable wins over the general one. Headers already in `options` win over
// the environment's; "gzip" turns compression on. The endpoint, the
// plaintext choice and a timeout set by the caller are never changed.
// Returns an error only when the certificate file cannot be read.
absl::Status ApplyOtlpEnv(Signal signal, OtlpOptions& options,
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

}  // namespace telemetry
