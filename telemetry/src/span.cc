#include <algorithm>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/random/random.h"
#include "base/mutex.h"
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

// Asks for the `bytes` at `p` in a state that allows writing them.
// Processors without the instruction treat it as a no-op. Written as
// assembly since the compiler may drop a prefetch it deems useless.
void PrefetchForWrite(const void* p, size_t bytes) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + bytes - 1;
  for (uintptr_t a = first; a <= last; a += kLine) {
    const char* line = reinterpret_cast<const char*>(a);
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*line));
#else
    __builtin_prefetch(line, 1);
#endif
  }
}

// Finished span records and span blocks kept for reuse. Spans mostly start
// on recording threads and are released on the exporting one; reusing their
// memory spares the recording thread the allocator's slow path, which is
// what it takes when every block it gets is freed by another thread. Items
// flow through a shared list; each thread keeps a small cache of its own so
// that the shared lock is taken once per batch of items, not once per span.
template <typename T, void (*kDestroy)(T*)>
class FreeList {
 public:
  // Null when none is kept.
  static T* Take() {
    Cache* cache = LocalCache();
    if (cache == nullptr) return nullptr;
    if (cache->items.empty()) {
      Shared& shared = GetShared();
      base::MutexLock lock(&shared.mu);
      const size_t n = std::min(shared.items.size(), kBatch);
      cache->items.insert(cache->items.end(), shared.items.end() - n,
                          shared.items.end());
      shared.items.resize(shared.items.size() - n);
    }
    if (cache->items.empty()) return nullptr;
    T* item = cache->items.back();
    cache->items.pop_back();
    // The next item was most likely last written by the exporting thread
    // on another core: ask for its lines now, so that the next span does
    // not wait for them.
    if (!cache->items.empty()) {
      PrefetchForWrite(cache->items.back(), sizeof(T));
    }
    return item;
  }

  static void Give(T* item) {
    Cache* cache = LocalCache();
    if (cache == nullptr) {
      GiveShared(&item, 1);
      return;
    }
    cache->items.push_back(item);
    if (cache->items.size() >= 2 * kBatch) {
      GiveShared(cache->items.data() + kBatch, cache->items.size() - kBatch);
      cache->items.resize(kBatch);
    }
  }

 private:
  static constexpr size_t kBatch = 64;
  // Enough for a full export queue and the batch being exported.
  static constexpr size_t kMaxShared = 4096;

  struct Shared {
    base::Mutex mu;
    std::vector<T*> items ABSL_GUARDED_BY(mu);
  };
  // Never destroyed: spans may still be released while the process exits.
  static Shared& GetShared() {
    static Shared* shared = new Shared;
    return *shared;
  }

  struct Cache {
    std::vector<T*> items;
    ~Cache() {
      gone = true;
      GiveShared(items.data(), items.size());
    }
    static thread_local bool gone;
  };

  // Null once the thread's cache is destroyed at thread exit.
  static Cache* LocalCache() {
    if (Cache::gone) return nullptr;
    thread_local Cache cache;
    return &cache;
  }

  static void GiveShared(T* const* items, size_t n) {
    std::vector<T*> excess;
    {
      Shared& shared = GetShared();
      base::MutexLock lock(&shared.mu);
      for (size_t i = 0; i < n; ++i) {
        if (shared.items.size() < kMaxShared) {
          shared.items.push_back(items[i]);
        } else {
          excess.push_back(items[i]);
        }
      }
    }
    for (T* item : excess) kDestroy(item);
  }
};

template <typename T, void (*kDestroy)(T*)>
thread_local bool FreeList<T, kDestroy>::Cache::gone = false;

// A span record with what only the recording side needs.
struct Record : SpanData {
  // One bit per key in `attributes` (KeyBit): a key whose bit is clear is
  // not there, so most new keys skip the search for an earlier value.
  uint64_t key_bits = 0;
  // While the span records, only the first `live` attributes are its own;
  // those after them are the slots of an earlier span, whose key and text
  // strings the next new attributes are written into. Spans of one kind
  // set the same keys in the same order, so a slot mostly gets a key and a
  // text of the sizes it held and nothing is allocated or freed. End drops
  // the slots left over.
  size_t live = 0;
  // Keep the resource and scope the data points to alive for as long as
  // the span data is shared. They stay with the record when it is kept for
  // reuse, so that the next span of the same tracer takes no reference: a
  // count taken on the recording thread and dropped on the exporting one
  // would move between their cores twice per span.
  std::shared_ptr<const Resource> resource_owner;
  std::shared_ptr<const InstrumentationScope> scope_owner;
};

