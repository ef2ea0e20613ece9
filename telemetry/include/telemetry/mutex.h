// A standard mutex and condition variable that clang's thread-safety
// analysis understands. absl::Mutex would give the same annotations, but the
// build of it on these machines runs its deadlock detector on every lock: a
// process-wide graph update on the recording path, and an abort when a
// freed mutex's address is reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace telemetry::internal {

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

class CondVar {
 public:
  // Waits with `mu` held until signalled or `deadline`; true on timeout.
  // Wakes may be spurious: callers test their condition again.
  template <typename Clock, typename Duration>
  bool WaitWithDeadline(Mutex* mu,
                        std::chrono::time_point<Clock, Duration> deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool timeout =
        cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    lock.release();  // the caller still holds it
    return timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace telemetry::internal
