/*
 * Creates metric instruments and collects them for several readers. The provider's state fixes the
 * settings and the readers' delta slots when it is built; it finds or makes a MeterState per name
 * and version, which finds or makes a MetricStorage per instrument. Counter, UpDownCounter and
 * Histogram are thin handles that pass measurements to that storage. Collection comes in through a
 * reader's ReaderProducer and walks meters, then storages. Both levels copy their list under the
 * mutex and collect after releasing it, so a slow collection doesn't hold up the creation of
 * instruments.
 */
#include <algorithm>
#include <array>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "clock.h"
#include "metric_storage.h"
#include "telemetry/metrics.h"
#include "text.h"

namespace telemetry {
namespace internal {

// Kinds are indexed by their enum value.
constexpr size_t kKinds = 3;
// Needs the kinds numbered from 0 to kKinds - 1. A new kind must raise kKinds, or the arrays
// indexed with this are overrun.
size_t KindIndex(InstrumentKind k) { return static_cast<size_t>(k); }

// What every instrument of a provider is created with.
struct StorageSettings {
  // Order matters: Create takes the first view that matches.
  std::vector<HistogramView> views;
  // Counts attribute sets per instrument, not per provider. Sets past the limit share one overflow
  // series in MetricStorage.
  size_t cardinality_limit = 2000;
  ExemplarFilter exemplar_filter = ExemplarFilter::kTraceBased;
  // Per kind: how many readers want delta points.
  std::array<size_t, kKinds> delta_readers{};
};

// The instruments of one scope. Storages are added and never removed, and instrument handles share
// their ownership.
class MeterState {
 public:
  MeterState(InstrumentationScope scope,
             std::shared_ptr<const StorageSettings> settings)
      : scope_(std::move(scope)), settings_(std::move(settings)) {}

  // Needs no lock, as scope_ is const.
  const InstrumentationScope& scope() const { return scope_; }

  std::shared_ptr<MetricStorage> Create(InstrumentKind kind,
                                        std::string_view name,
                                        std::string_view description,
                                        std::string_view unit,
                                        absl::Status* error);

  // `delta_slots` gives, per kind, the collecting reader's delta slot or -1.
  ScopeMetrics Collect(uint64_t now,
                       const std::array<int, kKinds>& delta_slots) {
    ScopeMetrics out;
    out.scope = scope_;
    std::vector<std::shared_ptr<MetricStorage>> storages;
    {
      base::MutexLock lock(&mu_);
      // Copies only the pointers. Collecting a histogram can wait for recordings under way, and
      // Create must not be blocked for that long.
      storages = storages_;
    }
    for (const auto& s : storages) {
      // A slot of -1 makes the storage give cumulative points and leaves the delta readers'
      // previous values alone.
      MetricData data =
          s->Collect(now, delta_slots[KindIndex(s->descriptor().kind)]);
      // An instrument without points is left out: nothing was recorded yet or, for a delta reader,
      // nothing changed in its interval.
      if (!data.numbers.empty() || !data.histograms.empty()) {
        out.metrics.push_back(std::move(data));
      }
    }
    return out;
  }

 private:
  const InstrumentationScope scope_;
  const std::shared_ptr<const StorageSettings> settings_;
  base::Mutex mu_;
  // In order of creation, which is also the order of export. One name can occur more than once,
  // see Create.
  std::vector<std::shared_ptr<MetricStorage>> storages_ ABSL_GUARDED_BY(mu_);
};

// What the provider and its ReaderProducers share. Apart from the list of meters nothing changes
// after construction, so the rest is read without a lock.
class MeterProviderState {
 public:
  MeterProviderState(const MeterProviderOptions& options,
                     const std::vector<std::shared_ptr<MetricReader>>& readers)
      : resource_(options.resource) {
    auto settings = std::make_shared<StorageSettings>();
    settings->views = options.views;
    settings->cardinality_limit = options.cardinality_limit;
    settings->exemplar_filter = options.exemplar_filter;
    for (const auto& r : readers) {
      std::array<int, kKinds> slots;
      for (size_t k = 0; k < kKinds; ++k) {
        const bool delta = r->TemporalityFor(static_cast<InstrumentKind>(k)) ==
                           Temporality::kDelta;
        // Each delta reader of a kind gets the next free slot, as its previous values must be kept
        // apart from the others'. If readers 0 and 2 of three want delta counters, their slots are
        // 0 and 1, reader 1 has -1 and the count ends at 2.
        slots[k] = delta ? static_cast<int>(settings->delta_readers[k]++) : -1;
      }
      reader_slots_.push_back(slots);
    }
    // Shared as const only once all readers are counted. Storages size their per-reader arrays by
    // these counts, so a reader can't be added later.
    settings_ = std::move(settings);
  }

  std::shared_ptr<MeterState> GetMeter(std::string_view name,
                                       std::string_view version) {
    // Held over search and insertion, so that two threads asking for the same name and version get
    // one meter.
    base::MutexLock lock(&mu_);
    for (const auto& m : meters_) {
      if (m->scope().name == name && m->scope().version == version) return m;
    }
    meters_.push_back(std::make_shared<MeterState>(
        InstrumentationScope{std::string(name), std::string(version)},
        settings_));
    return meters_.back();
  }

