// Both forms of the spin lock exclude each other's holders: two threads
// adding to a plain counter under the lock lose no update (and
// ThreadSanitizer sees the acquire/release order).
#include "base/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace base {
namespace {

constexpr int kRounds = 200000;

template <typename Body>
void OnTwoThreads(Body body) {
  std::thread other(body);
  body();
  other.join();
}

TEST(SpinLockTest, ExcludesOtherHolders) {
  SpinLock mu;
  int64_t counter = 0;
  OnTwoThreads([&] {
    for (int i = 0; i < kRounds; ++i) {
      SpinLockGuard lock(&mu);
      counter = counter + 1;
    }
  });
  EXPECT_EQ(counter, 2 * kRounds);
}

TEST(SpinLockTest, WordLockExcludesOtherHolders) {
  std::atomic<uint64_t> word{0};
  int64_t counter = 0;
  OnTwoThreads([&] {
    for (int i = 0; i < kRounds; ++i) {
      SpinAcquire(word);
      counter = counter + 1;
      SpinRelease(word);
    }
  });
  EXPECT_EQ(counter, 2 * kRounds);
  EXPECT_EQ(word.load(), 0u);
}

}  // namespace
}  // namespace base
