// Storage of one instrument: one cell per attribute set, found without locks.
//
// Cells live in an open-addressing table of atomic pointers sized to twice
// the cardinality limit. Cells are never removed (cumulative temporality), so
// a reader that finds a pointer can use it; only inserting a new attribute
// set takes the instrument's insert lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "telemetry/metrics.h"

namespace telemetry::internal {

// Short critical sections on one histogram cell; never held while blocking.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

struct InstrumentDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind;
};

struct Cell {
  uint64_t hash = 0;
  LabelSet attributes;
  // Counters and up-down counters.
  std::atomic<int64_t> value{0};
  // Histograms, guarded by `mu`.
  SpinLock mu;
  std::unique_ptr<uint64_t[]> counts;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
};

class MetricStorage {
 public:
  MetricStorage(InstrumentDescriptor descriptor, std::vector<double> boundaries,
                bool record_min_max, size_t cardinality_limit,
                uint64_t start_unix_nano);
  ~MetricStorage();

  const InstrumentDescriptor& descriptor() const { return descriptor_; }

  void Add(int64_t value, std::span<const Label> labels);
  void Record(double value, std::span<const Label> labels);

  // A snapshot of every series.
  MetricData Collect(uint64_t now_unix_nano);

 private:
  Cell* FindOrInsert(std::span<const Label> labels);
  Cell* NewCell(uint64_t hash, LabelSet attributes);

  const InstrumentDescriptor descriptor_;
  const std::vector<double> boundaries_;
  const bool record_min_max_;
  const size_t cardinality_limit_;
  const uint64_t start_unix_nano_;
  const size_t mask_;
  std::unique_ptr<std::atomic<Cell*>[]> table_;

  std::mutex insert_mu_;
  std::vector<std::unique_ptr<Cell>> cells_;  // guarded by insert_mu_
  Cell* overflow_ = nullptr;                  // guarded by insert_mu_
};

}  // namespace telemetry::internal
