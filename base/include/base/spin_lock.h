// A test-and-test-and-set lock for critical sections of a few stores that
// never block: waiters spin on a plain load (no cache-line ping-pong while
// the lock is held) and give the core a CpuRelax hint on each turn.
#pragma once

#include <atomic>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "base/cpu_relax.h"

namespace base {

// The lock on a word that lives inside a packed layout (0 free, 1 held),
// where a SpinLock object cannot sit.
inline void SpinAcquire(std::atomic<uint64_t>& word) {
  while (word.exchange(1, std::memory_order_acquire) != 0) {
    while (word.load(std::memory_order_relaxed) != 0) CpuRelax();
  }
}
inline void SpinRelease(std::atomic<uint64_t>& word) {
  word.store(0, std::memory_order_release);
}

class ABSL_LOCKABLE SpinLock {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { SpinAcquire(word_); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { SpinRelease(word_); }

 private:
  std::atomic<uint64_t> word_{0};
};

class ABSL_SCOPED_LOCKABLE SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
  }
  ~SpinLockGuard() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock* const mu_;
};

}  // namespace base
