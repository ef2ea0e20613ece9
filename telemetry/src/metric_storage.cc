#include "metric_storage.h"

#include <sched.h>
#include <sys/rseq.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "clock.h"

namespace telemetry::internal {
namespace {

// Up to this many attributes are sorted on the stack.
constexpr size_t kInlineLabels = 16;

// Keys mostly differ in their first byte: decide on it without a call to
// memcmp.
bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Pointers to the caller's labels sorted by key, the last value of a
// repeated key kept, so that the same attributes in any order find the same
// series.
class SortedLabels {
 public:
  explicit SortedLabels(std::span<const Label> labels) {
    if (labels.size() > kInlineLabels) {
      heap_.resize(labels.size());
      data_ = heap_.data();
    }
    for (const Label& l : labels) {
      size_t i = size_;
      while (i > 0 && KeyLess(l.key, data_[i - 1]->key)) --i;
      if (i > 0 && data_[i - 1]->key == l.key) {
        data_[i - 1] = &l;  // a later value of the same key wins
        continue;
      }
      for (size_t j = size_; j > i; --j) data_[j] = data_[j - 1];
      data_[i] = &l;
      ++size_;
    }
  }
  size_t size() const { return size_; }
  const Label* operator[](size_t i) const { return data_[i]; }
  const Label* const* begin() const { return data_; }
  const Label* const* end() const { return data_ + size_; }

 private:
  const Label* inline_[kInlineLabels];
  std::vector<const Label*> heap_;
  const Label** data_ = inline_;
  size_t size_ = 0;
};

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Equality of short texts without a call to memcmp.
bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    return ((Load64(a.data()) ^ Load64(b.data())) |
            (Load64(a.data() + n - 8) ^ Load64(b.data() + n - 8))) == 0;
  }
  if (n >= 4 && n < 8) {
    return ((Load32(a.data()) ^ Load32(b.data())) |
            (Load32(a.data() + n - 4) ^ Load32(b.data() + n - 4))) == 0;
  }
  return a == b;
}

uint64_t Mix(uint64_t a, uint64_t b) {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A multiply-mix hash of short byte strings (the shape of wyhash); the
// library hash of std::string_view is several times slower here.
uint64_t HashBytes(std::string_view s, uint64_t seed) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = Load64(p);
      b = Load64(p + n - 8);
    } else if (n >= 4) {
      a = Load32(p);
      b = Load32(p + n - 4);
    } else if (n > 0) {
      a = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16 |
          static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8 |
          static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    while (n > 16) {
      seed = Mix(Load64(p) ^ k1, Load64(p + 8) ^ seed);
      p += 16;
      n -= 16;
    }
    a = Load64(p + n - 16);
    b = Load64(p + n - 8);
  }
  // One mix suffices: the table compares whole attribute sets on a match.
  return Mix(a ^ k1 ^ s.size(), b ^ seed ^ k0);
}

uint64_t Hash(const SortedLabels& labels) {
  uint64_t h = labels.size();
  for (const Label* l : labels) {
    h = HashBytes(l->key, h);
    const auto& v = l->value.get();
    switch (v.index()) {
      case 0:
        h = HashBytes(std::get<0>(v), h);
        break;
      case 1:
        h = Mix(h ^ 0x9e3779b97f4a7c15ull, std::get<1>(v) ? 3 : 5);
        break;
      default:
        h = Mix(h ^ 0x94d049bb133111ebull,
                static_cast<uint64_t>(std::get<2>(v)) | 1);
        break;
    }
  }
  return h;
}

bool Equal(const LabelValue::Variant& a, const OwnedLabelValue& b) {
  if (a.index() != b.index()) return false;
  switch (a.index()) {
    case 0:
      return SameText(std::get<0>(a), std::get<0>(b));
    case 1:
      return std::get<1>(a) == std::get<1>(b);
    default:
      return std::get<2>(a) == std::get<2>(b);
  }
}

