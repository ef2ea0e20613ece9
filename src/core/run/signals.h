// Signal capture for SIGINT and SIGTERM. Block() must run in main before any
// thread starts, so that every thread inherits the mask and only the capture
// thread sees the signals.
#pragma once

#include <atomic>
#include <thread>

#include "core/run/context.h"

namespace tarsel::run {

// Blocks SIGINT and SIGTERM in the calling thread (and threads it starts).
void BlockShutdownSignals();

// Ends `ctx` on the first SIGINT or SIGTERM; later ones are swallowed until
// Release, which restores their default effect.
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
