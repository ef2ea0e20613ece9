/*
 * Builds the same signal set for both steps: blocking keeps SIGINT and SIGTERM pending instead of
 * ending the process, and sigwait then takes one of them.
 */
#include "shutdown_signal.h"

#include <pthread.h>
#include <signal.h>

namespace tarsel::bench {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set = ShutdownSignals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  return signal_number;
}

}  // namespace tarsel::bench
