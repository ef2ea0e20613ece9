#include "mcp/stream_observation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarsel::mcp {
namespace {

// Ids are drawn from a buffer of random bytes refilled in batches: every id
// must keep the base32 form, and none may repeat across refills or threads.
TEST(RequestID, Base32FormAndNoRepeats) {
  constexpr int kPerThread = 3000;  // many refills of the buffer
  std::vector<std::vector<std::string>> drawn(3);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&out] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(newRequestID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& out : drawn) {
    for (const std::string& id : out) {
      ASSERT_EQ(id.size(), 26u);
      ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
                std::string::npos)
          << id;
      ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id;
    }
  }
  // Both ends of the alphabet appear: the low five bits of each byte are used.
  std::string all;
  for (const auto& id : seen) all += id;
  EXPECT_NE(all.find('A'), std::string::npos);
  EXPECT_NE(all.find('7'), std::string::npos);
}

}  // namespace
}  // namespace tarsel::mcp
