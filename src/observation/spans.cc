/*
 * Forwards tracing calls to the platform span and limits the size of text values on the way;
 * without a span or tracer state, calls do nothing or return an empty answer. Names, string
 * attributes, event values and error texts are cut at a byte count, while long content and list
 * entries go through ValidPrefix and end on a whole character. Copies of a Tracer share one
 * immutable state.
 */
#include "observation/spans.h"

#include "base/utf8.h"

namespace tarsel::observability {
namespace {

std::string Clamp(std::string_view v) {
  if (v.empty()) return "unset";
  return std::string(v.substr(0, kMaxAttrBytes));
}

// The pair rule: key, value, key, value; an odd last key is dropped.
telemetry::Attributes Pairs(std::span<const std::string_view> kvs,
                            size_t reserve) {
  telemetry::Attributes out;
  out.reserve(reserve);
  for (size_t i = 0; i + 1 < kvs.size(); i += 2)
    out.push_back({std::string(kvs[i]), Clamp(kvs[i + 1])});
  return out;
}

// Same rule as Clamp without the copy: the result may point into `v`, so it must be used while the
// caller's text is alive.
std::string_view ClampView(std::string_view v) {
  if (v.empty()) return "unset";
  return v.substr(0, kMaxAttrBytes);
}

// One attribute from borrowed texts: copied once, into the span's record.
void Put(telemetry::Span& span, std::string_view key,
         telemetry::LabelValue value) {
  const telemetry::Label label{key, value};
  span.SetAttributeViews(std::span<const telemetry::Label>(&label, 1));
}

std::string Flag(std::string_view key) {
  std::string k(key);
  k += ".truncated";
  return k;
}

}  // namespace

// Decoding is unambiguous from the start, so the longest valid prefix ends
// where the first rune fails to decode within the limit: one forward pass.
std::string_view ValidPrefix(std::string_view s, size_t max) {
  std::string_view p = s.substr(0, max);
  size_t i = 0;
  while (i < p.size()) {
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = base::utf8::ValidPrefixRune(p.substr(i));
    // A rune split by the limit also fails here: "abc€" with max 4 leaves "abc" plus one byte of
    // the three-byte sign, and the result is "abc".
    if (n == 0) break;
    i += n;
  }
  return p.substr(0, i);
}

Tracer::Tracer(telemetry::Tracer tracer, bool enabled, std::string processor,
               bool capture_content)
    : state_(std::make_shared<const State>(State{
          std::move(tracer), enabled, std::move(processor), capture_content})) {
}

Tracer Tracer::WithCaptureContent(bool capture) const {
  if (!state_) return Tracer();
  Tracer t = *this;
  // The state is const and shared, so a new one is built; other copies of this tracer keep their
  // setting.
  t.state_ = std::make_shared<const State>(
      State{state_->tracer, state_->enabled, state_->processor, capture});
  return t;
}

bool Tracer::Recording(const Span& current) const {
  return on() && current.Recording();
}

const telemetry::Tracer& Tracer::platform() const {
  static const telemetry::Tracer kNoop;
  return state_ ? state_->tracer : kNoop;
}

const telemetry::SpanContext& Span::Context() const {
  static const telemetry::SpanContext kInvalid;
  return span_ ? span_->context() : kInvalid;
}

void Span::End(const Error& err) {
  if (!span_) return;
  // The status has to precede End: by OpenTelemetry's rules an ended span takes no more changes.
  if (err) {
    span_->SetStatus(telemetry::StatusCode::kError,
                     std::string_view(err.message()).substr(0, kMaxAttrBytes));
  }
  span_->End();
}

void Span::SetName(std::string_view name) {
  if (!span_ || name.empty()) return;
  span_->UpdateName(name.substr(0, kMaxAttrBytes));
}

void Span::SetAttrs(std::span<const std::string_view> kvs) {
  if (!span_) return;
  for (size_t i = 0; i + 1 < kvs.size(); i += 2)
    Put(*span_, kvs[i], ClampView(kvs[i + 1]));
  // A second pass puts the flags after all the values. A value of 128 bytes passes whole and
  // unflagged; one of 129 is cut to 128 and flagged.
  for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
    if (kvs[i + 1].size() > kMaxAttrBytes) Put(*span_, Flag(kvs[i]), true);
  }
}

void Span::SetStructuredAttrs(std::span<const std::string_view> kvs) {
  if (!span_) return;
  for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
    std::string_view v = kvs[i + 1];
    if (v.empty()) {
      Put(*span_, kvs[i], "unset");
    } else if (v.size() > kMaxContentBytes) {
      // The kept text can be shorter than 4,096 bytes: if a two-byte character starts at offset
      // 4,095, only the 4,095 bytes before it remain.
      Put(*span_, Flag(kvs[i]), true);
      Put(*span_, kvs[i], ValidPrefix(v, kMaxContentBytes));
    } else {
      Put(*span_, kvs[i], v);
    }
  }
}

void Span::SetInt(std::string_view key, int64_t value) {
  if (span_) Put(*span_, key, value);
}

void Span::SetBool(std::string_view key, bool value) {
  if (span_) Put(*span_, key, value);
}

bool Span::SetStringSlice(std::string_view key,
                          std::span<const std::string> values) {
  // Checked first so that no strings are copied for a span that records nothing; false then tells
  // nothing about the values.
  if (!span_ || !span_->IsRecording()) return false;
  bool truncated = values.size() > kMaxSliceEntries;
  std::vector<std::string> kept;
  size_t n = std::min(values.size(), kMaxSliceEntries);
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view p = ValidPrefix(values[i], kMaxAttrBytes);
    // A changed length means either a cut at 128 bytes or invalid UTF-8 in a shorter entry; both
    // set the flag.
    if (p.size() != values[i].size()) truncated = true;
    kept.emplace_back(p);
  }
  span_->SetAttributes({{std::string(key), std::move(kept)}});
  if (truncated) span_->SetAttributes({{Flag(key), true}});
  return truncated;
}

void Span::AddEvent(std::string_view name,
                    std::initializer_list<std::string_view> kvs) {
  if (!span_) return;
  // Event values follow the 128-byte rule of Clamp, but a cut here adds no ".truncated" flag.
  span_->AddEvent(
      name, Pairs(std::span<const std::string_view>(kvs.begin(), kvs.size()),
                  kvs.size() / 2));
}

void Span::AddEventAt(std::string_view name,
                      std::chrono::system_clock::time_point at,
                      std::initializer_list<std::string_view> kvs) {
  if (!span_) return;
  span_->AddEvent(
      name,
      Pairs(std::span<const std::string_view>(kvs.begin(), kvs.size()),
            kvs.size() / 2),
      at);
}

bool Span::Recording() const { return span_ && span_->IsRecording(); }

std::string Span::TraceID() const {
  if (!span_ || !span_->context().IsValid()) return "";
  return span_->context().TraceIdHex();
}

}  // namespace tarsel::observability
