// OTLP/gRPC exporters for spans and metrics.
//
//   telemetry::OtlpOptions options{.endpoint = "collector:4317"};
//   telemetry::ApplyOtlpEnv(telemetry::Signal::kTraces, options);
//   absl::StatusOr<std::unique_ptr<telemetry::SpanExporter>> exporter =
//       telemetry::NewOtlpSpanExporter(options);
//
// Every string sent (resource, scope, names, attribute keys and values,
// descriptions, units, trace state) is made valid UTF-8 first: each invalid
// byte becomes U+FFFD, because a receiver rejects a whole request over one
// invalid string. Connections are made lazily: an unreachable collector
// fails exports, never construction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "telemetry/metrics.h"
#include "telemetry/trace.h"

namespace telemetry {

enum class TemporalityPreference { kCumulative, kDelta, kLowMemory };

struct OtlpOptions {
  // "host:port"; a leading "http://" or "https://" is ignored.
  std::string endpoint{};
  // Plaintext when true; TLS otherwise.
  bool insecure = false;
  // PEM roots for TLS; empty means the system trust store.
  std::string root_certificates_pem{};
  // PEM client certificate chain and private key for mutual TLS; used only
  // when both are given.
  std::string client_certificate_pem{};
  std::string client_key_pem{};
  // gRPC metadata sent with every export. Values are credentials: they are
  // never logged or put in error texts.
  std::map<std::string, std::string> headers{};
  bool gzip = false;
  // Time allowed per export (the caller's deadline may shorten it).
  std::chrono::milliseconds timeout{10000};
  // Metrics only: which instrument kinds are pushed as delta points.
  TemporalityPreference temporality = TemporalityPreference::kCumulative;
};

// Counters and histograms as delta points under kDelta and kLowMemory
// (the two differ only for asynchronous counters, which this layer does not
// have); up-down counters stay cumulative under every preference.
Temporality TemporalityOf(TemporalityPreference preference,
                          InstrumentKind kind);

absl::StatusOr<std::unique_ptr<SpanExporter>> NewOtlpSpanExporter(
    const OtlpOptions& options);
absl::StatusOr<std::unique_ptr<MetricExporter>> NewOtlpMetricExporter(
    const OtlpOptions& options);

}  // namespace telemetry
