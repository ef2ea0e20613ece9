// The standard gRPC health service (grpc.health.v1.Health) beside the
// ext_proc service, so that the proxy's gRPC health checks of the ext_proc
// cluster tell a serving gateway from one that is going away.
//
// It runs on the server's completion queues: a callback-API service would
// start the framework's own polling threads, which take transport work from
// the queue threads on every exchange. gRPC's built-in implementation also
// keeps Watch calls open after it reports NOT_SERVING, and a graceful stop
// waits for every open call without a time limit: one watching client would
// hold the process forever. This one ends each Watch once it has sent the
// final NOT_SERVING.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_set.h>
#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/grpc/server.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace tarsel::grpc_server {

using base::Mutex;
using base::MutexLock;

class HealthService final : public grpc::health::v1::Health::AsyncService,
                            public QueuedService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // Reports one status for the overall server ("") and for each of
  // `services` (fully qualified names); any other name is unknown (Check:
  // NOT_FOUND; Watch: SERVICE_UNKNOWN). Starts NOT_SERVING.
  explicit HealthService(std::vector<std::string> services);
  ~HealthService() override;

  // SERVING, unless NotServing was called before.
  void Serving();
  // NOT_SERVING for good: every Watch is sent NOT_SERVING and then ended
  // with UNAVAILABLE, and a Watch started later is answered the same way.
  void NotServing();

  grpc::Service* service() override { return this; }
  void Start(Queue& queue) override;

 private:
  class CheckCall;
  class WatchCall;

  bool Known(const std::string& service) const;
  ServingStatus Current();
  void SetStatus(ServingStatus status, bool stop);

  const std::vector<std::string> services_;
  Mutex mu_;
  ServingStatus status_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_set<WatchCall*> watchers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsel::grpc_server