  // What reader `reader` sees.
  ResourceMetrics Collect(size_t reader) {
    ResourceMetrics out;
    out.resource = resource_;
    std::vector<std::shared_ptr<MeterState>> meters;
    {
      base::MutexLock lock(&mu_);
      meters = meters_;
    }
    // Read once, so that all metrics of one collection end at the same time.
    const uint64_t now = NowUnixNano();
    for (const auto& m : meters) {
      ScopeMetrics scope = m->Collect(now, reader_slots_[reader]);
      if (!scope.metrics.empty()) out.scopes.push_back(std::move(scope));
    }
    return out;
  }

 private:
  const Resource resource_;
  std::shared_ptr<const StorageSettings> settings_;
  std::vector<std::array<int, kKinds>> reader_slots_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<MeterState>> meters_ ABSL_GUARDED_BY(mu_);
};

namespace {

// The provider as one reader sees it.
class ReaderProducer : public MetricProducer {
 public:
  ReaderProducer(std::shared_ptr<MeterProviderState> state, size_t reader)
      : state_(std::move(state)), reader_(reader) {}
  ResourceMetrics Collect() override { return state_->Collect(reader_); }

 private:
  // Keeps the state alive for a reader that outlives the provider. The state holds no reader, so
  // this makes no ownership cycle.
  const std::shared_ptr<MeterProviderState> state_;
  const size_t reader_;
};

}  // namespace

namespace {

// Takes 1 to 255 characters, a letter first: "http.server/requests" passes, "2xx" doesn't. The
// empty check must come before name[0] is read.
bool ValidInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255 || !internal::IsAlpha(name[0])) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return internal::IsAlnum(c) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

}  // namespace

// Gives a usable storage in every case, so measurements are kept even when the definition is at
// fault: an invalid name or a clash is told only through `error`. That pointer may be null;
// otherwise it is always written, with OK when all is well.
std::shared_ptr<MetricStorage> MeterState::Create(InstrumentKind kind,
                                                  std::string_view name,
                                                  std::string_view description,
                                                  std::string_view unit,
                                                  absl::Status* error) {
  absl::Status status;
  if (!ValidInstrumentName(name)) {
    status = absl::InvalidArgumentError(
        internal::Cat("invalid instrument name \"", name, "\""));
  }
  // Held until the new storage is in the list, so that two threads creating the same instrument
  // share one storage.
  base::MutexLock lock(&mu_);
  for (const auto& s : storages_) {
    const InstrumentDescriptor& d = s->descriptor();
    // "Latency" and "latency" are one name; with the same definition they share the storage, under
    // the spelling used first.
    if (!internal::EqualsIgnoreCase(d.name, name)) continue;
    if (d.kind == kind && d.unit == unit && d.description == description) {
      if (error != nullptr) *error = status;
      return s;  // the same instrument asked for twice
    }
    // The search goes on after a clash, as a later entry may match in full: a clashing definition
    // asked for twice finds the storage made for it the first time, and the clash is reported
    // again.
    if (status.ok()) {
      status = absl::AlreadyExistsError(internal::Cat(
          "instrument \"", name, "\" already exists with another definition"));
    }
  }
  std::vector<double> boundaries;
  bool min_max = true;
  if (kind == InstrumentKind::kHistogram) {
    boundaries = DefaultHistogramBoundaries();
    for (const HistogramView& v : settings_->views) {
      // The unit must be equal in any case; an empty view name then takes every histogram with
      // that unit. Since the first match ends the search, views for one name must come before such
      // general ones. The name is compared with case here.
      if (v.unit == unit && (v.name.empty() || v.name == name)) {
        boundaries = v.boundaries;
        min_max = v.record_min_max;
        break;
      }
    }
    // MetricStorage finds the bucket by binary search, which needs ascending bounds, and a
    // repeated bound would add a bucket that nothing falls into. 10, 5, 10 becomes 5, 10, which
    // makes three buckets.
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()),
                     boundaries.end());
  }
  // The current time becomes the start of the cumulative points. The last argument is how many
  // delta readers each series keeps previous values for, and the slots given to Collect index
  // these.
  auto storage = std::make_shared<MetricStorage>(
      InstrumentDescriptor{std::string(name), std::string(description),
                           std::string(unit), kind},
      std::move(boundaries), min_max, settings_->cardinality_limit,
      NowUnixNano(), settings_->exemplar_filter,
      settings_->delta_readers[KindIndex(kind)]);
  storages_.push_back(storage);
  if (error != nullptr) *error = status;
  return storage;
}

}  // namespace internal

