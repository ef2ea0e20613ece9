// Both forms of the spin lock exclude each other's holders: two threads
// that start together and add to a plain counter under the lock, with a
// pause between reading and writing it, lose no update (and ThreadSanitizer
// sees the acquire/release order).
#include "base/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace base {
namespace {

constexpr int kRounds = 100000;

template <typename Body>
void OnTwoThreads(Body body) {
  std::atomic<int> ready{0};
  const auto run = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) CpuRelax();
    body();
  };
  std::thread other(run);
  run();
  other.join();
}

// What a holder does: a read and a write far enough apart that a lock which
// let two holders in would lose updates.
void Increment(int64_t& counter) {
  const int64_t seen = counter;
  for (int k = 0; k < 4; ++k) CpuRelax();
  counter = seen + 1;
}

TEST(SpinLockTest, ExcludesOtherHolders) {
  SpinLock mu;
  int64_t counter = 0;
  OnTwoThreads([&] {
    for (int i = 0; i < kRounds; ++i) {
      SpinLockGuard lock(&mu);
      Increment(counter);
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
      Increment(counter);
      SpinRelease(word);
    }
  });
  EXPECT_EQ(counter, 2 * kRounds);
  EXPECT_EQ(word.load(), 0u);
}

}  // namespace
}  // namespace base
