#include "core/grpc/idle_release.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <utility>

namespace tarsel::grpc_server {
namespace {

void TrimHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

IdleRelease::IdleRelease(std::chrono::milliseconds delay,
                         std::function<void()> release)
    : delay_(delay), release_(release ? std::move(release) : TrimHeap) {}

IdleRelease::~IdleRelease() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void IdleRelease::Start() {
  std::call_once(started_,
                 [this] { thread_ = std::thread([this] { Loop(); }); });
}

void IdleRelease::StreamEnded() {
  if (open_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  Arm();
}

void IdleRelease::ConnectionsClosed() {
  if (open_.load(std::memory_order_relaxed) != 0) return;
  Arm();
}

void IdleRelease::Arm() {
  // Only the first stream to find nothing pending wakes the thread; the
  // rest until the delay runs out cost a load.
  if (pending_.load(std::memory_order_relaxed) ||
      pending_.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  {
    base::MutexLock lock(&mu_);
    woken_ = true;
  }
  cv_.SignalAll();
}

uint64_t IdleRelease::Checks() {
  base::MutexLock lock(&mu_);
  return checks_;
}

void IdleRelease::Loop() {
  mu_.Lock();
  for (;;) {
    cv_.Wait(&mu_,
             [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return woken_ || stop_; });
    if (stop_) break;
    woken_ = false;
    const auto until = std::chrono::steady_clock::now() + delay_;
    if (cv_.WaitUntil(&mu_, until,
                      [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return stop_; })) {
      break;
    }
    // Cleared before looking, so that a count reaching zero from here on
    // arms the next delay.
    pending_.store(false, std::memory_order_relaxed);
    const bool idle = open_.load(std::memory_order_relaxed) == 0;
    ++checks_;
    if (idle) {
      mu_.Unlock();
      release_();
      mu_.Lock();
    }
  }
  mu_.Unlock();
}

}  // namespace tarsel::grpc_server
