// The tracing facade every caller goes through: a disabled or absent tracer
// and an empty span make every call a no-op, and attribute values are cut to
// fixed limits with the cut announced by a "<key>.truncated" flag.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "telemetry/trace.h"

namespace tarsel::observability {

// Value limits in bytes (string lists: entries).
inline constexpr size_t kMaxAttrBytes = 128;
inline constexpr size_t kMaxContentBytes = 4096;
inline constexpr size_t kMaxSliceEntries = 16;

class Span;

// The process's tracer. The default-constructed value is the absent tracer.
class Tracer {
 public:
  Tracer() = default;
  Tracer(telemetry::Tracer tracer, bool enabled, std::string processor,
         bool capture_content);

  bool present() const { return state_ != nullptr; }
  // Present and enabled.
  bool on() const { return state_ && state_->enabled; }
  bool CaptureContent() const { return state_ && state_->capture_content; }
  // A copy with capture_content replaced; absent stays absent.
  Tracer WithCaptureContent(bool capture) const;
  // True when on() and `current` (the span the caller's context carries) is
  // recording.
  bool Recording(const Span& current) const;
  // The service name recorded as the span processor.
  std::string_view processor() const {
    return state_ ? std::string_view(state_->processor) : std::string_view();
  }
  // The platform tracer (a no-op one when absent).
  const telemetry::Tracer& platform() const;

 private:
  struct State {
    telemetry::Tracer tracer;
    bool enabled = false;
    std::string processor;
    bool capture_content = false;
  };
  std::shared_ptr<const State> state_;
};

// One traced stream's span. Copies share the platform span; the empty value
// ignores everything.
class Span {
 public:
  Span() = default;
  explicit Span(telemetry::SpanPtr span) : span_(std::move(span)) {}

  bool empty() const { return span_ == nullptr; }

  // With an error: status Error, description cut to 128 bytes. Then ends.
  void End(const Error& err = Error());
  // Renames the span (cut to 128 bytes); an empty name changes nothing.
  void SetName(std::string_view name);
  // key, value, key, value...: string attributes ("unset" for empty values,
  // 128-byte byte cut), then a true "<key>.truncated" for each cut value.
  void SetAttrs(std::span<const std::string_view> kvs);
  void SetAttrs(std::initializer_list<std::string_view> kvs) {
    SetAttrs(std::span<const std::string_view>(kvs.begin(), kvs.size()));
  }
  // Content attributes: 4,096-byte cut to the longest valid UTF-8 prefix,
  // the flag set before the value.
  void SetStructuredAttrs(std::span<const std::string_view> kvs);
  void SetStructuredAttrs(std::initializer_list<std::string_view> kvs) {
    SetStructuredAttrs(
        std::span<const std::string_view>(kvs.begin(), kvs.size()));
  }
  void SetInt(std::string_view key, int64_t value);
  void SetBool(std::string_view key, bool value);
  // At most 16 entries of at most 128 bytes (valid UTF-8 prefixes); true
  // when anything was dropped or cut.
  bool SetStringSlice(std::string_view key,
                      std::span<const std::string> values);
  void AddEvent(std::string_view name,
                std::initializer_list<std::string_view> kvs = {});
  void AddEventAt(std::string_view name,
                  std::chrono::system_clock::time_point at,
                  std::initializer_list<std::string_view> kvs = {});
  bool Recording() const;
  // 32 lower-case hex digits, or "" for an empty or invalid span.
  std::string TraceID() const;

  const telemetry::SpanPtr& platform() const { return span_; }
  // The span's context; an empty span has the invalid one.
  const telemetry::SpanContext& Context() const;

 private:
  telemetry::SpanPtr span_;
};

// The longest prefix of `s` of at most `max` bytes that is valid UTF-8.
std::string_view ValidPrefix(std::string_view s, size_t max);

}  // namespace tarsel::observability
