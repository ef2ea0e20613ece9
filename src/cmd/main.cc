#include <string>
#include <vector>

#include "cmd/run.h"
#include "core/run/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the capture thread sees them.
  tarsel::run::BlockShutdownSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarsel::cmd::run(args) ? 1 : 0;
}
