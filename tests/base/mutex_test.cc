// The condition variable's waits: a wait ends when another thread makes the
// condition hold and signals, and a deadline ends it with the condition's
// answer, not with a wake that changed nothing.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using std::chrono::steady_clock;

struct Shared {
  Mutex mu;
  CondVar cv;
  int stage ABSL_GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, WaitEndsWhenAnotherThreadMakesTheConditionHold) {
  Shared s;
  std::thread setter([&] {
    MutexLock lock(&s.mu);
    s.stage = 1;
    s.cv.SignalAll();
  });
  {
    MutexLock lock(&s.mu);
    s.cv.Wait(&s.mu, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
      return s.stage == 1;
    });
    // The wait handed the lock back: the setter, which needs it, is done.
    EXPECT_EQ(s.stage, 1);
  }
  setter.join();
}

TEST(CondVarTest, DeadlineGivesTheConditionsAnswer) {
  Shared s;
  MutexLock lock(&s.mu);
  const auto past = steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(s.cv.WaitUntil(
      &s.mu, past,
      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.stage == 1; }));
  // A condition that came to hold just as the deadline passed still counts.
  s.stage = 1;
  EXPECT_TRUE(s.cv.WaitUntil(
      &s.mu, past,
      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.stage == 1; }));
  EXPECT_FALSE(s.cv.WaitUntil(
      &s.mu, steady_clock::now() + std::chrono::milliseconds(20),
      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.stage == 2; }));
}

}  // namespace
}  // namespace base
