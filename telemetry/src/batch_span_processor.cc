#include <algorithm>
#include <iterator>
#include <vector>

#include "telemetry/error_handler.h"
#include "telemetry/trace.h"
#include "text.h"
#include "worker.h"

namespace telemetry {
namespace {

// Shared with the worker (see WorkerHandshake). The queue and the worker's
// own list are reserved to the queue's size once: OnEnd only moves a
// pointer in under the lock, and the worker takes the whole queue by
// swapping the two lists, so that the lock is never held while spans are
// copied and nothing is allocated for the queue after the start.
struct BatchState {
  BatchSpanProcessorOptions options;
  std::shared_ptr<SpanExporter> exporter;
  internal::WorkerHandshake hs;
  std::vector<SpanDataPtr> queue ABSL_GUARDED_BY(hs.mu);
  uint64_t dropped ABSL_GUARDED_BY(hs.mu) = 0;
};

void ReportDropped(uint64_t n, std::string_view why) {
  ReportError(absl::ResourceExhaustedError(
      internal::Cat("batch span processor: ", n, " spans dropped: ", why)));
}

void Worker(std::shared_ptr<BatchState> s) {
  const size_t max_batch = s->options.max_export_batch_size;
  // What was taken from the queue, and one export's share of it when it
  // holds more than a batch. Both are emptied before the lock is taken
  // again, so that spans are released off the lock.
  std::vector<SpanDataPtr> taken;
  taken.reserve(s->options.max_queue_size);
  std::vector<SpanDataPtr> batch;
  batch.reserve(max_batch);
  size_t unexported = 0;  // taken, then left by a stop's deadline
  s->hs.mu.Lock();
  Deadline next = Clock::now() + s->options.schedule_delay;
  for (;;) {
    const internal::WorkerHandshake::Turn turn =
        s->hs.Wait(next,  // Wait calls it with the lock held.
                   [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
                     return s->queue.size() >= max_batch;
                   });
    if (turn.stop && (s->queue.empty() || Clock::now() >= turn.limit)) break;

    taken.swap(s->queue);
    const uint64_t dropped = std::exchange(s->dropped, 0);
    s->hs.mu.Unlock();

    if (dropped > 0) ReportDropped(dropped, "queue full");
    absl::Status st;
    for (size_t done = 0; done < taken.size();) {
      if (turn.stop && Clock::now() >= turn.limit) {
        unexported += taken.size() - done;
        break;
      }
      const size_t n = std::min(max_batch, taken.size() - done);
      const std::vector<SpanDataPtr>* out = &taken;
      if (n < taken.size()) {
        batch.assign(std::make_move_iterator(taken.begin() + done),
                     std::make_move_iterator(taken.begin() + done + n));
        out = &batch;
      }
      done += n;
      const Deadline deadline =
          std::min(turn.limit, Clock::now() + s->options.export_timeout);
      absl::Status one = s->exporter->Export(*out, deadline);
      batch.clear();
      if (!one.ok()) {
        one = absl::Status(
            one.code(), internal::Cat("export ", n, " spans: ", one.message()));
        ReportError(one);
        st = one;
      }
    }

    taken.clear();
    s->hs.mu.Lock();
    if (turn.stop && !st.ok()) s->hs.StopFailure(st);
    if (turn.flush) s->hs.FlushDone(turn.flush_target);
    next = Clock::now() + s->options.schedule_delay;
  }
  const size_t left = s->queue.size() + unexported;
  taken.swap(s->queue);
  const Deadline stop_deadline = s->hs.shutdown_deadline();
  s->hs.mu.Unlock();
  taken.clear();
  if (left > 0) ReportDropped(left, "shutdown deadline reached");
  (void)s->exporter->Shutdown(stop_deadline);
  s->hs.mu.Lock();
  if (left > 0) {
    s->hs.StopFailure(absl::DeadlineExceededError(internal::Cat(
        "span processor shutdown: ", left, " spans not exported")));
  }
  s->hs.Ended();
  s->hs.mu.Unlock();
}

std::shared_ptr<BatchState> NewState(std::unique_ptr<SpanExporter> exporter,
                                     BatchSpanProcessorOptions options) {
  if (options.max_queue_size == 0) options.max_queue_size = 2048;
  if (options.max_export_batch_size == 0 ||
      options.max_export_batch_size > options.max_queue_size) {
    options.max_export_batch_size = options.max_queue_size;
  }
  // As the periodic reader does with its interval: a zero delay would have
  // the worker loop without pause against the recording threads' lock.
  if (options.schedule_delay.count() <= 0) {
    options.schedule_delay = BatchSpanProcessorOptions{}.schedule_delay;
  }
  if (options.export_timeout.count() <= 0) {
    options.export_timeout = BatchSpanProcessorOptions{}.export_timeout;
  }
  auto s = std::make_shared<BatchState>();
  s->options = options;
  s->exporter = std::move(exporter);
  base::MutexLock lock(&s->hs.mu);
  s->queue.reserve(options.max_queue_size);
  return s;
}

class BatchSpanProcessor : public internal::WithExportWorker<SpanProcessor> {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<BatchState> s)
      : WithExportWorker(s, Worker, {"span", "span processor"}),
        s_(std::move(s)) {}

  void OnEnd(SpanDataPtr span) override {
    bool wake = false;
    {
      base::MutexLock lock(&s_->hs.mu);
      if (s_->hs.stopping_locked()) return;
      if (s_->queue.size() >= s_->options.max_queue_size) {
        s_->dropped++;
        return;
      }
      s_->queue.push_back(std::move(span));
      wake = s_->queue.size() == s_->options.max_export_batch_size;
    }
    if (wake) s_->hs.wake.Signal();
  }

 private:
  const std::shared_ptr<BatchState> s_;
};

}  // namespace

std::unique_ptr<SpanProcessor> NewBatchSpanProcessor(
    std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options) {
  return std::make_unique<BatchSpanProcessor>(
      NewState(std::move(exporter), options));
}

}  // namespace telemetry
