#include <condition_variable>
#include <mutex>
#include <thread>

#include "telemetry/error_handler.h"
#include "telemetry/metrics.h"
#include "text.h"

namespace telemetry {
namespace {

// Shared with the worker so that a worker stuck past a shutdown deadline can
// be left behind safely.
struct ReaderState {
  PeriodicReaderOptions options;
  std::shared_ptr<MetricExporter> exporter;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  std::shared_ptr<MetricProducer> producer;  // guarded by mu
  bool shutdown = false;
  Deadline shutdown_deadline;
  uint64_t flush_requested = 0;
  uint64_t flush_done = 0;
  Deadline flush_deadline;
  bool worker_done = false;
  absl::Status final_status;  // of the last push, at shutdown
};

absl::Status CollectAndExport(ReaderState& s, MetricProducer& producer,
                              Deadline deadline) {
  const ResourceMetrics metrics = producer.Collect();
  if (metrics.scopes.empty()) return absl::OkStatus();
  absl::Status st = s.exporter->Export(metrics, deadline);
  if (!st.ok()) {
    st = absl::Status(st.code(),
                      internal::Cat("export metrics: ", st.message()));
  }
  return st;
}

void Worker(std::shared_ptr<ReaderState> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  Deadline next = Clock::now() + s->options.interval;
  for (;;) {
    s->wake.wait_until(lock, next, [&] {
      return s->shutdown || s->flush_requested != s->flush_done;
    });
    const bool flushing = s->flush_requested != s->flush_done;
    const uint64_t target = s->flush_requested;
    Deadline limit = Clock::now() + s->options.timeout;
    if (s->shutdown) {
      limit = std::min(limit, s->shutdown_deadline);
    } else if (flushing) {
      limit = std::min(limit, s->flush_deadline);
    }
    const bool last = s->shutdown;
    std::shared_ptr<MetricProducer> producer = s->producer;
    lock.unlock();
    if (producer != nullptr) {
      absl::Status st = CollectAndExport(*s, *producer, limit);
      if (!st.ok()) {
        ReportError(st);
        if (last) {
          std::lock_guard<std::mutex> guard(s->mu);
          s->final_status = st;
        }
      }
    }
    if (last) {
      (void)s->exporter->Shutdown(limit);
      lock.lock();
      break;
    }
    lock.lock();
    if (flushing) {
      s->flush_done = target;
      s->done.notify_all();
    }
    next = Clock::now() + s->options.interval;
  }
  s->worker_done = true;
  s->flush_done = s->flush_requested;
  s->done.notify_all();
}

class PeriodicReader : public MetricReader {
 public:
  PeriodicReader(std::unique_ptr<MetricExporter> exporter,
                 PeriodicReaderOptions options)
      : s_(std::make_shared<ReaderState>()) {
    if (options.interval.count() <= 0)
      options.interval = std::chrono::seconds(60);
    if (options.timeout.count() <= 0)
      options.timeout = std::chrono::seconds(30);
    s_->options = options;
    s_->exporter = std::move(exporter);
    worker_ = std::thread(Worker, s_);
  }

  ~PeriodicReader() override {
    bool shut;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      shut = s_->shutdown;
    }
    if (!shut) (void)Shutdown(Clock::now() + std::chrono::seconds(5));
    if (worker_.joinable()) worker_.detach();
  }

  Temporality TemporalityFor(InstrumentKind kind) const override {
    return s_->exporter->TemporalityFor(kind);
  }

  void Attach(std::shared_ptr<MetricProducer> producer) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->producer = std::move(producer);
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
      return absl::DeadlineExceededError("metric flush: deadline exceeded");
    }
    return absl::OkStatus();
  }

  absl::Status Shutdown(Deadline deadline) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->shutdown) {
      return absl::FailedPreconditionError("metric reader already shut down");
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
    (void)s_->exporter->Shutdown(deadline);
    worker_.detach();
    return absl::DeadlineExceededError(
        "metric reader shutdown: deadline exceeded");
  }

 private:
  std::shared_ptr<ReaderState> s_;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<MetricReader> NewPeriodicReader(
    std::unique_ptr<MetricExporter> exporter, PeriodicReaderOptions options) {
  return std::make_shared<PeriodicReader>(std::move(exporter), options);
}

}  // namespace telemetry
