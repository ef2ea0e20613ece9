#include <absl/synchronization/mutex.h>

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
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarsel::cmd::run(args) ? 1 : 0;
}
