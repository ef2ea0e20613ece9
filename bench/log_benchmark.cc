// The cost of one process log line to the thread that logs it: written
// directly, or queued for the logger's own writer thread. The lines go to a
// pipe that a thread of the benchmark drains, as a log shipper would;
// "written" is the share of the lines that reached it (a queue that is full
// drops lines, which costs the caller less than writing them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "core/log/logger.h"

namespace {

using tarsel::log::Level;
using tarsel::log::Logger;

void BM_LogLine(benchmark::State& state) {
  const bool queued = state.range(0) != 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::atomic<int64_t> lines{0};
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      int64_t nl = 0;
      for (ssize_t i = 0; i < n; ++i) nl += buf[i] == '\n';
      lines.fetch_add(nl, std::memory_order_relaxed);
    }
  });
  FILE* file = fdopen(fds[1], "w");
  std::optional<Logger> logger;
  if (queued) {
    logger = tarsel::log::NewQueuedJSONLogger(file, Level::kInfo,
                                              tarsel::log::kMaxTextValueBytes,
                                              tarsel::log::kQueueBytes);
  } else {
    logger = tarsel::log::NewJSONLogger(file, Level::kInfo);
  }
  const Logger stream = logger->With({"component", "mcp-interceptor"})
                            .With({"request_id", "5f0c7d1e-3a2b-4c9d"});
  int64_t n = 0;
  for (auto _ : state) {
    stream.Info("gateway observation completed",
                {{"protocol", "mcp"},
                 {"outcome", "success"},
                 {"request_state", "complete"},
                 {"response_state", "complete"},
                 {"duration", std::chrono::nanoseconds(1234567)}});
    ++n;
  }
  // After the timed loop: the queue's last lines are written here.
  logger.reset();
  std::fclose(file);
  reader.join();
  close(fds[0]);
  state.counters["written"] =
      n ? static_cast<double>(lines.load()) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_LogLine)->ArgName("queued")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
