/*
 * Builds one core of resource, sampler, processor and limits, and hands out tracers that share it.
 * Tracer states are cached by name and version under the mutex, while flush and shutdown go
 * straight to the processor without taking it. Each tracer state owns a reference to the core, so
 * the core can outlive the provider.
 */
#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "telemetry/trace.h"
#include "tracer_state.h"

namespace telemetry {

struct TracerProvider::State {
  std::shared_ptr<internal::ProviderCore> core;
  base::Mutex mu;
  std::vector<std::shared_ptr<internal::TracerState>> tracers
      ABSL_GUARDED_BY(mu);
};

TracerProvider::TracerProvider(TracerProviderOptions options)
    : state_(std::make_shared<State>()) {
  auto core = std::make_shared<internal::ProviderCore>();
  core->resource = std::make_shared<const Resource>(options.resource);
  core->sampler =
      options.sampler ? std::move(options.sampler) : ParentBasedAlwaysOn();
  core->processor = std::move(options.processor);
  core->limits = options.limits;
  state_->core = std::move(core);
}

TracerProvider::~TracerProvider() {
  // Skipped after an explicit Shutdown; otherwise the processor gets five seconds, and its status
  // is dropped.
  if (!state_->core->shut_down.load()) {
    (void)Shutdown(Clock::now() + std::chrono::seconds(5));
  }
}

Tracer TracerProvider::GetTracer(std::string_view name,
                                 std::string_view version) {
  base::MutexLock lock(&state_->mu);
  for (const auto& t : state_->tracers) {
    if (t->scope->name == name && t->scope->version == version) {
      return Tracer(t);
    }
  }
  auto t = std::make_shared<internal::TracerState>();
  t->core = state_->core;
  t->scope = std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::string(name), std::string(version)});
  state_->tracers.push_back(t);
  return Tracer(t);
}

absl::Status TracerProvider::ForceFlush(Deadline deadline) {
  if (state_->core->processor == nullptr) return absl::OkStatus();
  return state_->core->processor->ForceFlush(deadline);
}

absl::Status TracerProvider::Shutdown(Deadline deadline) {
  // The atomic exchange lets just one of several concurrent callers reach the processor. The flag
  // stays set even if the processor then fails, so a second call is refused, not retried.
  if (state_->core->shut_down.exchange(true)) {
    return absl::FailedPreconditionError("tracer provider already shut down");
  }
  if (state_->core->processor == nullptr) return absl::OkStatus();
  return state_->core->processor->Shutdown(deadline);
}

}  // namespace telemetry
