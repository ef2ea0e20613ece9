#include "observation/protocol_metrics.h"

#include <span>

namespace tarsel::mcp {
namespace {

// "mcp.server.operation.duration" of a classified MCP request. Tool, prompt
// and version texts come from clients: the metric layer's cardinality limit
// folds distinct sets past it into one overflow series.
void RecordOperation(const MCPMetrics& set, const MCPResult& result,
                     const MCPSemconv& sc, std::chrono::nanoseconds elapsed,
                     const telemetry::SpanContext& context) {
  telemetry::Label labels[8] = {{"", ""}, {"", ""}, {"", ""}, {"", ""},
                                {"", ""}, {"", ""}, {"", ""}, {"", ""}};
  size_t n = 0;
  labels[n++] = {"mcp.method.name", sc.method};
  if (!sc.tool.empty()) {
    labels[n++] = {"gen_ai.tool.name", sc.tool};
    labels[n++] = {"gen_ai.operation.name", "execute_tool"};
  }
  if (!sc.prompt.empty()) labels[n++] = {"gen_ai.prompt.name", sc.prompt};
  char type_buf[24], code_buf[24];
  if (std::string_view type = SemconvErrorType(result, sc, type_buf);
      !type.empty())
    labels[n++] = {"error.type", type};
  if (std::string_view code = SemconvStatusCode(sc, code_buf); !code.empty())
    labels[n++] = {"rpc.response.status_code", code};
  if (!sc.protocol_version.empty())
    labels[n++] = {"mcp.protocol.version", sc.protocol_version};
  labels[n++] = {"network.transport", "tcp"};
  set.operation_duration.Record(std::chrono::duration<double>(elapsed).count(),
                                std::span<const telemetry::Label>(labels, n),
                                context);
}

}  // namespace

const MCPMetrics* MCPOrNil(const Telemetry* t) {
  return t ? t->mcp.get() : nullptr;
}

bool MCPEnabled(const Telemetry* t) {
  if (t == nullptr) return false;
  if (t->tracer.on()) return true;
  const MCPMetrics* m = MCPOrNil(t);
  return m != nullptr && m->enabled;
}

const MCPMetrics* ProtocolMetrics(const Telemetry* t, Protocol protocol) {
  if (t == nullptr) return nullptr;
  if (protocol == Protocol::kMCP) return MCPOrNil(t);
  return t->ProtocolMetrics(protocol);
}

void Started(const MCPMetrics* set, const observability::Span& span) {
  if (set == nullptr || !set->enabled) return;
  set->in_flight.Add(1, {}, span.Context());
}

void Finished(const MCPMetrics* set, const observability::Span& span,
              const MCPResult& result, std::chrono::nanoseconds elapsed,
              const MCPSemconv* semconv) {
  if (set == nullptr || !set->enabled) return;
  // Both label values come from closed sets, so they are never empty and
  // never longer than an attribute may be.
  std::string_view category = ProtocolMethod(set->protocol, result.method);
  std::string_view outcome = MCPOutcomeName(result.outcome);
  const telemetry::Label attrs[] = {{"method_category", category},
                                    {"outcome", outcome}};
  // Recorded with the stream's span, so that a sampled stream links its
  // points to its trace.
  const telemetry::SpanContext& context = span.Context();
  set->requests.Add(1, attrs, context);
  set->duration.Record(std::chrono::duration<double>(elapsed).count(), attrs,
                       context);
  set->in_flight.Add(-1, {}, context);
  set->quality.Add(
      1,
      {{"phase", "request"},
       {"observation_state", ObservationStateName(result.request_state)}},
      context);
  set->quality.Add(
      1,
      {{"phase", "response"},
       {"observation_state", ObservationStateName(result.response_state)}},
      context);
  if (set->semconv && semconv != nullptr && !result.method.empty())
    RecordOperation(*set, result, *semconv, elapsed, context);
}

}  // namespace tarsel::mcp
