#pragma once

#include <atomic>
#include <memory>

#include "telemetry/trace.h"

namespace telemetry::internal {

// What every span of a provider shares.
struct ProviderCore {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<Sampler> sampler;
  std::unique_ptr<SpanProcessor> processor;
  SpanLimits limits;
  std::atomic<bool> shut_down{false};
};

// One tracer: the provider's core and the tracer's scope.
struct TracerState {
  std::shared_ptr<ProviderCore> core;
  std::shared_ptr<const InstrumentationScope> scope;
};

}  // namespace telemetry::internal
