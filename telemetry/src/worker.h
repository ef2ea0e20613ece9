// An exporting worker thread and the threads that ask it to flush or to
// stop, shared by the batch span processor and the periodic reader: the
// handshake between them, and the callers' side (ForceFlush, Shutdown)
// written once. Both sides hold the handshake by shared_ptr, so that a
// worker stuck past a shutdown deadline can be left behind safely.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "base/mutex.h"
#include "telemetry/metrics.h"

namespace telemetry::internal {

class WorkerHandshake {
 public:
  enum class Stop { kAlreadyAsked, kEnded, kDeadline };

  // What the worker is asked to do in one round.
  struct Turn {
    bool stop = false;   // the last round
    bool flush = false;  // a flush is waiting for this round
    uint64_t flush_target = 0;
    Deadline limit = Deadline::max();  // of the stop or the flush
  };

  // Caller side. Asks for a flush and waits until the worker has done one
  // that began after this call (true) or `deadline` passed (false).
  bool Flush(Deadline deadline) ABSL_LOCKS_EXCLUDED(mu) {
    base::MutexLock lock(&mu);
    if (worker_done_) return true;
    const uint64_t target = ++flush_requested_;
    flush_deadline_ = deadline;
    wake.Signal();
    return done_.WaitUntil(&mu, deadline,
                           [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
                             return flush_done_ >= target || worker_done_;
                           });
  }

  // Caller side. Asks the worker to stop by `deadline` and waits for its end.
  Stop RequestStop(Deadline deadline) ABSL_LOCKS_EXCLUDED(mu) {
    base::MutexLock lock(&mu);
    if (stopping_) return Stop::kAlreadyAsked;
    stopping_ = true;
    shutdown_deadline_ = deadline;
    wake.Signal();
    const bool ended = done_.WaitUntil(
        &mu, deadline,
        [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return worker_done_; });
    return ended ? Stop::kEnded : Stop::kDeadline;
  }

  bool stopping() ABSL_LOCKS_EXCLUDED(mu) {
    base::MutexLock lock(&mu);
    return stopping_;
  }
  bool stopping_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return stopping_;
  }
  Deadline shutdown_deadline() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return shutdown_deadline_;
  }

  // Worker side: waits until `next`, a stop, a flush, or `ready` holds, and
  // says what this round is for.
  template <typename Ready>
  Turn Wait(Deadline next, Ready ready) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    (void)wake.WaitUntil(&mu, next, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return stopping_ || flush_requested_ != flush_done_ || ready();
    });
    Turn t;
    t.stop = stopping_;
    t.flush = flush_requested_ != flush_done_;
    t.flush_target = flush_requested_;
    if (t.stop) {
      t.limit = shutdown_deadline_;
    } else if (t.flush) {
      t.limit = flush_deadline_;
    }
    return t;
  }

  void FlushDone(uint64_t target) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    flush_done_ = std::max(flush_done_, target);
    done_.SignalAll();
  }

  // The worker's last act: every waiting caller returns.
  void Ended() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    worker_done_ = true;
    flush_done_ = flush_requested_;
    done_.SignalAll();
  }

  // Keeps the first failure seen while stopping.
  void StopFailure(const absl::Status& st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (final_status_.ok()) final_status_ = st;
  }
  absl::Status final_status() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return final_status_;
  }

  base::Mutex mu;
  base::CondVar wake;  // the worker waits on it

 private:
  base::CondVar done_;  // flushers and the stopping caller wait on it
  bool stopping_ ABSL_GUARDED_BY(mu) = false;
  Deadline shutdown_deadline_ ABSL_GUARDED_BY(mu){};
  uint64_t flush_requested_ ABSL_GUARDED_BY(mu) = 0;
  uint64_t flush_done_ ABSL_GUARDED_BY(mu) = 0;
  Deadline flush_deadline_ ABSL_GUARDED_BY(mu){};
  bool worker_done_ ABSL_GUARDED_BY(mu) = false;
  absl::Status final_status_ ABSL_GUARDED_BY(mu);
};

// The callers' side of an export worker thread: ForceFlush and Shutdown of
// the batch span processor and the periodic reader, and the shutdown their
// destruction does when nobody did.
class ExportWorker {
 public:
  // Texts that begin the errors: what a flush exports ("span") and the
  // component ("span processor").
  struct Names {
    std::string_view flushed;
    std::string_view owner;
  };

  // Runs `run(state)` on a thread of its own. `state` holds the handshake as
  // `hs` and the exporter, shared with the worker, as `exporter`.
  template <typename State, typename Run>
  ExportWorker(std::shared_ptr<State> state, Run run, Names names)
      : hs_(state, &state->hs),
        cancel_export_([exporter = state->exporter](Deadline deadline) {
          (void)exporter->Shutdown(deadline);
        }),
        names_(names),
        thread_(run, state) {}
  ~ExportWorker();
  ExportWorker(const ExportWorker&) = delete;
  ExportWorker& operator=(const ExportWorker&) = delete;

  // Waits until the worker has exported what was recorded before this call,
  // or `deadline` passes.
  absl::Status Flush(Deadline deadline);

  // Asks the worker to export what it holds and stop, and waits for its end
  // until `deadline`. Past it, the export is cancelled through the
  // exporter's Shutdown and the thread left behind rather than hold the
  // caller (an exporter may ignore its deadline).
  absl::Status Shutdown(Deadline deadline);

 private:
  const std::shared_ptr<WorkerHandshake> hs_;
  const std::function<void(Deadline)> cancel_export_;
  const Names names_;
  std::thread thread_;
};

// `Interface` (SpanProcessor, MetricReader) with its ForceFlush and Shutdown
// done by an export worker.
template <typename Interface>
class WithExportWorker : public Interface {
 public:
  absl::Status ForceFlush(Deadline deadline) final {
    return worker_.Flush(deadline);
  }
  absl::Status Shutdown(Deadline deadline) final {
    return worker_.Shutdown(deadline);
  }

 protected:
  template <typename State, typename Run>
  WithExportWorker(std::shared_ptr<State> state, Run run,
                   ExportWorker::Names names)
      : worker_(std::move(state), run, names) {}

 private:
  ExportWorker worker_;
};

}  // namespace telemetry::internal