bool Matches(const Cell& cell, uint64_t hash, const SortedLabels& labels) {
  if (cell.hash != hash || cell.attributes.size() != labels.size()) {
    return false;
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!SameText(cell.attributes[i].first, labels[i]->key) ||
        !Equal(labels[i]->value.get(), cell.attributes[i].second)) {
      return false;
    }
  }
  return true;
}

LabelSet Own(const SortedLabels& labels) {
  LabelSet out;
  out.reserve(labels.size());
  for (const Label* l : labels) {
    const auto& v = l->value.get();
    OwnedLabelValue owned;
    switch (v.index()) {
      case 0:
        owned = std::string(std::get<0>(v));
        break;
      case 1:
        owned = std::get<1>(v);
        break;
      default:
        owned = std::get<2>(v);
        break;
    }
    out.emplace_back(std::string(l->key), std::move(owned));
  }
  return out;
}

// A per-thread generator for reservoir sampling: cheap, and good enough to
// pick one measurement in n.
uint64_t NextRandom() {
  thread_local uint64_t state =
      0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(&state);
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A histogram bucket's exemplar. The time is read under the lock, and never
// below the one it replaces, so that the slot's exemplar only moves forward
// (a writer preempted between reading the clock and storing would otherwise
// put an older one back, and a clock step would too).
void Keep(ExemplarSlot& slot, double value, const SpanContext* context) {
  base::SpinLockGuard lock(&slot.mu);
  Exemplar& e = slot.value;
  e.time_unix_nano = std::max(NowUnixNano(), e.time_unix_nano);
  e.value = value;
  if (context != nullptr && context->IsValid()) {
    e.trace_id = context->trace_id;
    e.span_id = context->span_id;
  } else {
    e.trace_id = {};
    e.span_id = {};
  }
}

// The slot's exemplar when it was taken after `since`.
bool Read(ExemplarSlot& slot, uint64_t since, Exemplar* out) {
  base::SpinLockGuard lock(&slot.mu);
  if (slot.value.time_unix_nano == 0 || slot.value.time_unix_nano <= since) {
    return false;
  }
  *out = slot.value;
  return true;
}

// Layout of the stripe line of a number series, in words: the stripe's
// share of the sum, then a reservoir of one exemplar among the measurements
// offered on the stripe since the last collection: their count, a lock,
// and the exemplar (time, value, trace id in two words, span id). Each
// writer touches only its own CPU's line, as for the sum.
constexpr size_t kNumberSum = 0, kOffered = 1, kSlotLock = 2, kSlotTime = 3,
                 kSlotValue = 4, kSlotTrace = 5, kSlotSpan = 7;

// The slot lock: held for a few stores, by the writers of one stripe (the
// threads on one CPU) and the collection.
void LockSlot(CacheLine& line) { base::SpinAcquire(line.word[kSlotLock]); }
void UnlockSlot(CacheLine& line) { base::SpinRelease(line.word[kSlotLock]); }

// Offers a measurement to the stripe's reservoir: the n-th since the last
// collection replaces the kept one with probability 1/n, so each is equally
// likely.
void OfferNumber(CacheLine& line, int64_t value, const SpanContext* context) {
  const uint64_t n =
      line.word[kOffered].fetch_add(1, std::memory_order_relaxed) + 1;
  if (n > 1 && NextRandom() % n != 0) return;
  uint64_t trace[2] = {0, 0};
  uint64_t span = 0;
  if (context != nullptr && context->IsValid()) {
    std::memcpy(trace, context->trace_id.data(), sizeof(trace));
    std::memcpy(&span, context->span_id.data(), sizeof(span));
  }
  LockSlot(line);
  // Read under the lock and never below the kept one: see Keep.
  const uint64_t now = std::max(
      NowUnixNano(), line.word[kSlotTime].load(std::memory_order_relaxed));
  line.word[kSlotTime].store(now, std::memory_order_relaxed);
  line.word[kSlotValue].store(static_cast<uint64_t>(value),
                              std::memory_order_relaxed);
  line.word[kSlotTrace].store(trace[0], std::memory_order_relaxed);
  line.word[kSlotTrace + 1].store(trace[1], std::memory_order_relaxed);
  line.word[kSlotSpan].store(span, std::memory_order_relaxed);
  UnlockSlot(line);
}

// The stripe's exemplar, if it has one.
bool ReadNumberSlot(CacheLine& line, Exemplar* out) {
  uint64_t trace[2], span;
  LockSlot(line);
  out->time_unix_nano = line.word[kSlotTime].load(std::memory_order_relaxed);
  out->int_value = static_cast<int64_t>(
      line.word[kSlotValue].load(std::memory_order_relaxed));
  trace[0] = line.word[kSlotTrace].load(std::memory_order_relaxed);
  trace[1] = line.word[kSlotTrace + 1].load(std::memory_order_relaxed);
  span = line.word[kSlotSpan].load(std::memory_order_relaxed);
  UnlockSlot(line);
  out->value = static_cast<double>(out->int_value);
  std::memcpy(out->trace_id.data(), trace, sizeof(trace));
  std::memcpy(out->span_id.data(), &span, sizeof(span));
  return out->time_unix_nano != 0;
}

bool SameExemplar(const Exemplar& a, const Exemplar& b) {
  return a.time_unix_nano == b.time_unix_nano && a.value == b.value &&
         a.int_value == b.int_value && a.trace_id == b.trace_id &&
         a.span_id == b.span_id;
}

// Holds a reader's exemplars of one series in time order: `pick` is
// reported when it is newer than `last`, the one reported before. A pick
// can be older, as the stripes are read one after another while writers go
// on. Prometheus keeps exemplar times in milliseconds and drops an exemplar
// of a series that is not newer than the one it holds unless it is that one
// again, so for a cumulative reader (a scrape) the pick must be in a later
// millisecond, or `last` is reported again. A delta reader, which reports
// only what its interval kept, reports nothing instead.
bool Advance(Exemplar& last, bool cumulative, Exemplar* pick) {
  const bool newer = cumulative ? pick->time_unix_nano / 1000000 >
                                      last.time_unix_nano / 1000000
                                : pick->time_unix_nano >= last.time_unix_nano;
  if (newer || SameExemplar(*pick, last)) {
    last = *pick;
    return true;
  }
  if (!cumulative) return false;
  *pick = last;
  return true;
}

// Layout of one stripe of a histogram cell, in words: the hot word (the
// active half in the top bit, the recordings begun in it below), then two
// halves of sum, min, max and the bucket counts.
constexpr uint64_t kActiveBit = uint64_t{1} << 63;
constexpr size_t kHot = 0;
constexpr size_t kSum = 0, kMin = 1, kMax = 2, kCounts = 3;
size_t HalfBase(size_t half, size_t buckets) {
  return 1 + half * (kCounts + buckets);
}

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }
double Value(uint64_t bits) { return std::bit_cast<double>(bits); }
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writers of one stripe may race, so every update is an atomic
// read-modify-write; min and max write only when they change.
void AddTo(std::atomic<uint64_t>& w, double v) {
  uint64_t cur = w.load(std::memory_order_relaxed);
  while (!w.compare_exchange_weak(cur, Bits(Value(cur) + v),
                                  std::memory_order_relaxed)) {
  }
}
void LowerTo(std::atomic<uint64_t>& w, double v) {
  uint64_t cur = w.load(std::memory_order_relaxed);
  while (v < Value(cur) &&
         !w.compare_exchange_weak(cur, Bits(v), std::memory_order_relaxed)) {
  }
}
void RaiseTo(std::atomic<uint64_t>& w, double v) {
  uint64_t cur = w.load(std::memory_order_relaxed);
  while (v > Value(cur) &&
         !w.compare_exchange_weak(cur, Bits(v), std::memory_order_relaxed)) {
  }
}

