// The standard gRPC health service (grpc.health.v1.Health) beside the
// ext_proc service, so that the proxy's gRPC health checks of the ext_proc
// cluster tell a serving gateway from one that is going away.
//
// gRPC's built-in implementation keeps Watch calls open after it reports
// NOT_SERVING, and a graceful stop waits for every open call without a
// time limit: one watching client would hold the process forever. This one
// ends each Watch once it has sent the final NOT_SERVING.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_set.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

namespace tarsel::extproc {

class HealthService final : public grpc::health::v1::Health::CallbackService {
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

  grpc::ServerUnaryReactor* Check(
      grpc::CallbackServerContext* ctx,
      const grpc::health::v1::HealthCheckRequest* req,
      grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* ctx,
      const grpc::health::v1::HealthCheckRequest* req) override;

 private:
  class Watcher;
  // One step for a watcher, decided under mu_ and taken after releasing it,
  // so that no lock is held across a call into the library, whose
  // reactions may run on any thread, the calling one included.
  struct Step {
    Watcher* watcher;
    bool write;  // StartWrite of the prepared response; else Finish
    grpc::Status status;
  };

  bool Known(const std::string& service) const;
  void SetStatus(ServingStatus status, bool stop);
  std::optional<Step> NextLocked(Watcher* w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static void Take(const std::optional<Step>& step);

  const std::vector<std::string> services_;
  absl::Mutex mu_;
  ServingStatus status_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_set<Watcher*> watchers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsel::extproc
