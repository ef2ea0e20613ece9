#include <thread>
#include <vector>

#include "telemetry/error_handler.h"
#include "telemetry/trace.h"
#include "text.h"
#include "worker.h"

namespace telemetry {
namespace {

// A fixed ring of queued spans, allocated once: OnEnd only moves a pointer
// in under the lock, and nothing is allocated on the recording thread or
// freed on the worker for the queue itself.
class SpanRing {
 public:
  void Reserve(size_t capacity) { slots_.resize(capacity); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == slots_.size(); }
  void Push(SpanDataPtr span) {
    slots_[(head_ + size_) % slots_.size()] = std::move(span);
    ++size_;
  }
  SpanDataPtr Pop() {
    SpanDataPtr span = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return span;
  }

 private:
  std::vector<SpanDataPtr> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Shared with the worker (see WorkerHandshake).
struct BatchState {
  BatchSpanProcessorOptions options;
  std::shared_ptr<SpanExporter> exporter;
  internal::WorkerHandshake hs;
  SpanRing queue ABSL_GUARDED_BY(hs.mu);
  uint64_t dropped ABSL_GUARDED_BY(hs.mu) = 0;
};

void ReportDropped(uint64_t n, std::string_view why) {
  ReportError(absl::ResourceExhaustedError(
      internal::Cat("batch span processor: ", n, " spans dropped: ", why)));
}

void Worker(std::shared_ptr<BatchState> s) {
  // Reused from round to round; emptied before the lock is taken again so
  // that spans are released off the lock.
  std::vector<SpanDataPtr> batch;
  batch.reserve(s->options.max_export_batch_size);
  s->hs.mu.Lock();
  Deadline next = Clock::now() + s->options.schedule_delay;
  for (;;) {
    const internal::WorkerHandshake::Turn turn =
        s->hs.Wait(next,  // Wait calls it with the lock held.
                   [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
                     return s->queue.size() >= s->options.max_export_batch_size;
                   });
    if (turn.stop && (s->queue.empty() || Clock::now() >= turn.limit)) break;

    batch.clear();
    while (!s->queue.empty() &&
           batch.size() < s->options.max_export_batch_size) {
      batch.push_back(s->queue.Pop());
    }
    const uint64_t dropped = std::exchange(s->dropped, 0);
    const bool more = !s->queue.empty();
    s->hs.mu.Unlock();

    if (dropped > 0) ReportDropped(dropped, "queue full");
    absl::Status st;
    if (!batch.empty()) {
      const Deadline deadline =
          std::min(turn.limit, Clock::now() + s->options.export_timeout);
      st = s->exporter->Export(batch, deadline);
      if (!st.ok()) {
        st = absl::Status(st.code(), internal::Cat("export ", batch.size(),
                                                   " spans: ", st.message()));
        ReportError(st);
      }
    }

    batch.clear();
    s->hs.mu.Lock();
    if (turn.stop && !st.ok()) s->hs.StopFailure(st);
    if (turn.flush && !more) s->hs.FlushDone(turn.flush_target);
    if (!more) next = Clock::now() + s->options.schedule_delay;
  }
  const size_t left = s->queue.size();
  while (!s->queue.empty()) batch.push_back(s->queue.Pop());
  const Deadline stop_deadline = s->hs.shutdown_deadline();
  s->hs.mu.Unlock();
  batch.clear();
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

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                     BatchSpanProcessorOptions options)
      : s_(std::make_shared<BatchState>()) {
    if (options.max_queue_size == 0) options.max_queue_size = 2048;
    if (options.max_export_batch_size == 0 ||
        options.max_export_batch_size > options.max_queue_size) {
      options.max_export_batch_size = options.max_queue_size;
    }
    // As the periodic reader does with its interval: a zero delay would
    // have the worker loop without pause against the recording threads'
    // lock.
    if (options.schedule_delay.count() <= 0) {
      options.schedule_delay = BatchSpanProcessorOptions{}.schedule_delay;
    }
    if (options.export_timeout.count() <= 0) {
      options.export_timeout = BatchSpanProcessorOptions{}.export_timeout;
    }
    s_->options = options;
    s_->exporter = std::move(exporter);
    {
      internal::MutexLock lock(&s_->hs.mu);
      s_->queue.Reserve(options.max_queue_size);
    }
    worker_ = std::thread(Worker, s_);
  }

  ~BatchSpanProcessor() override {
    if (!s_->hs.stopping()) {
      (void)Shutdown(Clock::now() + std::chrono::seconds(5));
    }
    if (worker_.joinable()) worker_.detach();
  }

  void OnEnd(SpanDataPtr span) override {
    bool wake = false;
    {
      internal::MutexLock lock(&s_->hs.mu);
      if (s_->hs.stopping_locked()) return;
      if (s_->queue.full()) {
        s_->dropped++;
        return;
      }
      s_->queue.Push(std::move(span));
      wake = s_->queue.size() == s_->options.max_export_batch_size;
    }
    if (wake) s_->hs.wake.Signal();
  }

  absl::Status ForceFlush(Deadline deadline) override {
    if (!s_->hs.Flush(deadline)) {
      return absl::DeadlineExceededError("span flush: deadline exceeded");
    }
    return absl::OkStatus();
  }

  absl::Status Shutdown(Deadline deadline) override {
    switch (s_->hs.RequestStop(deadline)) {
      case internal::WorkerHandshake::Stop::kAlreadyAsked:
        return absl::FailedPreconditionError(
            "span processor already shut down");
      case internal::WorkerHandshake::Stop::kEnded: {
        absl::Status st;
        {
          internal::MutexLock lock(&s_->hs.mu);
          st = s_->hs.final_status();
        }
        worker_.join();
        return st;
      }
      case internal::WorkerHandshake::Stop::kDeadline:
        break;
    }
    // The exporter ignores its deadline: cancel what it does and leave the
    // worker behind rather than hold the caller.
    (void)s_->exporter->Shutdown(deadline);
    worker_.detach();
    return absl::DeadlineExceededError(
        "span processor shutdown: deadline exceeded");
  }

 private:
  std::shared_ptr<BatchState> s_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<SpanProcessor> NewBatchSpanProcessor(
    std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options) {
  return std::make_unique<BatchSpanProcessor>(std::move(exporter), options);
}

}  // namespace telemetry
