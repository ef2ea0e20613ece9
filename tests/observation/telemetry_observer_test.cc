#include "observation/telemetry_observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"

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
      for (int i = 0; i < kPerThread; ++i) out.push_back(NewRequestID());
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

// What the fake getrandom calls below do, call by call: a byte count to
// hand out ('g' bytes), or -errno; past the script, every byte asked for, so
// that a source retried after failing for good shows in the bytes.
std::vector<ssize_t> script;
size_t calls = 0;

ssize_t ScriptedRandom(void* buf, size_t len, unsigned) {
  ssize_t r = calls < script.size() ? script[calls] : static_cast<ssize_t>(len);
  ++calls;
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  size_t n = std::min(len, static_cast<size_t>(r));
  std::memset(buf, 'g', n);
  return static_cast<ssize_t>(n);
}

// A source that fails for good (no system call, or a filter refusing it)
// is not retried: the bytes come from the device instead, or the fill
// fails. Only a signal is worth another try.
TEST(SecureRandom, FallsBackOnceTheSystemCallFailsForGood) {
  const std::string device = tarsel::testing::TempPath("urandom");
  std::ofstream(device) << std::string(64, 'd');
  const std::string short_device = tarsel::testing::TempPath("short");
  std::ofstream(short_device) << std::string(10, 'd');
  const std::string missing = tarsel::testing::TempPath("missing");
  struct Case {
    const char* name;
    std::vector<ssize_t> script;
    std::string fallback;
    bool ok;
    std::string bytes;  // what the 32 bytes are when ok
    size_t calls;
  };
  const std::string g32(32, 'g'), d32(32, 'd');
  const Case cases[] = {
      {"answered", {32}, missing, true, g32, 1},
      {"signal, then in parts", {-EINTR, 20, 12}, missing, true, g32, 3},
      {"no system call", {-ENOSYS}, device, true, d32, 1},
      {"refused by a filter", {-EPERM}, device, true, d32, 1},
      {"fails midway",
       {16, -EPERM},
       device,
       true,
       std::string(16, 'g') + std::string(16, 'd'),
       2},
      {"no device either", {-ENOSYS}, missing, false, "", 1},
      {"device runs dry", {-ENOSYS}, short_device, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    calls = 0;
    unsigned char out[32] = {};
    bool ok =
        FillSecureRandom(out, sizeof out, ScriptedRandom, c.fallback.c_str());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(calls, c.calls);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), c.bytes);
    }
  }
  unlink(device.c_str());
  unlink(short_device.c_str());
}

}  // namespace
}  // namespace tarsel::mcp
