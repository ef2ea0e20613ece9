// The standard gRPC health service (grpc.health.v1.Health: Check and Watch)
// on the nghttp2 transport. Like the completion-queue one it starts
// NOT_SERVING, and NotServing ends each Watch once it has sent NOT_SERVING,
// so that a watching client cannot hold a draining server open.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/h2/server.h"

namespace tarsel::h2 {

class Health {
 public:
  // Reports one status for the overall server ("") and for each of
  // `services`; any other name is unknown (Check: NOT_FOUND; Watch:
  // SERVICE_UNKNOWN). Registers both methods on `server`, which must not
  // have started yet.
  Health(Server& server, std::vector<std::string> services);
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // SERVING, unless NotServing was called before. From any thread.
  void Serving();
  // NOT_SERVING for good: every Watch is sent NOT_SERVING and then ended
  // with UNAVAILABLE, and a Watch started later is answered the same way.
  void NotServing();

  // For the handlers in health.cc.
  struct Watcher;  // one Watch call's state, shared with posted updates
  bool Known(const std::string& service) const;
  int status() const { return status_.load(std::memory_order_acquire); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  void Add(const std::shared_ptr<Watcher>& w);
  void Drop(const std::shared_ptr<Watcher>& w);

 private:
  class CheckFactory;
  class WatchFactory;
  void Set(int status, bool stop);

  const std::vector<std::string> services_;
  std::atomic<int> status_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;  // guarded by mu_
  std::unique_ptr<CheckFactory> check_;
  std::unique_ptr<WatchFactory> watch_;
};

}  // namespace tarsel::h2
