#include <algorithm>

#include "absl/random/random.h"
#include "clock.h"
#include "telemetry/trace.h"
#include "text.h"
#include "tracer_state.h"

namespace telemetry {
namespace {

uint64_t ToUnixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

absl::InsecureBitGen& Rng() {
  thread_local absl::InsecureBitGen gen;
  return gen;
}

template <size_t N>
void Fill(std::array<uint8_t, N>& out) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t r = absl::Uniform<uint64_t>(Rng());
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = r >> (8 * j);
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return !b; }));
}

template <size_t N>
bool NonZero(const std::array<uint8_t, N>& a) {
  return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; });
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[a[i] >> 4];
    out[2 * i + 1] = kDigits[a[i] & 15];
  }
  return out;
}

// Keeps the first `n` characters of `s`: a character starts at every byte
// that is not a UTF-8 continuation byte.
void CutChars(std::string& s, size_t n) {
  if (s.size() <= n) return;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80 && chars++ == n) {
      s.resize(i);
      return;
    }
  }
}

void Limit(AttributeValue& v, size_t n) {
  if (n == SIZE_MAX) return;
  if (auto* s = std::get_if<std::string>(&v)) {
    CutChars(*s, n);
  } else if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
    for (std::string& item : *list) CutChars(item, n);
  }
}

}  // namespace

TraceId NewTraceId() {
  TraceId id;
  Fill(id);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  Fill(id);
  return id;
}

bool SpanContext::IsValid() const {
  return NonZero(trace_id) && NonZero(span_id);
}
std::string SpanContext::TraceIdHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id); }

Span::Span(SpanContext context) : context_(std::move(context)) {}

Span::Span(SpanContext context, std::shared_ptr<internal::TracerState> tracer)
    : context_(std::move(context)),
      recording_(true),
      tracer_(std::move(tracer)) {}

// A span dropped without End is not exported: only ended spans are.
Span::~Span() = default;

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (!recording_) return;
  Limit(value, tracer_->core->limits.max_attribute_value_length);
  for (KeyValue& kv : data_.attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  if (data_.attributes.size() >= tracer_->core->limits.max_attributes) {
    data_.dropped_attributes++;
    return;
  }
  data_.attributes.push_back({std::string(key), std::move(value)});
}

void Span::SetAttributes(Attributes attributes) {
  if (!recording_) return;
  for (KeyValue& kv : attributes) SetAttribute(kv.key, std::move(kv.value));
}

void Span::AddEvent(std::string_view name, Attributes attributes,
                    std::optional<std::chrono::system_clock::time_point> time) {
  if (!recording_) return;
  const SpanLimits& limits = tracer_->core->limits;
  if (data_.events.size() >= limits.max_events) {
    data_.dropped_events++;
    return;
  }
  Attributes kept;
  for (KeyValue& kv : attributes) {
    if (kept.size() >= limits.max_event_attributes) break;
    Limit(kv.value, limits.max_attribute_value_length);
    telemetry::SetAttribute(kept, kv.key, std::move(kv.value));
  }
  data_.events.push_back({std::string(name),
                          time ? ToUnixNano(*time) : internal::NowUnixNano(),
                          std::move(kept)});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!recording_ || data_.status == StatusCode::kOk) return;
  if (code == StatusCode::kUnset) return;
  data_.status = code;
  data_.status_description =
      code == StatusCode::kError ? std::string(description) : std::string();
}

void Span::UpdateName(std::string_view name) {
  if (recording_) data_.name = name;
}

void Span::End(std::optional<std::chrono::system_clock::time_point> end_time) {
  if (!recording_) return;
  recording_ = false;
  data_.end_unix_nano =
      end_time ? ToUnixNano(*end_time) : internal::NowUnixNano();
  internal::ProviderCore& core = *tracer_->core;
  if (core.processor != nullptr &&
      !core.shut_down.load(std::memory_order_acquire)) {
    core.processor->OnEnd(SpanDataPtr(shared_from_this(), &data_));
  }
}

SpanPtr Tracer::StartSpan(std::string_view name,
                          const StartSpanOptions& options) const {
  const SpanContext* parent =
      options.parent && options.parent->IsValid() ? &*options.parent : nullptr;
  if (state_ == nullptr) {
    // No-op: propagate the parent's context unchanged.
    return std::make_shared<Span>(parent ? *parent : SpanContext{});
  }
  SpanContext ctx;
  ctx.trace_id = parent ? parent->trace_id : NewTraceId();
  ctx.span_id = NewSpanId();
  if (parent) ctx.trace_state = parent->trace_state;
  const bool sampled =
      state_->core->sampler->ShouldSample(parent, ctx.trace_id) ==
      SamplingDecision::kRecordAndSample;
  ctx.trace_flags = sampled ? kTraceFlagSampled : 0;
  if (!sampled || state_->core->shut_down.load(std::memory_order_acquire)) {
    return std::make_shared<Span>(std::move(ctx));
  }
  auto span = std::make_shared<Span>(ctx, state_);
  SpanData& data = span->data_;
  data.name = name;
  data.context = std::move(ctx);
  if (parent) {
    data.parent_span_id = parent->span_id;
    data.parent_remote = parent->remote;
  }
  data.kind = options.kind;
  data.start_unix_nano = options.start_time ? ToUnixNano(*options.start_time)
                                            : internal::NowUnixNano();
  data.resource = state_->core->resource.get();
  data.scope = state_->scope.get();
  data.attributes.reserve(8);
  if (!options.attributes.empty()) span->SetAttributes(options.attributes);
  return span;
}

}  // namespace telemetry
