// Hands the heap's free pages back to the system once a server has had no
// stream open for a while. glibc keeps the pages a burst of streams freed,
// so an idle server would otherwise stay at the burst's peak.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace tarsel::grpc_server {

class IdleRelease {
 public:
  // `release` runs on a thread of this object's, `delay` after a stream
  // count reached zero, if the count is zero again (or still) then: a
  // connection's own buffers are freed after its last stream has ended, and
  // under light load the count touches zero between exchanges. It runs at
  // most once per `delay`. The default `release` is malloc_trim.
  explicit IdleRelease(
      std::chrono::milliseconds delay = std::chrono::seconds(1),
      std::function<void()> release = nullptr);
  // Stops the thread without waiting out a pending delay.
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  // Starts the thread; later calls do nothing. Streams counted before it
  // are counted alike.
  void Start();

  // Called on the serving threads: one atomic operation each, and a wake-up
  // of the thread at most once per delay.
  void StreamStarted() { open_.fetch_add(1, std::memory_order_relaxed); }
  void StreamEnded();
  // Connections have closed: what their buffers held is freed without any
  // stream ending (pings, refused or reset streams), so the delay starts
  // here too when no stream is open.
  void ConnectionsClosed();

  // How many delays have run out (released or not): for tests.
  uint64_t Checks();

 private:
  void Loop();
  // Starts the delay unless one is already running.
  void Arm();

  const std::chrono::milliseconds delay_;
  const std::function<void()> release_;
  // On a cache line of their own: every stream writes them from whichever
  // serving thread it runs on, and their owner's other fields are read per
  // message.
  alignas(64) std::atomic<int> open_{0};
  // Set by the stream that brought the count to zero, cleared by the thread
  // once the delay has run out.
  std::atomic<bool> pending_{false};
  std::once_flag started_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t checks_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace tarsel::grpc_server
