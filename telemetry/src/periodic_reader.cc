/*
 * Collects metrics from a producer at a fixed interval and exports them on a worker thread. The
 * reader and the worker share one state object, whose handshake mutex guards the producer and
 * carries flush and stop requests. The worker holds that mutex between turns and drops it while it
 * collects and exports.
 */
#include "telemetry/error_handler.h"
#include "telemetry/metrics.h"
#include "text.h"
#include "worker.h"

namespace telemetry {
namespace {

// Shared with the worker (see WorkerHandshake).
struct ReaderState {
  PeriodicReaderOptions options;
  std::shared_ptr<MetricExporter> exporter;
  internal::WorkerHandshake hs;
  std::shared_ptr<MetricProducer> producer ABSL_GUARDED_BY(hs.mu);
};

// With no scopes there is nothing to send, and that counts as success. A failure keeps its code
// and gains a prefix naming the step.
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

// The thread's own copy of the pointer keeps the state alive until this
// returns.
void Worker(const std::shared_ptr<ReaderState>& s) {
  s->hs.mu.Lock();
  Deadline next = Clock::now() + s->options.interval;
  for (;;) {
    const internal::WorkerHandshake::Turn turn =
        s->hs.Wait(next, [] { return false; });
    // The tighter limit wins: a turn limited to 5 s gets 5 s even with a 30 s timeout.
    const Deadline limit =
        std::min(turn.limit, Clock::now() + s->options.timeout);
    // Copied under the lock, so Attach can replace the producer while this turn still uses the old
    // one.
    std::shared_ptr<MetricProducer> producer = s->producer;
    s->hs.mu.Unlock();
    absl::Status st;
    if (producer != nullptr) {
      st = CollectAndExport(*s, *producer, limit);
      if (!st.ok()) ReportError(st);
    }
    // Comes after the last export, because an exporter may refuse work once shut down.
    if (turn.stop) (void)s->exporter->Shutdown(limit);
    s->hs.mu.Lock();
    if (turn.stop) {
      if (!st.ok()) s->hs.StopFailure(st);
      break;
    }
    if (turn.flush) s->hs.FlushDone(turn.flush_target);
    // Counted from the end of the turn: with a 60 s interval, a 5 s export puts the next start 65
    // s after this one.
    next = Clock::now() + s->options.interval;
  }
  s->hs.Ended();
  s->hs.mu.Unlock();
}

std::shared_ptr<ReaderState> NewState(std::unique_ptr<MetricExporter> exporter,
                                      PeriodicReaderOptions options) {
  if (options.interval.count() <= 0)
    options.interval = std::chrono::seconds(60);
  if (options.timeout.count() <= 0) options.timeout = std::chrono::seconds(30);
  auto s = std::make_shared<ReaderState>();
  s->options = options;
  s->exporter = std::move(exporter);
  return s;
}

class PeriodicReader : public internal::WithExportWorker<MetricReader> {
 public:
  // The base is initialised before s_, so it receives s before the move empties it.
  explicit PeriodicReader(std::shared_ptr<ReaderState> s)
      : WithExportWorker(s, Worker, {"metric", "metric reader"}),
        s_(std::move(s)) {}

  Temporality TemporalityFor(InstrumentKind kind) const override {
    return s_->exporter->TemporalityFor(kind);
  }

  // Until a producer is attached, turns export nothing, yet flushes still complete.
  void Attach(std::shared_ptr<MetricProducer> producer) override {
    base::MutexLock lock(&s_->hs.mu);
    s_->producer = std::move(producer);
  }

 private:
  const std::shared_ptr<ReaderState> s_;
};

}  // namespace

std::shared_ptr<MetricReader> NewPeriodicReader(
    std::unique_ptr<MetricExporter> exporter, PeriodicReaderOptions options) {
  return std::make_shared<PeriodicReader>(
      NewState(std::move(exporter), options));
}

}  // namespace telemetry
