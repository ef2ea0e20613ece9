#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run.h"
#include "core/run/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the capture thread sees them.
  tarsel::run::BlockShutdownSignals();
  tarsel::run::IgnoreBrokenPipes();
  // Debian's abseil checks every mutex for lock-order cycles; on gRPC's hot
  // path that costs several percent of CPU and finds nothing in production.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Every proxy connection and admin client holds a descriptor; the soft
  // limit many service managers start with (1024) would let a few hundred
  // idle admin clients refuse the probes. The hard limit is the operator's.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  // glibc gives each of the serving threads an arena of its own, each
  // keeping freed pages; two arenas keep the idle footprint lower at no
  // measurable CPU cost here. An operator's own setting wins.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr &&
      (tunables == nullptr || std::string_view(tunables).find("arena_max") ==
                                  std::string_view::npos)) {
    (void)mallopt(M_ARENA_MAX, 2);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarsel::cmd::Run(args) ? 1 : 0;
}
