#include <algorithm>
#include <mutex>

#include "clock.h"
#include "metric_storage.h"
#include "telemetry/metrics.h"
#include "text.h"

namespace telemetry {
namespace internal {

class MeterState {
 public:
  MeterState(InstrumentationScope scope, std::vector<HistogramView> views,
             size_t cardinality_limit)
      : scope_(std::move(scope)),
        views_(std::move(views)),
        cardinality_limit_(cardinality_limit) {}

  const InstrumentationScope& scope() const { return scope_; }

  std::shared_ptr<MetricStorage> Create(InstrumentKind kind,
                                        std::string_view name,
                                        std::string_view description,
                                        std::string_view unit,
                                        absl::Status* error);

  ScopeMetrics Collect(uint64_t now) {
    ScopeMetrics out;
    out.scope = scope_;
    std::vector<std::shared_ptr<MetricStorage>> storages;
    {
      std::lock_guard<std::mutex> lock(mu_);
      storages = storages_;
    }
    for (const auto& s : storages) {
      MetricData data = s->Collect(now);
      if (!data.numbers.empty() || !data.histograms.empty()) {
        out.metrics.push_back(std::move(data));
      }
    }
    return out;
  }

 private:
  const InstrumentationScope scope_;
  const std::vector<HistogramView> views_;
  const size_t cardinality_limit_;
  std::mutex mu_;
  std::vector<std::shared_ptr<MetricStorage>> storages_;  // guarded by mu_
};

class MeterProviderState : public MetricProducer {
 public:
  explicit MeterProviderState(const MeterProviderOptions& options)
      : resource_(options.resource),
        views_(options.views),
        cardinality_limit_(options.cardinality_limit) {}

  std::shared_ptr<MeterState> GetMeter(std::string_view name,
                                       std::string_view version) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& m : meters_) {
      if (m->scope().name == name && m->scope().version == version) return m;
    }
    meters_.push_back(std::make_shared<MeterState>(
        InstrumentationScope{std::string(name), std::string(version)}, views_,
        cardinality_limit_));
    return meters_.back();
  }

  ResourceMetrics Collect() override {
    ResourceMetrics out;
    out.resource = resource_;
    std::vector<std::shared_ptr<MeterState>> meters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      meters = meters_;
    }
    const uint64_t now = NowUnixNano();
    for (const auto& m : meters) {
      ScopeMetrics scope = m->Collect(now);
      if (!scope.metrics.empty()) out.scopes.push_back(std::move(scope));
    }
    return out;
  }

 private:
  const Resource resource_;
  const std::vector<HistogramView> views_;
  const size_t cardinality_limit_;
  std::mutex mu_;
  std::vector<std::shared_ptr<MeterState>> meters_;  // guarded by mu_
};

namespace {

bool ValidInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255 || !internal::IsAlpha(name[0])) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return internal::IsAlnum(c) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

}  // namespace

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
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : storages_) {
    const InstrumentDescriptor& d = s->descriptor();
    if (!internal::EqualsIgnoreCase(d.name, name)) continue;
    if (d.kind == kind && d.unit == unit && d.description == description) {
      if (error != nullptr) *error = status;
      return s;  // the same instrument asked for twice
    }
    if (status.ok()) {
      status = absl::AlreadyExistsError(internal::Cat(
          "instrument \"", name, "\" already exists with another definition"));
    }
  }
  std::vector<double> boundaries;
  bool min_max = true;
  if (kind == InstrumentKind::kHistogram) {
    boundaries = DefaultHistogramBoundaries();
    for (const HistogramView& v : views_) {
      if (v.unit == unit) {
        boundaries = v.boundaries;
        min_max = v.record_min_max;
        break;
      }
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()),
                     boundaries.end());
  }
  auto storage = std::make_shared<MetricStorage>(
      InstrumentDescriptor{std::string(name), std::string(description),
                           std::string(unit), kind},
      std::move(boundaries), min_max, cardinality_limit_, NowUnixNano());
  storages_.push_back(storage);
  if (error != nullptr) *error = status;
  return storage;
}

}  // namespace internal

const std::vector<double>& DefaultHistogramBoundaries() {
  static const auto* const kBounds = new std::vector<double>{
      0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return *kBounds;
}

void Counter::Add(int64_t value, std::initializer_list<Label> labels) const {
  Add(value, std::span<const Label>(labels.begin(), labels.size()));
}
void Counter::Add(int64_t value, std::span<const Label> labels) const {
  if (storage_ != nullptr && value >= 0) storage_->Add(value, labels);
}

void UpDownCounter::Add(int64_t value,
                        std::initializer_list<Label> labels) const {
  Add(value, std::span<const Label>(labels.begin(), labels.size()));
}
void UpDownCounter::Add(int64_t value, std::span<const Label> labels) const {
  if (storage_ != nullptr) storage_->Add(value, labels);
}

void Histogram::Record(double value,
                       std::initializer_list<Label> labels) const {
  Record(value, std::span<const Label>(labels.begin(), labels.size()));
}
void Histogram::Record(double value, std::span<const Label> labels) const {
  if (storage_ != nullptr) storage_->Record(value, labels);
}

Counter Meter::CreateInt64Counter(std::string_view name,
                                  std::string_view description,
                                  std::string_view unit,
                                  absl::Status* error) const {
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

MeterProvider::MeterProvider(MeterProviderOptions options)
    : state_(std::make_shared<internal::MeterProviderState>(options)),
      readers_(std::move(options.readers)) {
  for (const auto& r : readers_) r->Attach(state_);
}

MeterProvider::~MeterProvider() {
  if (!shut_down_) {
    (void)Shutdown(Clock::now() + std::chrono::seconds(5));
  }
}

Meter MeterProvider::GetMeter(std::string_view name, std::string_view version) {
  return Meter(state_->GetMeter(name, version));
}

absl::Status MeterProvider::ForceFlush(Deadline deadline) {
  absl::Status first;
  for (const auto& r : readers_) first.Update(r->ForceFlush(deadline));
  return first;
}

absl::Status MeterProvider::Shutdown(Deadline deadline) {
  if (shut_down_) return absl::FailedPreconditionError("already shut down");
  shut_down_ = true;
  absl::Status first;
  for (const auto& r : readers_) first.Update(r->Shutdown(deadline));
  return first;
}

}  // namespace telemetry
