#include "core/run/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tarsel::run {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a supervisor's hang-up ends the process in order,
  // like SIGTERM, never at once with streams in flight.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() {
  // A write to a pipe or socket whose reader has gone then fails with EPIPE
  // instead of ending the process: a log shipper that restarts must not
  // take every stream down with it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

SignalCapture::SignalCapture(Context ctx) : ctx_(std::move(ctx)) {
  thread_ = std::thread([this] {
    sigset_t set = ShutdownSet();
    timespec tick{0, 100L * 1000 * 1000};
    while (!stop_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) ctx_.Cancel();
    }
  });
}

void SignalCapture::Release() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  // From here a SIGINT, SIGTERM or SIGHUP has its default effect again: the
  // calling thread takes it.
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tarsel::run
