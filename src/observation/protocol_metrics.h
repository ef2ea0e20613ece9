// Counting and timing each observed stream once, by the protocol its route
// carries, with low-cardinality method categories and observation quality.
#pragma once

#include <chrono>
#include <string_view>

#include "observation/provider.h"
#include "observation/result.h"
#include "observation/spans.h"

namespace tarsel::mcp {

using observability::MCPMetrics;
using observability::Telemetry;

// The "mcp" set, or null.
const MCPMetrics* MCPOrNil(const Telemetry* t);
// Whether streams are observed at all: tracing is on, or the "mcp" set is
// present and enabled.
bool MCPEnabled(const Telemetry* t);
// The set of `protocol`; Protocol::kMCP gives MCPOrNil.
const MCPMetrics* ProtocolMetrics(const Telemetry* t, Protocol protocol);

// One more stream under way on `set` (nothing for a null or disabled set).
// `span` is the stream's span: a sampled one becomes the exemplar of what is
// recorded here and in Finished.
void Started(const MCPMetrics* set, const observability::Span& span);
// The finished stream: request count and duration by method category and
// outcome, one less under way, and the quality of each direction. With the
// conventions' facts of an MCP stream (the operator's opt-in), also
// "mcp.server.operation.duration".
void Finished(const MCPMetrics* set, const observability::Span& span,
              const MCPResult& result, std::chrono::nanoseconds elapsed,
              const MCPSemconv* semconv = nullptr);

}  // namespace tarsel::mcp