// One stripe per CPU, up to kMaxStripes, so that threads on different cores
// write different cache lines.
size_t StripeCount() {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::bit_ceil(std::min<size_t>(cpus, kMaxStripes));
}

// The stripe of the calling thread: its current CPU, read straight from the
// restartable-sequence area the C library registered for the thread (one
// load, where sched_getcpu reads the same field behind a call through the
// PLT), or from sched_getcpu when there is none. A thread that migrates
// mid-recording only shares a stripe for a moment; correctness never
// depends on it.
size_t StripeOfThisThread(size_t stripes) {
  int cpu;
  if (__rseq_size > 0) [[likely]] {
    const auto* area = reinterpret_cast<const struct rseq*>(
        static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
    // The kernel writes it on migration; -1 (as unsigned) while unset.
    cpu = static_cast<int>(__atomic_load_n(&area->cpu_id, __ATOMIC_RELAXED));
  } else {
    cpu = sched_getcpu();
  }
  return cpu < 0 ? 0 : static_cast<size_t>(cpu) & (stripes - 1);
}

}  // namespace

MetricStorage::MetricStorage(InstrumentDescriptor descriptor,
                             std::vector<double> boundaries,
                             bool record_min_max, size_t cardinality_limit,
                             uint64_t start_unix_nano, ExemplarFilter filter,
                             size_t delta_readers)
    : descriptor_(std::move(descriptor)),
      boundaries_(std::move(boundaries)),
      record_min_max_(record_min_max),
      cardinality_limit_(std::max<size_t>(cardinality_limit, 1)),
      start_unix_nano_(start_unix_nano),
      filter_(filter),
      delta_readers_(delta_readers),
      // At most half full, so probe sequences stay short.
      mask_(std::bit_ceil(2 * cardinality_limit_ + 2) - 1),
      table_(new std::atomic<Cell*>[mask_ + 1]),
      buckets_(boundaries_.size() + 1),
      stripes_(StripeCount()),
      stripe_words_((1 + 2 * (kCounts + buckets_) + 7) / 8 * 8) {
  for (size_t i = 0; i <= mask_; ++i) table_[i].store(nullptr);
  base::MutexLock lock(&collect_mu_);
  delta_since_.assign(delta_readers_, start_unix_nano_);
}

