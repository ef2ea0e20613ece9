// Running telemetry built from the observability configuration: the
// resource, the metrics pipeline (scrape registry, OTLP push or both) with
// the per-protocol metric sets, and the tracing pipeline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/observability.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "observation/instruments.h"
#include "observation/spans.h"
#include "telemetry/metrics.h"
#include "telemetry/prometheus.h"
#include "telemetry/resource.h"
#include "telemetry/trace.h"

namespace tarsel::observability {

inline constexpr char kServiceName[] = "tarsel-mcp-gateway";

// Shared with every stream; never changes after construction.
struct Telemetry {
  observability::Tracer tracer;
  std::shared_ptr<const MCPMetrics> mcp;
  MetricSets protocols;
  // The operator opted in to the OpenTelemetry MCP conventions: MCP spans
  // carry their attributes and name, and "mcp.server.operation.duration" is
  // recorded.
  bool semconv = false;

  // The metric set of `protocol`, or null before the sets are built.
  const MCPMetrics* ProtocolMetrics(Protocol protocol) const {
    return SetOf(protocols, protocol).get();
  }
};

// The tracer of `t`, or the absent tracer.
inline const Tracer& TracerOrNil(const Telemetry* t) {
  static const Tracer kAbsent;
  return t ? t->tracer : kAbsent;
}

using Deadline = std::chrono::steady_clock::time_point;

// Renders the scrape registry for a request's Accept header.
using ScrapeHandler =
    std::function<telemetry::prometheus::Exposition(std::string_view accept)>;

class Provider {
 public:
  Provider();
  ~Provider();

  const std::shared_ptr<Telemetry>& telemetry() const { return telemetry_; }
  // The scrape handler; empty when there is no scrape endpoint.
  const ScrapeHandler& Handler() const { return handler_; }
  // ":9106", or empty without a scrape endpoint.
  const std::string& Addr() const { return addr_; }
  // "/metrics", or empty when metrics are off.
  const std::string& Path() const { return path_; }

  // Runs the shutdown hooks in order (meters, then tracer), each with the
  // same deadline; the failures are joined, one per line.
  Error Shutdown(Deadline deadline);

 private:
  friend Result<std::unique_ptr<Provider>> NewProvider(
      const std::optional<config::Observability>&, std::string_view,
      std::string_view, std::string_view, const log::Logger&);
  Error InitMetrics(const std::optional<config::Metrics>& cfg,
                    const telemetry::Resource& resource,
                    const log::Logger& logger);
  Error InitTracing(const std::optional<config::Tracing>& cfg,
                    const telemetry::Resource& resource,
                    std::string_view service, const log::Logger& logger);

  std::shared_ptr<Telemetry> telemetry_;
  ScrapeHandler handler_;
  std::string addr_;
  std::string path_;
  std::shared_ptr<telemetry::prometheus::Registry> registry_;
  std::unique_ptr<telemetry::MeterProvider> meters_;
  std::unique_ptr<telemetry::TracerProvider> tracers_;
  std::vector<std::function<Error(Deadline)>> shutdown_;
};

// Builds the provider for the gateway; the scrape port defaults to 9106.
Result<std::unique_ptr<Provider>> NewMCP(
    const std::optional<config::Observability>& cfg, std::string_view version,
    std::string_view commit, const log::Logger& logger);

Result<std::unique_ptr<Provider>> NewProvider(
    const std::optional<config::Observability>& cfg, std::string_view service,
    std::string_view version, std::string_view commit,
    const log::Logger& logger);

// The SDK's default resource merged with service.name, service.version and
// service.commit (each cut to 128 bytes, "unset" when empty).
telemetry::Resource NewResource(std::string_view service,
                                std::string_view version,
                                std::string_view commit);

std::vector<telemetry::HistogramView> HistogramViews();

// Whether an OTEL_SEMCONV_STABILITY_OPT_IN value (a comma-separated list)
// names "gen_ai_latest_experimental"; other members are ignored.
bool SemconvOptIn(std::string_view value);

// Parent-based sampler with a trace-id ratio root.
std::shared_ptr<telemetry::Sampler> Sampler(double ratio);

// The instrumentation scope name of the meter and the tracer.
std::string_view ModulePath();

}  // namespace tarsel::observability
