#include <sched.h>

#include <thread>

#include "core/extproc/server.h"
#include "gtest/gtest.h"

namespace tarsel::extproc {
namespace {

TEST(GrpcServer, OneQueuePerCpuTheProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(GrpcServer::QueueCount(), CPU_COUNT(&allowed));

  // Narrowed to one CPU (as by taskset or a cpuset), on a thread of its own
  // so the rest of the test binary keeps its CPUs.
  int narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) {
      narrowed = GrpcServer::QueueCount();
    }
  }).join();
  EXPECT_EQ(narrowed, 1);
}

}  // namespace
}  // namespace tarsel::extproc