const std::vector<double>& DefaultHistogramBoundaries() {
  // Never freed, so the reference stays valid for code that still runs during static destruction.
  static const auto* const kBounds = new std::vector<double>{
      0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return *kBounds;
}

namespace {
// Points into the list's own array, which lives until the end of the caller's full expression. The
// span must not be kept beyond the call.
std::span<const Label> AsSpan(std::initializer_list<Label> labels) {
  return std::span<const Label>(labels.begin(), labels.size());
}
}  // namespace

void Counter::Add(int64_t value, std::initializer_list<Label> labels) const {
  Add(value, AsSpan(labels));
}
void Counter::Add(int64_t value, std::span<const Label> labels) const {
  // A default-made handle has no storage and does nothing. Negative values are dropped without a
  // report, since a counter's sum may not fall.
  if (storage_ != nullptr && value >= 0) storage_->Add(value, labels, nullptr);
}
void Counter::Add(int64_t value, std::initializer_list<Label> labels,
                  const SpanContext& context) const {
  Add(value, AsSpan(labels), context);
}
void Counter::Add(int64_t value, std::span<const Label> labels,
                  const SpanContext& context) const {
  // The context reaches the storage as a pointer, where null stands for a call without one. It can
  // decide whether an exemplar is kept and links it to the span.
  if (storage_ != nullptr && value >= 0) storage_->Add(value, labels, &context);
}

void UpDownCounter::Add(int64_t value,
                        std::initializer_list<Label> labels) const {
  Add(value, AsSpan(labels));
}
void UpDownCounter::Add(int64_t value, std::span<const Label> labels) const {
  // Negative values pass here, unlike in Counter::Add.
  if (storage_ != nullptr) storage_->Add(value, labels, nullptr);
}
void UpDownCounter::Add(int64_t value, std::initializer_list<Label> labels,
                        const SpanContext& context) const {
  Add(value, AsSpan(labels), context);
}
void UpDownCounter::Add(int64_t value, std::span<const Label> labels,
                        const SpanContext& context) const {
  if (storage_ != nullptr) storage_->Add(value, labels, &context);
}

void Histogram::Record(double value,
                       std::initializer_list<Label> labels) const {
  Record(value, AsSpan(labels));
}
void Histogram::Record(double value, std::span<const Label> labels) const {
  // Any value is passed on; the storage itself drops NaN.
  if (storage_ != nullptr) storage_->Record(value, labels, nullptr);
}
void Histogram::Record(double value, std::initializer_list<Label> labels,
                       const SpanContext& context) const {
  Record(value, AsSpan(labels), context);
}
void Histogram::Record(double value, std::span<const Label> labels,
                       const SpanContext& context) const {
  if (storage_ != nullptr) storage_->Record(value, labels, &context);
}

Counter Meter::CreateInt64Counter(std::string_view name,
                                  std::string_view description,
                                  std::string_view unit,
                                  absl::Status* error) const {
  // A default-made Meter gives handles that do nothing, and `error` is not written.
  if (state_ == nullptr) return Counter();
  return Counter(
      state_->Create(InstrumentKind::kCounter, name, description, unit, error));
}

UpDownCounter Meter::CreateInt64UpDownCounter(std::string_view name,
                                              std::string_view description,
                                              std::string_view unit,
                                              absl::Status* error) const {
  if (state_ == nullptr) return UpDownCounter();
  return UpDownCounter(state_->Create(InstrumentKind::kUpDownCounter, name,
                                      description, unit, error));
}

Histogram Meter::CreateDoubleHistogram(std::string_view name,
                                       std::string_view description,
                                       std::string_view unit,
                                       absl::Status* error) const {
  if (state_ == nullptr) return Histogram();
  return Histogram(state_->Create(InstrumentKind::kHistogram, name, description,
                                  unit, error));
}

// The state reads options.readers before they are moved into readers_. Members are initialized in
// the order of their declaration, so state_ must be declared before readers_.
MeterProvider::MeterProvider(MeterProviderOptions options)
    : state_(std::make_shared<internal::MeterProviderState>(options,
                                                            options.readers)),
      readers_(std::move(options.readers)) {
  for (size_t i = 0; i < readers_.size(); ++i) {
    // Done once the state is complete, as the producer gives access to it. The index must be the
    // one under which the constructor of the state stored this reader's slots.
    readers_[i]->Attach(std::make_shared<internal::ReaderProducer>(state_, i));
  }
}

MeterProvider::~MeterProvider() {
  // Covers a provider that was never shut down; the five seconds are for all readers together, and
  // the status is lost.
  if (!shut_down_) {
    (void)Shutdown(Clock::now() + std::chrono::seconds(5));
  }
}

Meter MeterProvider::GetMeter(std::string_view name, std::string_view version) {
  return Meter(state_->GetMeter(name, version));
}

absl::Status MeterProvider::ForceFlush(Deadline deadline) {
  absl::Status first;
  // Update keeps the first error, and the readers after a failed one are still flushed. They share
  // one deadline, so a slow reader leaves less time to the next.
  for (const auto& r : readers_) first.Update(r->ForceFlush(deadline));
  return first;
}

absl::Status MeterProvider::Shutdown(Deadline deadline) {
  if (shut_down_) return absl::FailedPreconditionError("already shut down");
  // Set before the readers are asked, so that neither a second call nor the destructor shuts them
  // down again, even after an error.
  shut_down_ = true;
  absl::Status first;
  for (const auto& r : readers_) first.Update(r->Shutdown(deadline));
  return first;
}

}  // namespace telemetry
