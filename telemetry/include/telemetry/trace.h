// Tracing: span contexts, a tracer provider with a sampler and a span
// processor, spans that record only when sampled.
//
//   telemetry::TracerProvider provider({
//       .resource = resource,
//       .sampler = telemetry::ParentBasedTraceIdRatio(0.25),
//       .processor = telemetry::NewBatchSpanProcessor(std::move(exporter))});
//   telemetry::Tracer tracer = provider.GetTracer("tarsel/gateway");
//   telemetry::SpanPtr span = tracer.StartSpan(
//       "mcp.request", {.kind = telemetry::SpanKind::kServer, .parent =
//       inbound});
//   span->SetAttribute("request_id", std::string("r-1"));
//   span->End();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "telemetry/attributes.h"
#include "telemetry/metrics.h"
#include "telemetry/resource.h"
#include "telemetry/span_context.h"

namespace telemetry {

enum class SpanKind {
  kInternal = 1,
  kServer = 2,
  kClient = 3,
  kProducer = 4,
  kConsumer = 5
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanEvent {
  std::string name{};
  uint64_t time_unix_nano = 0;
  Attributes attributes{};
};

// A finished span as handed to processors and exporters.
struct SpanData {
  std::string name{};
  SpanContext context{};
  SpanId parent_span_id{};  // all zero for a root span
  bool parent_remote = false;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes{};
  uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events{};
  uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_description{};
  // Valid as long as the SpanDataPtr that holds this span lives.
  const Resource* resource = nullptr;
  const InstrumentationScope* scope = nullptr;
};
// Shares ownership of the span it came from, which keeps its resource and
// scope alive.
using SpanDataPtr = std::shared_ptr<const SpanData>;

// Sampling.
enum class SamplingDecision { kDrop, kRecordAndSample };

class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is null or invalid for a root span.
  virtual SamplingDecision ShouldSample(const SpanContext* parent,
                                        const TraceId& trace_id) const = 0;
};

// The parent-based sampler with the trace-id-ratio sampler as its root: a
// sampled parent (local or remote) gives a sampled span, an unsampled parent
// an unsampled one, and a root span is sampled when the lower 8 bytes of its
// trace id, read big-endian and shifted right by one, fall below
// ratio * 2^63. A ratio of 1 or more samples every root, 0 or less none.
std::shared_ptr<Sampler> ParentBasedTraceIdRatio(double ratio);
// The parent-based sampler whose root sampler samples everything.
std::shared_ptr<Sampler> ParentBasedAlwaysOn();

// Receives every ended span that was sampled.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Must not block: it runs on the caller's thread at span end.
  virtual void OnEnd(SpanDataPtr span) = 0;
  virtual absl::Status ForceFlush(Deadline deadline) = 0;
  virtual absl::Status Shutdown(Deadline deadline) = 0;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual absl::Status Export(const std::vector<SpanDataPtr>& batch,
                              Deadline deadline) = 0;
  virtual absl::Status Shutdown(Deadline deadline) = 0;
};

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

// Queues ended spans and exports them in batches on its own thread. A full
// queue drops the span (counted, reported through the error handler by the
// worker); OnEnd never waits for an export. Shutdown exports what is queued,
// as far as the deadline allows, then shuts the exporter down.
std::unique_ptr<SpanProcessor> NewBatchSpanProcessor(
    std::unique_ptr<SpanExporter> exporter,
    BatchSpanProcessorOptions options = {});

// Limits applied while recording; excess attributes and events are counted
// as dropped. Text values (and each text of a list) longer than
// `max_attribute_value_length` characters keep their first that many
// characters; an invalid UTF-8 byte counts as one character.
struct SpanLimits {
  size_t max_attributes = 128;
  size_t max_events = 128;
  size_t max_event_attributes = 128;
  // This layer records no links; the two link limits are kept so that the
  // settings read are complete.
  size_t max_links = 128;
  size_t max_link_attributes = 128;
  size_t max_attribute_value_length = SIZE_MAX;
};

namespace internal {
struct TracerState;
}

// One span. A span that is not recording still carries a valid context, so
// that it can be propagated. Calls after End do nothing. A span is used by
// one thread at a time; only End hands it on to the exporting thread.
class Span : public std::enable_shared_from_this<Span> {
 public:
  // A span that does not record.
  explicit Span(SpanContext context);
  // A recording span; `tracer` is kept until End.
  Span(SpanContext context, std::shared_ptr<internal::TracerState> tracer);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return context_; }
  bool IsRecording() const { return recording_; }

  // The last value set for a key wins.
  void SetAttribute(std::string_view key, AttributeValue value);
  void SetAttributes(Attributes attributes);
  // The same from borrowed values, in order: nothing is built on the way,
  // each text is copied once, into the record.
  void SetAttributeViews(std::span<const Label> attributes);
  void AddEvent(
      std::string_view name, Attributes attributes = {},
      std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
  // kError keeps `description`; kUnset and kOk drop it. Ok is final.
  void SetStatus(StatusCode code, std::string_view description = "");
  void UpdateName(std::string_view name);
  void End(std::optional<std::chrono::system_clock::time_point> end_time =
               std::nullopt);

  // The recorded data so far, for tests; null when not recording or ended.
  const SpanData* data() const;

 private:
  friend class Tracer;
  // Appends an attribute slot holding `key`, or counts a dropped one (null).
  KeyValue* NewAttribute(std::string_view key);
  // Hands a finished record back for reuse.
  struct Recycle {
    void operator()(SpanData* data) const;
  };
  SpanContext context_;
  bool recording_ = false;  // false when not sampled and after End
  // Taken from a pool of finished records, so that a span reuses the
  // attribute storage of an earlier one instead of allocating on the
  // recording thread what the exporting thread frees. End hands it on under
  // the span's own ownership; null when not recording.
  std::unique_ptr<SpanData, Recycle> data_;
  std::shared_ptr<internal::TracerState> tracer_;  // null after End
};
using SpanPtr = std::shared_ptr<Span>;

struct StartSpanOptions {
  SpanKind kind = SpanKind::kInternal;
  // The parent's context; an invalid one starts a new trace.
  std::optional<SpanContext> parent{};
  std::optional<std::chrono::system_clock::time_point> start_time{};
  Attributes attributes{};  // known at start, seen by nothing else
};

// Starts spans of one instrumentation scope. A default-constructed Tracer
// (Tracer::Noop()) records nothing: its spans carry the parent's context,
// or an invalid one without a parent.
class Tracer {
 public:
  Tracer() = default;
  static Tracer Noop() { return Tracer(); }
  SpanPtr StartSpan(std::string_view name,
                    const StartSpanOptions& options = {}) const;
  bool IsNoop() const { return state_ == nullptr; }

 private:
  friend class TracerProvider;
  explicit Tracer(std::shared_ptr<internal::TracerState> s)
      : state_(std::move(s)) {}
  std::shared_ptr<internal::TracerState> state_;
};

struct TracerProviderOptions {
  Resource resource{};
  std::shared_ptr<Sampler> sampler{};          // null: ParentBasedAlwaysOn()
  std::unique_ptr<SpanProcessor> processor{};  // null: spans go nowhere
  SpanLimits limits{};
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions options);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  Tracer GetTracer(std::string_view name, std::string_view version = "");
  absl::Status ForceFlush(Deadline deadline);
  // Exports queued spans within the deadline and stops the processor. Spans
  // ended later are dropped silently.
  absl::Status Shutdown(Deadline deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace telemetry
