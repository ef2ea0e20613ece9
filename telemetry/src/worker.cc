/*
 * Turns the handshake's outcomes into statuses and settles the fate of the worker thread. Shutdown
 * joins a worker that ended in time; past the deadline it cancels the export and detaches.
 */
#include "worker.h"

#include "text.h"

namespace telemetry::internal {

ExportWorker::~ExportWorker() {
  if (!hs_->stopping()) (void)Shutdown(Clock::now() + std::chrono::seconds(5));
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

absl::Status ExportWorker::Flush(Deadline deadline) {
  if (!hs_->Flush(deadline)) {
    return absl::DeadlineExceededError(
        Cat(names_.flushed, " flush: deadline exceeded"));
  }
  return absl::OkStatus();
}

absl::Status ExportWorker::Shutdown(Deadline deadline) {
  switch (hs_->RequestStop(deadline)) {
    case WorkerHandshake::Stop::kAlreadyAsked:
      return absl::FailedPreconditionError(
          Cat(names_.owner, " already shut down"));
    case WorkerHandshake::Stop::kEnded: {
      absl::Status st;
      {
        // The lock covers only the status read and is released before the join, so the worker can
        // still take the mutex while finishing.
        base::MutexLock lock(&hs_->mu);
        st = hs_->final_status();
      }
      thread_.join();
      return st;
    }
    case WorkerHandshake::Stop::kDeadline:
      break;
  }
  cancel_export_(deadline);
  thread_.detach();
  return absl::DeadlineExceededError(
      Cat(names_.owner, " shutdown: deadline exceeded"));
}

}  // namespace telemetry::internal