inline uint64_t KeyBit(std::string_view key) {
  if (key.empty()) return 1;
  const size_t last = static_cast<uint8_t>(key.back());
  const size_t middle = static_cast<uint8_t>(key[key.size() / 2]);
  const size_t h = key.size() * 31 + last * 7 + middle;
  return uint64_t{1} << (h & 63);
}

// The attribute under `key`, or null.
[[gnu::always_inline]] inline KeyValue* FindAttribute(Record& d,
                                                      std::string_view key) {
  if ((d.key_bits & KeyBit(key)) == 0) return nullptr;
  for (size_t i = 0; i < d.live; ++i) {
    if (d.attributes[i].key == key) return &d.attributes[i];
  }
  return nullptr;
}

// Drops the slots after the live attributes.
void TrimAttributes(Record& d) {
  if (d.attributes.size() > d.live) d.attributes.resize(d.live);
}

void DeleteRecord(Record* data) { delete data; }
using Records = FreeList<Record, DeleteRecord>;

// Records with more storage than a typical span are not kept.
constexpr size_t kMaxKeptAttributes = 32;
constexpr size_t kMaxKeptEvents = 8;
constexpr size_t kMaxKeptText = 1024;

// Keeps the first `n` characters of `s`; see CutChars.
void LimitText(std::string& s, size_t n) {
  if (n != SIZE_MAX) CutChars(s, n);
}

// Sets `v` to the text `s`, in the string it already holds when it holds
// one.
void AssignText(AttributeValue& v, std::string_view s) {
  if (auto* text = std::get_if<std::string>(&v)) {
    text->assign(s.data(), s.size());
  } else {
    v.emplace<std::string>(s);
  }
}

// Done by the thread that starts the next span: what the record gives up
// is freed where it will be allocated again, and its attribute slots stay
// for the new span to write into (see Record::live).
void Reset(Record& d) {
  d.name.clear();
  d.context.trace_id = {};
  d.context.span_id = {};
  d.context.trace_flags = 0;
  d.context.trace_state.clear();
  d.context.remote = false;
  d.parent_span_id = {};
  d.parent_remote = false;
  d.kind = SpanKind::kInternal;
  d.start_unix_nano = 0;
  d.end_unix_nano = 0;
  if (d.attributes.capacity() > kMaxKeptAttributes) {
    Attributes().swap(d.attributes);
  } else {
    // A slot keeps only as much text as a typical attribute needs.
    for (KeyValue& kv : d.attributes) {
      if (kv.key.capacity() > kMaxKeptText) std::string().swap(kv.key);
      if (auto* text = std::get_if<std::string>(&kv.value)) {
        if (text->capacity() > kMaxKeptText) std::string().swap(*text);
      } else if (std::holds_alternative<std::vector<std::string>>(kv.value)) {
        kv.value.emplace<std::string>();
      }
    }
  }
  d.live = 0;
  d.key_bits = 0;
  d.dropped_attributes = 0;
  if (d.events.capacity() > kMaxKeptEvents) {
    std::vector<SpanEvent>().swap(d.events);
  } else {
    d.events.clear();
  }
  d.dropped_events = 0;
  d.status = StatusCode::kUnset;
  d.status_description.clear();
  d.resource = nullptr;
  d.scope = nullptr;
}

SpanData* TakeRecord() {
  Record* data = Records::Take();
  if (data == nullptr) return new Record;
  Reset(*data);
  return data;
}

// Allocates the block that holds a span and its reference counts; only
// single blocks of one type are ever asked for, so they can be kept.
template <typename T>
struct SpanAllocator {
  using value_type = T;
  SpanAllocator() = default;
  template <typename U>
  SpanAllocator(const SpanAllocator<U>&) {}  // NOLINT: rebinding converts
  static void Free(T* p) { ::operator delete(p); }
  using Blocks = FreeList<T, Free>;
  T* allocate(size_t n) {
    if (n == 1) {
      if (T* p = Blocks::Take()) return p;
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      Blocks::Give(p);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const SpanAllocator<U>&) const {
    return true;
  }
};

}  // namespace

const SpanData* Span::data() const {
  if (!recording_) return nullptr;
  // Shallow constness: trimming drops only slots no reader may see.
  TrimAttributes(static_cast<Record&>(*data_));
  return data_.get();
}

void Span::Recycle::operator()(SpanData* data) const {
  Records::Give(static_cast<Record*>(data));
}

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
std::string SpanContext::TraceIdHex() const { return internal::Hex(trace_id); }
std::string SpanContext::SpanIdHex() const { return internal::Hex(span_id); }

Span::Span(SpanContext context) : context_(std::move(context)) {}

