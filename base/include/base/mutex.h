// A std::mutex and condition variable that clang's thread-safety analysis
// understands, for all shared state of our own.
//
// Not absl::Mutex: Debian's abseil is built without ThreadSanitizer's hooks,
// so TSan (scripts/tsan.sh) cannot see what an absl::Mutex orders and
// reports every access it guards as a race; it sees std::mutex through
// pthreads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace base {

class ABSL_LOCKABLE Mutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->Lock();
  }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Waits take the condition as a predicate, called with `mu` held, so that a
// spurious wake never passes for a signal. Under clang the predicate needs
// ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) to read guarded fields.
class CondVar {
 public:
  // Waits with `mu` held until `done()` holds or `deadline` passes; returns
  // `done()`.
  template <typename Pred, typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline,
                 Pred done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool ok = cv_.wait_until(lock, deadline, done);
    lock.release();  // the caller still holds it
    return ok;
  }
  // Waits with `mu` held until `done()` holds.
  template <typename Pred>
  void Wait(Mutex* mu, Pred done) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock, done);
    lock.release();
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
