// W3C Trace Context ("traceparent", "tracestate") as plain functions; no
// process-wide propagator exists.
//
//   telemetry::SpanContext parent = telemetry::ExtractTraceContext(
//       [&](std::string_view key) -> std::optional<std::string_view> {
//         auto it = headers.find(std::string(key));
//         if (it == headers.end()) return std::nullopt;
//         return it->second;
//       });
//   if (parent.IsValid()) options.parent = parent;
#pragma once

#include <optional>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "telemetry/trace.h"

namespace telemetry {

// Looks a header up by its lower-case name.
using HeaderGetter =
    absl::FunctionRef<std::optional<std::string_view>(std::string_view)>;
using HeaderSetter =
    absl::FunctionRef<void(std::string_view key, std::string_view value)>;

// The remote span context carried by "traceparent" and "tracestate", or an
// invalid context when "traceparent" is absent or malformed. A malformed
// "tracestate" is dropped; the "traceparent" still counts. Of the trace
// flags only the sampled bit is kept.
SpanContext ExtractTraceContext(HeaderGetter get);

// Writes "traceparent" (version 00) and, when non-empty, "tracestate" for a
// valid context; writes nothing for an invalid one.
void InjectTraceContext(const SpanContext& context, HeaderSetter set);

}  // namespace telemetry
