#include "core/grpc/idle_release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarsel::grpc_server {
namespace {

using std::chrono::milliseconds;

// Counts releases and lets a test wait for the n-th.
class Releases {
 public:
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

bool WaitForChecks(IdleRelease& idle, uint64_t n) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (idle.Checks() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(IdleRelease, ReleasesOnceAfterABurstEndsIdle) {
  Releases releases;
  {
    IdleRelease idle(milliseconds(200), releases.Fn());
    idle.Start();
    // Many streams reaching zero between them within one delay: one release.
    for (int i = 0; i < 1000; ++i) {
      idle.StreamStarted();
      idle.StreamStarted();
      idle.StreamEnded();
      idle.StreamEnded();
    }
    ASSERT_TRUE(releases.WaitFor(1));
    ASSERT_TRUE(WaitForChecks(idle, 1));
  }
  EXPECT_EQ(releases.Count(), 1);
}

TEST(IdleRelease, WaitsWhileAStreamIsOpenAtTheCheck) {
  Releases releases;
  IdleRelease idle(milliseconds(200), releases.Fn());
  idle.Start();
  idle.StreamStarted();
  idle.StreamEnded();    // arms the delay
  idle.StreamStarted();  // open when it runs out
  ASSERT_TRUE(WaitForChecks(idle, 1));
  EXPECT_EQ(releases.Count(), 0);
  idle.StreamEnded();  // the count reaches zero again: a new delay
  ASSERT_TRUE(releases.WaitFor(1));
  EXPECT_EQ(idle.Checks(), 2u);
}

TEST(IdleRelease, ReleasesAfterConnectionsCloseOnlyWithNoStreamOpen) {
  Releases releases;
  IdleRelease idle(milliseconds(100), releases.Fn());
  idle.Start();
  idle.StreamStarted();
  idle.ConnectionsClosed();  // a stream is open: nothing to arm
  idle.StreamEnded();        // arms; the delay runs out with none open
  ASSERT_TRUE(releases.WaitFor(1));
  ASSERT_TRUE(WaitForChecks(idle, 1));
  // No stream since: closed connections alone lead to the next release.
  idle.ConnectionsClosed();
  ASSERT_TRUE(releases.WaitFor(2));
  EXPECT_EQ(idle.Checks(), 2u);
}

TEST(IdleRelease, CountsStreamsBeforeStartAndStopsWithoutWaitingOutTheDelay) {
  Releases releases;
  const auto begun = std::chrono::steady_clock::now();
  {
    IdleRelease idle(std::chrono::hours(1), releases.Fn());
    idle.StreamStarted();
    idle.Start();
    idle.Start();  // a second call starts nothing
    idle.StreamEnded();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  EXPECT_EQ(releases.Count(), 0);
}

}  // namespace
}  // namespace tarsel::grpc_server
