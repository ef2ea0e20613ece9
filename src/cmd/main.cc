#include <absl/synchronization/mutex.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "cmd/run.h"
#include "core/run/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the capture thread sees them.
  tarsel::run::BlockShutdownSignals();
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
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarsel::cmd::run(args) ? 1 : 0;
}
