// SIGINT and SIGTERM taken synchronously by one waiting thread, so that the
// shutdown runs in ordinary code instead of a signal handler.
#pragma once

namespace tarsel::bench {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards. Call it first in main, before gRPC starts its threads.
void BlockShutdownSignals();

// Waits until SIGINT or SIGTERM arrives and returns its number.
int WaitForShutdownSignal();

}  // namespace tarsel::bench
