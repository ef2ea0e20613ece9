#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "telemetry/error_handler.h"
#include "telemetry/trace.h"
#include "text.h"

namespace telemetry {
namespace {

// Shared with the worker thread, so that a worker stuck past a shutdown
// deadline can be left behind safely.
struct BatchState {
  BatchSpanProcessorOptions options;
  std::shared_ptr<SpanExporter> exporter;

  std::mutex mu;
  std::condition_variable wake;  // the worker waits on it
  std::condition_variable done;  // flushers and the shutdown wait on it
  std::deque<SpanDataPtr> queue;
  uint64_t dropped = 0;
  bool shutdown = false;
  Deadline shutdown_deadline;
  uint64_t flush_requested = 0;
  uint64_t flush_done = 0;
  Deadline flush_deadline;
  bool worker_done = false;
  absl::Status final_status;  // first failure while shutting down
};

void ReportDropped(uint64_t n, std::string_view why) {
  ReportError(absl::ResourceExhaustedError(
      internal::Cat("batch span processor: ", n, " spans dropped: ", why)));
}

void Worker(std::shared_ptr<BatchState> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  Deadline next = Clock::now() + s->options.schedule_delay;
  for (;;) {
    s->wake.wait_until(lock, next, [&] {
      return s->shutdown || s->flush_requested != s->flush_done ||
             s->queue.size() >= s->options.max_export_batch_size;
    });
    const bool flushing = s->flush_requested != s->flush_done;
    Deadline limit = Deadline::max();
    if (s->shutdown) {
      limit = s->shutdown_deadline;
    } else if (flushing) {
      limit = s->flush_deadline;
    }
    if (s->shutdown && (s->queue.empty() || Clock::now() >= limit)) break;

    std::vector<SpanDataPtr> batch;
    while (!s->queue.empty() &&
           batch.size() < s->options.max_export_batch_size) {
      batch.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    const uint64_t dropped = std::exchange(s->dropped, 0);
    const uint64_t flush_target = s->flush_requested;
    const bool more = !s->queue.empty();
    lock.unlock();

    if (dropped > 0) ReportDropped(dropped, "queue full");
    if (!batch.empty()) {
      const Deadline deadline =
          std::min(limit, Clock::now() + s->options.export_timeout);
      absl::Status st = s->exporter->Export(batch, deadline);
      if (!st.ok()) {
        st = absl::Status(st.code(), internal::Cat("export ", batch.size(),
                                                   " spans: ", st.message()));
        ReportError(st);
        if (limit != Deadline::max()) {
          std::lock_guard<std::mutex> guard(s->mu);
          if (s->shutdown && s->final_status.ok()) s->final_status = st;
        }
      }
    }

    lock.lock();
    if (flushing && !more) {
      s->flush_done = flush_target;
      s->done.notify_all();
    }
    if (!more) next = Clock::now() + s->options.schedule_delay;
  }
  const size_t left = s->queue.size();
  s->queue.clear();
  lock.unlock();
  if (left > 0) {
    ReportDropped(left, "shutdown deadline reached");
    std::lock_guard<std::mutex> guard(s->mu);
    if (s->final_status.ok()) {
      s->final_status = absl::DeadlineExceededError(internal::Cat(
          "span processor shutdown: ", left, " spans not exported"));
    }
  }
  (void)s->exporter->Shutdown(s->shutdown_deadline);
  lock.lock();
  s->worker_done = true;
  s->flush_done = s->flush_requested;
  s->done.notify_all();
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
    s_->options = options;
    s_->exporter = std::move(exporter);
    worker_ = std::thread(Worker, s_);
  }

  ~BatchSpanProcessor() override {
    bool shut;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      shut = s_->shutdown;
    }
    if (!shut) (void)Shutdown(Clock::now() + std::chrono::seconds(5));
    if (worker_.joinable()) worker_.detach();
  }

  void OnEnd(SpanDataPtr span) override {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->shutdown) return;
      if (s_->queue.size() >= s_->options.max_queue_size) {
        s_->dropped++;
        return;
      }
      s_->queue.push_back(std::move(span));
      wake = s_->queue.size() == s_->options.max_export_batch_size;
    }
    if (wake) s_->wake.notify_one();
  }

  absl::Status ForceFlush(Deadline deadline) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->worker_done) return absl::OkStatus();
    const uint64_t target = ++s_->flush_requested;
    s_->flush_deadline = deadline;
    s_->wake.notify_one();
    if (!s_->done.wait_until(lock, deadline, [&] {
          return s_->flush_done >= target || s_->worker_done;
        })) {
      return absl::DeadlineExceededError("span flush: deadline exceeded");
    }
    return absl::OkStatus();
  }

  absl::Status Shutdown(Deadline deadline) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->shutdown) {
      return absl::FailedPreconditionError("span processor already shut down");
    }
    s_->shutdown = true;
    s_->shutdown_deadline = deadline;
    s_->wake.notify_one();
    if (s_->done.wait_until(lock, deadline, [&] { return s_->worker_done; })) {
      absl::Status st = s_->final_status;
      lock.unlock();
      worker_.join();
      return st;
    }
    lock.unlock();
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
