// The identity of a span as it travels: trace and span ids, trace flags and
// trace state. Metrics use it too, to link a measurement to its span.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace telemetry {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// Fresh random ids, never all zero; from a per-thread generator.
TraceId NewTraceId();
SpanId NewSpanId();

inline constexpr uint8_t kTraceFlagSampled = 0x01;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t trace_flags = 0;
  std::string trace_state{};  // W3C tracestate text, already validated
  bool remote = false;        // came from another process

  // Both ids non-zero.
  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & kTraceFlagSampled) != 0; }
  // Lower-case hexadecimal, 32 and 16 characters.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

}  // namespace telemetry
