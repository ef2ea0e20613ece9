// Storage of one instrument: one cell per attribute set, found without locks.
//
// Cells live in an open-addressing table of atomic pointers sized to twice
// the cardinality limit. Cells are never removed (they hold cumulative
// values; delta points are differences taken at collection), so a reader
// that finds a pointer can use it; only inserting a new attribute set takes
// the instrument's insert lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "base/spin_lock.h"
#include "telemetry/metrics.h"

namespace telemetry::internal {

struct InstrumentDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind;
};

// One kept exemplar. Written only on the exemplar path, so it has its own
// lock rather than sharing the series' one; the lock is held for a few
// stores and never while blocking.
struct ExemplarSlot {
  base::SpinLock mu;
  Exemplar value ABSL_GUARDED_BY(mu);  // time_unix_nano 0 while empty
};

// Min and max since a delta reader's last collection.
struct IntervalMinMax {
  bool any = false;
  double min = 0;
  double max = 0;
};

// What a delta reader reported last time, to subtract from the cumulative
// values. Touched only while collecting.
struct Previous {
  int64_t value = 0;
  uint64_t count = 0;
  double sum = 0;
  std::unique_ptr<uint64_t[]> counts;
};

// One cache line of a cell's recording area.
struct alignas(64) CacheLine {
  std::atomic<uint64_t> word[8];
};

// Recording areas have one stripe per CPU, up to this many.
inline constexpr size_t kMaxStripes = 16;

// A histogram series' values as the collector has gathered them; touched
// only under the storage's collect lock.
struct HistogramTotals {
  std::unique_ptr<uint64_t[]> counts;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::unique_ptr<IntervalMinMax[]> interval;  // one per delta reader
};

struct Cell {
  uint64_t hash = 0;
  LabelSet attributes;
  // Counters and up-down counters: one line per stripe, whose first word
  // holds that stripe's share of the sum (two's complement, so that
  // negative additions wrap back) and the rest the exemplar kept from the
  // measurements made on that stripe (see MetricStorage::Add). Histograms:
  // the striped, double-buffered recording area described at
  // MetricStorage::Record.
  std::unique_ptr<CacheLine[]> stripes;
  // Histograms: what collections have drained from the recording area.
  HistogramTotals totals;
  // Histograms: one slot per bucket; null when the exemplar filter keeps
  // none.
  std::unique_ptr<ExemplarSlot[]> exemplars;
  std::unique_ptr<Previous[]> previous;  // one per delta reader
  // The exemplar last reported to each reader (cumulative readers share the
  // first entry, delta reader i has entry i + 1), per bucket for histograms;
  // null when the exemplar filter keeps none. Touched only while
  // collecting.
  std::unique_ptr<Exemplar[]> reported;
};

class MetricStorage {
 public:
  // `delta_readers` readers collect this instrument as delta points.
  MetricStorage(InstrumentDescriptor descriptor, std::vector<double> boundaries,
                bool record_min_max, size_t cardinality_limit,
                uint64_t start_unix_nano, ExemplarFilter filter,
                size_t delta_readers);
  ~MetricStorage();

  const InstrumentDescriptor& descriptor() const { return descriptor_; }

  // `context` is the span the measurement was made in, or null.
  void Add(int64_t value, std::span<const Label> labels,
           const SpanContext* context);
  void Record(double value, std::span<const Label> labels,
              const SpanContext* context);

  // A snapshot of every series: cumulative when `delta_slot` is negative,
  // otherwise the change since delta reader `delta_slot` last collected.
  MetricData Collect(uint64_t now_unix_nano, int delta_slot = -1);

 private:
  Cell* FindOrInsert(std::span<const Label> labels);
  Cell* NewCell(uint64_t hash, LabelSet attributes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(insert_mu_);
  bool Keeps(const SpanContext* context) const {
    return filter_ == ExemplarFilter::kAlwaysOn ||
           (context != nullptr && filter_ == ExemplarFilter::kTraceBased &&
            context->IsSampled() && context->IsValid());
  }
  void CollectNumber(Cell& cell, int delta_slot, uint64_t since,
                     MetricData& data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(collect_mu_);
  // One exemplar among those the stripes of `cell` kept after `since`;
  // starts the stripes' next interval.
  bool PickNumberExemplar(Cell& cell, uint64_t since, Exemplar* out)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(collect_mu_);
  // The entry of `cell.reported` for reader `delta_slot` and `bucket`.
  Exemplar& Reported(Cell& cell, int delta_slot, size_t bucket) const {
    const size_t per_reader =
        descriptor_.kind == InstrumentKind::kHistogram ? buckets_ : 1;
    return cell
        .reported[static_cast<size_t>(delta_slot + 1) * per_reader + bucket];
  }
  void CollectHistogram(Cell& cell, int delta_slot, uint64_t since,
                        MetricData& data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(collect_mu_);
  // Moves what writers recorded in `cell` since the last drain into its
  // totals.
  void Drain(Cell& cell) ABSL_EXCLUSIVE_LOCKS_REQUIRED(collect_mu_);
  std::atomic<uint64_t>& Word(Cell& cell, size_t stripe, size_t i) const {
    const size_t w = stripe * stripe_words_ + i;
    return cell.stripes[w / 8].word[w % 8];
  }

  const InstrumentDescriptor descriptor_;
  const std::vector<double> boundaries_;
  const bool record_min_max_;
  const size_t cardinality_limit_;
  const uint64_t start_unix_nano_;
  const ExemplarFilter filter_;
  const size_t delta_readers_;
  const size_t mask_;
  std::unique_ptr<std::atomic<Cell*>[]> table_;
  // Histogram recording area: `stripes_` stripes (a power of two) of
  // `stripe_words_` words, each a whole number of cache lines.
  const size_t buckets_;
  const size_t stripes_;
  const size_t stripe_words_;

  base::Mutex insert_mu_;
  std::vector<std::unique_ptr<Cell>> cells_ ABSL_GUARDED_BY(insert_mu_);
  Cell* overflow_ ABSL_GUARDED_BY(insert_mu_) = nullptr;

  // Readers may collect at once; a collection drains histogram cells, so
  // collections take turns. Also guards every cell's `previous` and
  // `totals`.
  base::Mutex collect_mu_;
  std::vector<uint64_t> delta_since_ ABSL_GUARDED_BY(collect_mu_);
};

}  // namespace telemetry::internal
