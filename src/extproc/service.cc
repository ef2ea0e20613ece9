#include "extproc/service.h"

#include "extproc/stream_loop.h"

namespace tarsel::mcp {

// Requests for new streams each queue keeps posted, so that a burst of new
// streams is not held back by one accept at a time.
constexpr int kAcceptsPerQueue = 16;

Service::Service(const Config& cfg, log::Logger logger,
                 const ServiceLimits& limits, StreamObserverFactory* observers)
    : handler_(cfg, std::move(logger), limits.policy),
      limits_(limits),
      observers_(observers) {}

void Service::Start(grpc_server::Queue& queue) {
  idle_release_.Start();
  for (int i = 0; i < kAcceptsPerQueue; ++i) AcceptStream(*this, queue);
}

}  // namespace tarsel::mcp