Span::Span(SpanContext context, std::shared_ptr<internal::TracerState> tracer)
    : context_(std::move(context)),
      recording_(true),
      data_(TakeRecord()),
      tracer_(std::move(tracer)) {}

// A span dropped without End is not exported: only ended spans are.
Span::~Span() = default;

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (!recording_) return;
  Limit(value, tracer_->core->limits.max_attribute_value_length);
  KeyValue* kv = FindAttribute(static_cast<Record&>(*data_), key);
  if (kv == nullptr) kv = NewAttribute(key);
  if (kv != nullptr) kv->value = std::move(value);
}

KeyValue* Span::NewAttribute(std::string_view key) {
  Record& d = static_cast<Record&>(*data_);
  if (d.live >= tracer_->core->limits.max_attributes) {
    d.dropped_attributes++;
    return nullptr;
  }
  d.key_bits |= KeyBit(key);
  KeyValue& kv = d.live < d.attributes.size() ? d.attributes[d.live]
                                              : d.attributes.emplace_back();
  d.live++;
  kv.key.assign(key.data(), key.size());
  return &kv;
}

void Span::SetAttributeViews(std::span<const Label> attributes) {
  if (!recording_) return;
  const size_t limit = tracer_->core->limits.max_attribute_value_length;
  for (const Label& l : attributes) {
    KeyValue* kv = FindAttribute(static_cast<Record&>(*data_), l.key);
    if (kv == nullptr && (kv = NewAttribute(l.key)) == nullptr) continue;
    const LabelValue::Variant& v = l.value.get();
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      AssignText(kv->value, *text);
      LimitText(std::get<std::string>(kv->value), limit);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      kv->value = *b;
    } else {
      kv->value = std::get<int64_t>(v);
    }
  }
}

void Span::SetAttributes(Attributes attributes) {
  if (!recording_) return;
  for (KeyValue& kv : attributes) SetAttribute(kv.key, std::move(kv.value));
}

void Span::AddEvent(std::string_view name, Attributes attributes,
                    std::optional<std::chrono::system_clock::time_point> time) {
  if (!recording_) return;
  const SpanLimits& limits = tracer_->core->limits;
  if (data_->events.size() >= limits.max_events) {
    data_->dropped_events++;
    return;
  }
  Attributes kept;
  for (KeyValue& kv : attributes) {
    if (kept.size() >= limits.max_event_attributes) break;
    Limit(kv.value, limits.max_attribute_value_length);
    telemetry::SetAttribute(kept, kv.key, std::move(kv.value));
  }
  data_->events.push_back({std::string(name),
                           time ? ToUnixNano(*time) : internal::NowUnixNano(),
                           std::move(kept)});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!recording_ || data_->status == StatusCode::kOk) return;
  if (code == StatusCode::kUnset) return;
  data_->status = code;
  if (code == StatusCode::kError) {
    data_->status_description.assign(description.data(), description.size());
  } else {
    data_->status_description.clear();
  }
}

void Span::UpdateName(std::string_view name) {
  if (recording_) data_->name = name;
}

void Span::End(std::optional<std::chrono::system_clock::time_point> end_time) {
  if (!recording_) return;
  recording_ = false;
  TrimAttributes(static_cast<Record&>(*data_));
  data_->end_unix_nano =
      end_time ? ToUnixNano(*end_time) : internal::NowUnixNano();
  internal::ProviderCore& core = *tracer_->core;
  if (core.processor != nullptr &&
      !core.shut_down.load(std::memory_order_acquire)) {
    core.processor->OnEnd(SpanDataPtr(shared_from_this(), data_.get()));
  }
  // Dropped here rather than where the exporter releases the span, so that
  // the tracer's count is taken and dropped on this thread (see Record).
  tracer_.reset();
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
  auto span = std::allocate_shared<Span>(SpanAllocator<Span>(), ctx, state_);
  SpanData& data = *span->data_;
  data.name = name;
  data.context = std::move(ctx);
  if (parent) {
    data.parent_span_id = parent->span_id;
    data.parent_remote = parent->remote;
  }
  data.kind = options.kind;
  data.start_unix_nano = options.start_time ? ToUnixNano(*options.start_time)
                                            : internal::NowUnixNano();
  Record& record = static_cast<Record&>(data);
  if (record.resource_owner != state_->core->resource) {
    record.resource_owner = state_->core->resource;
  }
  if (record.scope_owner != state_->scope) record.scope_owner = state_->scope;
  data.resource = record.resource_owner.get();
  data.scope = record.scope_owner.get();
  data.attributes.reserve(8);
  if (!options.attributes.empty()) span->SetAttributes(options.attributes);
  return span;
}

}  // namespace telemetry