MetricStorage::~MetricStorage() = default;

Cell* MetricStorage::NewCell(uint64_t hash, LabelSet attributes) {
  auto cell = std::make_unique<Cell>();
  cell->hash = hash;
  cell->attributes = std::move(attributes);
  const bool histogram = descriptor_.kind == InstrumentKind::kHistogram;
  const size_t buckets = buckets_;
  if (histogram) {
    cell->stripes.reset(new CacheLine[stripes_ * stripe_words_ / 8]);
    for (size_t st = 0; st < stripes_; ++st) {
      for (size_t i = 0; i < stripe_words_; ++i) {
        Word(*cell, st, i).store(0, std::memory_order_relaxed);
      }
      for (size_t h = 0; h < 2; ++h) {
        const size_t base = HalfBase(h, buckets);
        Word(*cell, st, base + kMin).store(Bits(kInf));
        Word(*cell, st, base + kMax).store(Bits(-kInf));
      }
    }
    HistogramTotals& t = cell->totals;
    t.counts.reset(new uint64_t[buckets]());
    t.min = kInf;
    t.max = -kInf;
    if (delta_readers_ > 0)
      t.interval.reset(new IntervalMinMax[delta_readers_]());
  } else {
    // Threads on different cores add to different lines.
    cell->stripes.reset(new CacheLine[stripes_]);
    for (size_t st = 0; st < stripes_; ++st) {
      for (auto& w : cell->stripes[st].word) {
        w.store(0, std::memory_order_relaxed);
      }
    }
  }
  if (filter_ != ExemplarFilter::kAlwaysOff) {
    if (histogram) cell->exemplars.reset(new ExemplarSlot[buckets]());
    cell->reported.reset(
        new Exemplar[(delta_readers_ + 1) * (histogram ? buckets : 1)]());
  }
  if (delta_readers_ > 0) {
    cell->previous.reset(new Previous[delta_readers_]());
    if (histogram) {
      for (size_t i = 0; i < delta_readers_; ++i) {
        cell->previous[i].counts.reset(new uint64_t[buckets]());
      }
    }
  }
  Cell* raw = cell.get();
  cells_.push_back(std::move(cell));
  return raw;
}

