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
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  // From here a SIGINT or SIGTERM has its default effect again: the calling
  // thread takes it.
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tarsel::run
