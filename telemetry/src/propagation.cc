/*
 * Carries a span context across process boundaries in the W3C "traceparent" and "tracestate"
 * headers. Extraction parses traceparent first and gives up with an empty context if it is
 * malformed; tracestate is read after that, and a bad one costs nothing but itself. Injection
 * writes the same headers through the caller's setter. The functions share no state.
 */
#include "telemetry/propagation.h"

#include <set>

#include "text.h"

namespace telemetry {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed
}

// Parses 2*N lower-case hex characters into `out`.
template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  // The length check keeps the indexing below in range. On a bad digit `out` may be partly
  // written, so callers discard it.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool ParseTraceParent(std::string_view value, SpanContext& ctx) {
  value = internal::Trim(value);
  // The layout is 2, 32, 16 and 2 hex digits joined by dashes, hence dashes at 2, 35 and 52 and a
  // length of 55.
  if (value.size() < 55 || value[2] != '-' || value[35] != '-' ||
      value[52] != '-') {
    return false;
  }
  std::array<uint8_t, 1> version, flags;
  // Version ff is forbidden by the specification.
  if (!ParseHex(value.substr(0, 2), version) || version[0] == 0xff) {
    return false;
  }
  // Version 00 is exactly 55 characters; later versions may append fields
  // after a "-".
  if (version[0] == 0 && value.size() != 55) return false;
  if (value.size() > 55 && value[55] != '-') return false;
  if (!ParseHex(value.substr(3, 32), ctx.trace_id) ||
      !ParseHex(value.substr(36, 16), ctx.span_id) ||
      !ParseHex(value.substr(53, 2), flags)) {
    return false;
  }
  // Other flag bits are dropped. IsValid then rejects all-zero ids, which parse as good hex.
  ctx.trace_flags = flags[0] & kTraceFlagSampled;
  return ctx.IsValid();
}

bool KeyChar(char c) {
  return internal::IsLower(c) || internal::IsDigit(c) || c == '_' || c == '-' ||
         c == '*' || c == '/';
}

// A plain key has up to 256 characters and starts with a letter. In "tenant@system" the parts are
// limited to 241 and 14, and the first may start with a digit. A second "@" fails in KeyChar.
bool ValidKey(std::string_view key) {
  const size_t at = key.find('@');
  const auto part_ok = [](std::string_view p, size_t max, bool digit_first) {
    if (p.empty() || p.size() > max) return false;
    if (!(internal::IsLower(p[0]) ||
          (digit_first && internal::IsDigit(p[0])))) {
      return false;
    }
    for (char c : p) {
      if (!KeyChar(c)) return false;
    }
    return true;
  };
  if (at == std::string_view::npos) return part_ok(key, 256, false);
  return part_ok(key.substr(0, at), 241, true) &&
         part_ok(key.substr(at + 1), 14, false);
}

bool ValidValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// The tracestate list re-joined without optional white space, or nullopt
// when a member is malformed, a key repeats, or there are more than 32.
std::optional<std::string> ParseTraceState(std::string_view value) {
  std::vector<std::string> members;
  // The views point into `value`, not into `members`, whose strings move as the vector grows.
  std::set<std::string_view> keys;
  for (std::string_view m : internal::Split(value, ',')) {
    m = internal::Trim(m);
    // Empty members are legal and do not count towards the 32.
    if (m.empty()) continue;
    const size_t eq = m.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = m.substr(0, eq);
    if (!ValidKey(key) || !ValidValue(m.substr(eq + 1)) ||
        !keys.insert(key).second) {
      return std::nullopt;
    }
    members.emplace_back(m);
  }
  if (members.size() > 32) return std::nullopt;
  std::string out;
  for (const std::string& m : members) {
    if (!out.empty()) out += ',';
    out += m;
  }
  return out;
}

}  // namespace

SpanContext ExtractTraceContext(HeaderGetter get) {
  SpanContext ctx;
  const std::optional<std::string_view> parent = get("traceparent");
  // A fresh context is returned because a failed parse may have filled part of `ctx`.
  if (!parent || !ParseTraceParent(*parent, ctx)) return SpanContext{};
  ctx.remote = true;
  if (const std::optional<std::string_view> state = get("tracestate")) {
    if (std::optional<std::string> parsed = ParseTraceState(*state)) {
      ctx.trace_state = std::move(*parsed);
    }
  }
  return ctx;
}

void InjectTraceContext(const SpanContext& context, HeaderSetter set) {
  if (!context.IsValid()) return;
  set("traceparent",
      internal::Cat("00-", context.TraceIdHex(), "-", context.SpanIdHex(),
                    context.IsSampled() ? "-01" : "-00"));
  if (!context.trace_state.empty()) set("tracestate", context.trace_state);
}

}  // namespace telemetry