Cell* MetricStorage::FindOrInsert(std::span<const Label> labels) {
  const SortedLabels sorted(labels);
  const uint64_t hash = Hash(sorted);
  size_t i = hash & mask_;
  for (;;) {
    Cell* cell = table_[i].load(std::memory_order_acquire);
    if (cell == nullptr) break;
    if (Matches(*cell, hash, sorted)) return cell;
    i = (i + 1) & mask_;
  }
  base::MutexLock lock(&insert_mu_);
  // Another thread may have inserted the set since the probe above.
  i = hash & mask_;
  for (;;) {
    Cell* cell = table_[i].load(std::memory_order_acquire);
    if (cell == nullptr) break;
    if (Matches(*cell, hash, sorted)) return cell;
    i = (i + 1) & mask_;
  }
  if (cells_.size() - (overflow_ ? 1 : 0) >= cardinality_limit_) {
    if (overflow_ == nullptr) {
      overflow_ = NewCell(0, {{"otel.metric.overflow", true}});
    }
    return overflow_;
  }
  Cell* cell = NewCell(hash, Own(sorted));
  table_[i].store(cell, std::memory_order_release);
  return cell;
}

void MetricStorage::Add(int64_t value, std::span<const Label> labels,
                        const SpanContext* context) {
  Cell* cell = FindOrInsert(labels);
  CacheLine& line = cell->stripes[StripeOfThisThread(stripes_)];
  line.word[kNumberSum].fetch_add(static_cast<uint64_t>(value),
                                  std::memory_order_relaxed);
  if (Keeps(context)) [[unlikely]] {
    OfferNumber(line, value, context);
  }
}

void MetricStorage::Record(double value, std::span<const Label> labels,
                           const SpanContext* context) {
  if (std::isnan(value)) return;
  // Buckets are upper-inclusive: a value equal to a bound counts in it.
  const size_t bucket =
      std::lower_bound(boundaries_.begin(), boundaries_.end(), value) -
      boundaries_.begin();
  Cell* cell = FindOrInsert(labels);
  // Lock-free: each recording lands in the stripe of the writer's CPU, in
  // the half of it that is active. A writer counts itself in on the hot
  // word and out with its bucket count, its last write. A collection makes
  // the other half active and waits until the bucket counts of the old one
  // add up to the recordings begun in it: then no writer touches that half
  // any more, its sum, min and max are complete, and its count is exactly
  // the sum of its buckets. Writers never wait; a collection waits at most
  // for recordings already under way.
  const size_t st = StripeOfThisThread(stripes_);
  const uint64_t hot =
      Word(*cell, st, kHot).fetch_add(1, std::memory_order_acquire);
  const size_t base = HalfBase(hot >> 63, buckets_);
  AddTo(Word(*cell, st, base + kSum), value);
  LowerTo(Word(*cell, st, base + kMin), value);
  RaiseTo(Word(*cell, st, base + kMax), value);
  // Publishes the writes above to the collection that sees this count.
  Word(*cell, st, base + kCounts + bucket)
      .fetch_add(1, std::memory_order_release);
  // Each bucket keeps its latest exemplar.
  if (cell->exemplars != nullptr && Keeps(context)) [[unlikely]] {
    Keep(cell->exemplars[bucket], value, context);
  }
}

