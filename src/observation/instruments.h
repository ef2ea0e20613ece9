// The per-protocol metric sets: four instruments for each protocol a route
// can carry ("mcp", "a2a", "rest", "unknown").
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/error.h"
#include "extproc/protocol.h"
#include "telemetry/metrics.h"

namespace tarsel::observability {

using mcp::Protocol;

struct MCPMetrics {
  Protocol protocol = Protocol::kUnknown;
  // False when metrics are switched off: nothing is recorded.
  bool enabled = false;
  telemetry::Counter requests;         // streams finished
  telemetry::UpDownCounter in_flight;  // streams under way
  telemetry::Histogram duration;       // observation lifetime, seconds
  telemetry::Counter quality;          // observation quality per direction
  // "mcp.server.operation.duration", on the "mcp" set only and only when
  // the operator opted in to the OpenTelemetry MCP conventions.
  bool semconv = false;
  telemetry::Histogram operation_duration;
};

// One set per protocol, indexed by Protocol.
using MetricSets =
    std::array<std::shared_ptr<const MCPMetrics>, mcp::kProtocolCount>;

// The set of `protocol` in `sets`.
inline const std::shared_ptr<const MCPMetrics>& SetOf(const MetricSets& sets,
                                                      Protocol protocol) {
  return sets[static_cast<size_t>(protocol)];
}

// Creates the four sets on `meter`. Returns the sets and the first
// instrument-creation error (creation goes on after one).
MetricSets BuildInstruments(const telemetry::Meter& meter, bool enabled,
                            Error* first_error);

inline constexpr char kOperationDurationName[] =
    "mcp.server.operation.duration";
// The buckets of that histogram, in seconds.
telemetry::HistogramView SemconvView();
// Adds that histogram to the "mcp" set of `sets`; a creation error is
// stored in `*first_error`.
void AddSemconvInstruments(const telemetry::Meter& meter, MetricSets& sets,
                           Error* first_error);

}  // namespace tarsel::observability
