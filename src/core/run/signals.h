// Signal capture for SIGINT, SIGTERM and SIGHUP, which all end the process
// in order. BlockShutdownSignals() must run in main before any thread
// starts, so that every thread inherits the mask and only the capture thread
// sees the signals.
#pragma once

#include <atomic>
#include <thread>

#include "core/run/context.h"

namespace tarsel::run {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and threads it
// starts).
void BlockShutdownSignals();

// Ignores SIGPIPE for the whole process, so that writing to a closed pipe or
// socket fails with EPIPE instead of ending it. Children get the default
// back when they start.
void IgnoreBrokenPipes();

// Ends `ctx` on the first SIGINT, SIGTERM or SIGHUP; later ones are
// swallowed until Release, which restores their default effect.
class SignalCapture {
 public:
  explicit SignalCapture(Context ctx);
  ~SignalCapture() { Release(); }
  void Release();

 private:
  Context ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarsel::run