void MetricStorage::CollectNumber(Cell& cell, int delta_slot, uint64_t since,
                                  MetricData& data) {
  NumberPoint p;
  p.attributes = cell.attributes;
  uint64_t sum = 0;
  for (size_t st = 0; st < stripes_; ++st) {
    sum += cell.stripes[st].word[kNumberSum].load(std::memory_order_relaxed);
  }
  p.value = static_cast<int64_t>(sum);
  if (delta_slot >= 0) {
    Previous& prev = cell.previous[delta_slot];
    const int64_t now = p.value;
    p.value -= prev.value;
    prev.value = now;
    // A delta point reports only series that changed in its interval.
    if (p.value == 0) return;
  }
  if (filter_ != ExemplarFilter::kAlwaysOff) {
    Exemplar e;
    if (PickNumberExemplar(cell, since, &e) &&
        Advance(Reported(cell, delta_slot, 0), delta_slot < 0, &e)) {
      p.exemplars.push_back(e);
    }
  }
  data.numbers.push_back(std::move(p));
}

bool MetricStorage::PickNumberExemplar(Cell& cell, uint64_t since,
                                       Exemplar* out) {
  // Each stripe holds a uniform pick among the measurements offered on it;
  // taking stripe i with probability n_i / n keeps every measurement of the
  // interval equally likely.
  std::array<Exemplar, kMaxStripes> kept;
  std::array<uint64_t, kMaxStripes> offered;
  size_t k = 0;
  uint64_t total = 0;
  for (size_t st = 0; st < stripes_; ++st) {
    CacheLine& line = cell.stripes[st];
    const uint64_t n =
        line.word[kOffered].exchange(0, std::memory_order_relaxed);
    if (!ReadNumberSlot(line, &kept[k]) || kept[k].time_unix_nano <= since) {
      continue;
    }
    offered[k] = n;
    total += n;
    ++k;
  }
  if (k == 0) return false;
  if (total == 0) {
    // Nothing offered since the last collection: the latest one kept.
    *out = *std::max_element(kept.begin(), kept.begin() + k,
                             [](const Exemplar& a, const Exemplar& b) {
                               return a.time_unix_nano < b.time_unix_nano;
                             });
    return true;
  }
  uint64_t r = NextRandom() % total;
  for (size_t i = 0; i < k; ++i) {
    if (r < offered[i]) {
      *out = kept[i];
      return true;
    }
    r -= offered[i];
  }
  return false;  // not reached: r < total
}

void MetricStorage::Drain(Cell& cell) {
  HistogramTotals& t = cell.totals;
  for (size_t st = 0; st < stripes_; ++st) {
    std::atomic<uint64_t>& hot = Word(cell, st, kHot);
    // Only collections flip the active half, and they take turns.
    const uint64_t active = hot.load(std::memory_order_relaxed) & kActiveBit;
    // The other half was emptied by the previous drain; the release
    // publishes that to the writers that now enter it.
    const uint64_t begun =
        hot.exchange(active ^ kActiveBit, std::memory_order_acq_rel) &
        ~kActiveBit;
    if (begun == 0) continue;
    const size_t base = HalfBase(active >> 63, buckets_);
    for (int spins = 0;; ++spins) {
      uint64_t done = 0;
      for (size_t i = 0; i < buckets_; ++i) {
        done +=
            Word(cell, st, base + kCounts + i).load(std::memory_order_acquire);
      }
      if (done == begun) break;
      // A writer was preempted mid-recording: let it finish.
      if (spins > 64) std::this_thread::yield();
    }
    for (size_t i = 0; i < buckets_; ++i) {
      t.counts[i] += Word(cell, st, base + kCounts + i)
                         .exchange(0, std::memory_order_relaxed);
    }
    t.count += begun;
    t.sum += Value(Word(cell, st, base + kSum)
                       .exchange(Bits(0.0), std::memory_order_relaxed));
    const double lo =
        Value(Word(cell, st, base + kMin)
                  .exchange(Bits(kInf), std::memory_order_relaxed));
    const double hi =
        Value(Word(cell, st, base + kMax)
                  .exchange(Bits(-kInf), std::memory_order_relaxed));
    t.min = std::min(t.min, lo);
    t.max = std::max(t.max, hi);
    for (size_t r = 0; r < delta_readers_; ++r) {
      IntervalMinMax& m = t.interval[r];
      m.min = m.any ? std::min(m.min, lo) : lo;
      m.max = m.any ? std::max(m.max, hi) : hi;
      m.any = true;
    }
  }
}

