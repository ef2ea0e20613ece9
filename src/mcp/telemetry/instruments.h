// The per-protocol metric sets: four instruments for each protocol a route
// can carry ("mcp", "a2a", "rest", "unknown").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "telemetry/metrics.h"

namespace tarsel::observability {

// The protocols that get a metric set, in creation order.
inline constexpr const char* kProtocols[] = {"mcp", "a2a", "rest", "unknown"};

struct MCPMetrics {
  std::string protocol;
  // False when metrics are switched off: nothing is recorded.
  bool enabled = false;
  telemetry::Counter requests;        // streams finished
  telemetry::UpDownCounter inFlight;  // streams under way
  telemetry::Histogram duration;      // observation lifetime, seconds
  telemetry::Counter quality;         // observation quality per direction
};

using MetricSets = std::map<std::string, std::shared_ptr<const MCPMetrics>>;

// Creates the four sets on `meter`. Returns the sets and the first
// instrument-creation error (creation goes on after one).
MetricSets buildInstruments(const telemetry::Meter& meter, bool enabled,
                            Error* firstError);

}  // namespace tarsel::observability