void MetricStorage::CollectHistogram(Cell& cell, int delta_slot, uint64_t since,
                                     MetricData& data) {
  const size_t buckets = buckets_;
  Drain(cell);
  const HistogramTotals& t = cell.totals;
  if (t.count == 0) return;
  HistogramPoint p;
  p.boundaries = boundaries_;
  p.counts.assign(t.counts.get(), t.counts.get() + buckets);
  p.count = t.count;
  p.sum = t.sum;
  p.has_min_max = record_min_max_;
  p.min = t.min;
  p.max = t.max;
  if (delta_slot >= 0) {
    IntervalMinMax& m = t.interval[delta_slot];
    p.has_min_max = record_min_max_ && m.any;
    p.min = m.min;
    p.max = m.max;
    m = IntervalMinMax{};
  }
  if (delta_slot >= 0) {
    Previous& prev = cell.previous[delta_slot];
    const uint64_t count = p.count;
    const double sum = p.sum;
    p.count -= prev.count;
    p.sum -= prev.sum;
    for (size_t i = 0; i < buckets; ++i) {
      const uint64_t c = p.counts[i];
      p.counts[i] -= prev.counts[i];
      prev.counts[i] = c;
    }
    prev.count = count;
    prev.sum = sum;
    if (p.count == 0) return;
  }
  p.attributes = cell.attributes;
  if (cell.exemplars != nullptr) {
    for (size_t i = 0; i < buckets; ++i) {
      Exemplar e;
      if (Read(cell.exemplars[i], since, &e) &&
          Advance(Reported(cell, delta_slot, i), delta_slot < 0, &e)) {
        p.exemplars.push_back(e);
      }
    }
  }
  data.histograms.push_back(std::move(p));
}

MetricData MetricStorage::Collect(uint64_t now_unix_nano, int delta_slot) {
  MetricData data;
  data.name = descriptor_.name;
  data.description = descriptor_.description;
  data.unit = descriptor_.unit;
  data.kind = descriptor_.kind;
  data.start_unix_nano = start_unix_nano_;
  data.time_unix_nano = now_unix_nano;
  std::vector<Cell*> cells;
  {
    base::MutexLock lock(&insert_mu_);
    cells.reserve(cells_.size());
    for (const auto& c : cells_) cells.push_back(c.get());
  }
  const bool delta =
      delta_slot >= 0 && static_cast<size_t>(delta_slot) < delta_readers_;
  base::MutexLock lock(&collect_mu_);
  int slot = -1;
  uint64_t since = 0;  // exemplars taken after it are reported
  if (delta) {
    slot = delta_slot;
    data.temporality = Temporality::kDelta;
    data.start_unix_nano = delta_since_[delta_slot];
    delta_since_[delta_slot] = now_unix_nano;
    since = data.start_unix_nano;
  }
  for (Cell* cell : cells) {
    if (descriptor_.kind == InstrumentKind::kHistogram) {
      CollectHistogram(*cell, slot, since, data);
    } else {
      CollectNumber(*cell, slot, since, data);
    }
  }
  return data;
}

}  // namespace telemetry::internal
