#include "telemetry/metrics.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_reader.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TestReader;

class MetricsTest : public ::testing::Test {
 protected:
  std::unique_ptr<MeterProvider> Provider(
      size_t limit = 2000, ExemplarFilter filter = ExemplarFilter::kTraceBased,
      const std::vector<std::shared_ptr<MetricReader>>& more = {}) {
    std::vector<std::shared_ptr<MetricReader>> readers = {reader_};
    for (auto& r : more) readers.push_back(r);
    return std::make_unique<MeterProvider>(MeterProviderOptions{
        .resource = Resource({{"service.name", std::string("svc")}}),
        .views = {{"s", {0.0005, 0.001, 60}}, {"By", {256, 1024}, false}},
        .readers = readers,
        .cardinality_limit = limit,
        .exemplar_filter = filter});
  }
  std::shared_ptr<TestReader> reader_ = std::make_shared<TestReader>();
};

SpanContext Context(bool sampled) {
  return SpanContext{.trace_id = NewTraceId(),
                     .span_id = NewSpanId(),
                     .trace_flags = sampled ? kTraceFlagSampled : uint8_t{0}};
}

TEST_F(MetricsTest, CounterSeriesIgnoreAttributeOrderAndKeepLastValue) {
  auto provider = Provider();
  Counter c = provider->GetMeter("scope", "1.0")
                  .CreateInt64Counter("requests", "Requests.");
  c.Add(1, {{"a", "x"}, {"b", "y"}});
  c.Add(2, {{"b", "y"}, {"a", "x"}});
  c.Add(4, {{"a", "z"}, {"b", "y"}, {"a", "x"}});  // last "a" wins
  c.Add(-8, {{"a", "x"}, {"b", "y"}});             // counters never go down
  c.Add(16, {{"a", "x"}, {"b", true}});            // bool differs from text
  c.Add(32, {{"n", 1}});
  c.Add(64, {{"n", "1"}});
  // Keys that share their first bytes, one a prefix of another.
  c.Add(128, {{"mode", "y"}, {"method", "x"}, {"m", 1}});
  c.Add(256, {{"m", 1}, {"method", "x"}, {"mode", "y"}});

  ResourceMetrics rm = reader_->Collect();
  ASSERT_EQ(rm.scopes.size(), 1u);
  EXPECT_EQ(rm.scopes[0].scope.name, "scope");
  EXPECT_EQ(rm.scopes[0].scope.version, "1.0");
  const MetricData* m = reader_->Find(rm, "requests");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->description, "Requests.");
  ASSERT_EQ(m->numbers.size(), 5u);
  EXPECT_EQ(m->numbers[0].value, 7);
  EXPECT_THAT(m->numbers[0].attributes,
              ElementsAre(Pair("a", OwnedLabelValue(std::string("x"))),
                          Pair("b", OwnedLabelValue(std::string("y")))));
  EXPECT_EQ(m->numbers[1].value, 16);
  EXPECT_EQ(m->numbers[2].value, 32);
  EXPECT_EQ(m->numbers[3].value, 64);
  EXPECT_EQ(m->numbers[4].value, 384);
  EXPECT_THAT(m->numbers[4].attributes,
              ElementsAre(Pair("m", OwnedLabelValue(int64_t{1})),
                          Pair("method", OwnedLabelValue(std::string("x"))),
                          Pair("mode", OwnedLabelValue(std::string("y")))));
  EXPECT_GT(m->time_unix_nano, m->start_unix_nano);
}

TEST_F(MetricsTest, UpDownCounterGoesNegative) {
  auto provider = Provider();
  UpDownCounter g =
      provider->GetMeter("scope").CreateInt64UpDownCounter("in_flight");
  // Threads on different CPUs add into different stripes, so the sum of a
  // rise on one CPU and a larger fall on another must still come out
  // negative.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  const int cpus = CPU_COUNT(&saved);
  int step = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && step < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &saved)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    g.Add(step++ == 0 ? 1 : -3);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  if (cpus < 2) g.Add(-3);  // one CPU: both on it
  ResourceMetrics rm = reader_->Collect();
  const MetricData* m = reader_->Find(rm, "in_flight");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, InstrumentKind::kUpDownCounter);
  ASSERT_EQ(m->numbers.size(), 1u);
  EXPECT_TRUE(m->numbers[0].attributes.empty());
  EXPECT_EQ(m->numbers[0].value, -2);
}

TEST_F(MetricsTest, HistogramViewsSelectBoundariesByUnit) {
  auto provider = Provider();
  Meter meter = provider->GetMeter("scope");
  Histogram seconds = meter.CreateDoubleHistogram("latency", "", "s");
  Histogram bytes = meter.CreateDoubleHistogram("size", "", "By");
  Histogram other = meter.CreateDoubleHistogram("other", "", "ms");

  // Upper bounds are inclusive: 0.0005 lands in the first bucket.
  for (double v : {0.0004, 0.0005, 0.0007, 61.0, std::nan("")}) {
    seconds.Record(v);
  }
  bytes.Record(300);
  other.Record(7);

  ResourceMetrics rm = reader_->Collect();
  const MetricData* s = reader_->Find(rm, "latency");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->histograms.size(), 1u);
  const HistogramPoint& p = s->histograms[0];
  EXPECT_THAT(p.boundaries, ElementsAre(0.0005, 0.001, 60));
  EXPECT_THAT(p.counts, ElementsAre(2, 1, 0, 1));
  EXPECT_EQ(p.count, 4u);  // NaN is not recorded
  EXPECT_DOUBLE_EQ(p.sum, 0.0004 + 0.0005 + 0.0007 + 61);
  EXPECT_TRUE(p.has_min_max);
  EXPECT_DOUBLE_EQ(p.min, 0.0004);
  EXPECT_DOUBLE_EQ(p.max, 61);

  const MetricData* b = reader_->Find(rm, "size");
  ASSERT_NE(b, nullptr);
  EXPECT_THAT(b->histograms[0].counts, ElementsAre(0, 1, 0));
  EXPECT_FALSE(b->histograms[0].has_min_max);

  const MetricData* o = reader_->Find(rm, "other");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->histograms[0].boundaries, DefaultHistogramBoundaries());
  EXPECT_EQ(o->histograms[0].counts[2], 1u);  // (5, 10]
}

TEST_F(MetricsTest, CardinalityLimitFoldsNewSetsIntoOverflowSeries) {
  auto provider = Provider(/*limit=*/3);
  Counter c = provider->GetMeter("scope").CreateInt64Counter("c");
  for (int64_t i = 0; i < 10; ++i) c.Add(1, {{"id", i}});
  c.Add(5, {{"id", int64_t{0}}});  // an existing set keeps its own series

  ResourceMetrics rm = reader_->Collect();
  const MetricData* m = reader_->Find(rm, "c");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->numbers.size(), 4u);
  EXPECT_EQ(m->numbers[0].value, 6);
  EXPECT_THAT(m->numbers[3].attributes,
              ElementsAre(Pair("otel.metric.overflow", OwnedLabelValue(true))));
  EXPECT_EQ(m->numbers[3].value, 7);
}

// Writers on several threads, in a sampled span, while a collector runs:
// no count is lost and every exemplar is whole.
TEST_F(MetricsTest, ConcurrentRecordingLosesNothing) {
  auto provider = Provider();
  Meter meter = provider->GetMeter("scope");
  Counter c = meter.CreateInt64Counter("c");
  Histogram h = meter.CreateDoubleHistogram("h", "", "s");
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<SpanContext> spans;
  for (int t = 0; t < kThreads; ++t) spans.push_back(Context(true));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // New sets appear while other threads look sets up.
        c.Add(1, {{"k", int64_t{i % 50}}, {"t", "x"}}, spans[t]);
        h.Record(0.0001 * t, {{"k", int64_t{i % 7}}}, spans[t]);
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done.load()) (void)reader_->Collect();
  });
  for (auto& t : threads) t.join();
  done = true;
  collector.join();
  ResourceMetrics rm = reader_->Collect();
  int64_t total = 0;
  for (const NumberPoint& p : reader_->Find(rm, "c")->numbers) {
    total += p.value;
    ASSERT_EQ(p.exemplars.size(), 1u);
    const Exemplar& e = p.exemplars[0];
    EXPECT_EQ(e.int_value, 1);
    // The ids of one of the spans, not a mix of two.
    EXPECT_EQ(std::count_if(spans.begin(), spans.end(),
                            [&](const SpanContext& s) {
                              return s.trace_id == e.trace_id &&
                                     s.span_id == e.span_id;
                            }),
              1);
  }
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_EQ(reader_->Find(rm, "c")->numbers.size(), 50u);
  uint64_t count = 0;
  for (const HistogramPoint& p : reader_->Find(rm, "h")->histograms) {
    uint64_t buckets = 0;
    for (uint64_t n : p.counts) buckets += n;
    EXPECT_EQ(buckets, p.count);
    count += p.count;
  }
  EXPECT_EQ(count, uint64_t{kThreads} * kPerThread);
}

// Collections run while writers record. Each bucket of the "s" view gets
// one value of its own, so a point is whole only when its sum, count, min
// and max all agree with its bucket counts; a collection that read a
// recording half-done would break one of them. The values are powers of
// two, so every sum is exact in any order.
TEST_F(MetricsTest, PointsCollectedDuringRecordingAreWhole) {
  auto delta = std::make_shared<TestReader>(/*delta=*/true);
  auto provider = Provider(2000, ExemplarFilter::kTraceBased, {delta});
  Histogram h = provider->GetMeter("scope").CreateDoubleHistogram("h", "", "s");
  constexpr double kValues[] = {0x1p-12, 0x1p-10, 32, 128};  // one per bucket
  constexpr int kThreads = 4, kPerThread = 30000;
  struct Totals {
    uint64_t count = 0;
    double sum = 0;
  };
  // Checks one point and returns its count.
  const auto check = [&](const HistogramPoint& p) {
    uint64_t count = 0;
    double sum = 0, lo = 0, hi = 0;
    bool any = false;
    for (size_t i = 0; i < 4; ++i) {
      count += p.counts[i];
      sum += kValues[i] * static_cast<double>(p.counts[i]);
      if (p.counts[i] == 0) continue;
      if (!any) lo = kValues[i];
      hi = kValues[i];
      any = true;
    }
    EXPECT_EQ(p.count, count);
    EXPECT_EQ(p.sum, sum);
    EXPECT_TRUE(p.has_min_max);
    EXPECT_EQ(p.min, lo);
    EXPECT_EQ(p.max, hi);
    return Totals{p.count, p.sum};
  };
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        h.Record(kValues[(i + t) % 4], {{"k", "v"}});
      }
      running.fetch_sub(1);
    });
  }
  Totals deltas;
  uint64_t last_cumulative = 0;
  const auto collect_both = [&] {
    ResourceMetrics d = delta->Collect();
    if (const MetricData* m = delta->Find(d, "h")) {
      for (const HistogramPoint& p : m->histograms) {
        const Totals t = check(p);
        deltas.count += t.count;
        deltas.sum += t.sum;
      }
    }
    ResourceMetrics c = reader_->Collect();
    if (const MetricData* m = reader_->Find(c, "h")) {
      for (const HistogramPoint& p : m->histograms) {
        const uint64_t n = check(p).count;
        EXPECT_GE(n, last_cumulative);
        last_cumulative = n;
      }
    }
  };
  while (running.load() > 0) collect_both();
  for (auto& w : writers) w.join();
  collect_both();
  constexpr uint64_t kTotal = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(last_cumulative, kTotal);
  // The deltas add up to everything, each recording in exactly one.
  EXPECT_EQ(deltas.count, kTotal);
  constexpr uint64_t kEach = kTotal / 4;  // every value as often
  EXPECT_EQ(deltas.sum, (kValues[0] + kValues[1] + kValues[2] + kValues[3]) *
                            static_cast<double>(kEach));
}

TEST_F(MetricsTest, InstrumentCreationErrorsStillGiveWorkingInstruments) {
  auto provider = Provider();
  Meter meter = provider->GetMeter("scope");
  absl::Status err;
  Counter bad = meter.CreateInt64Counter("1bad name", "", "", &err);
  EXPECT_EQ(err.code(), absl::StatusCode::kInvalidArgument);
  bad.Add(1);

  Counter first = meter.CreateInt64Counter("same", "d", "", &err);
  EXPECT_TRUE(err.ok());
  Counter again = meter.CreateInt64Counter("same", "d", "", &err);
  EXPECT_TRUE(err.ok());
  first.Add(1);
  again.Add(1);
  meter.CreateInt64UpDownCounter("SAME", "d", "", &err);
  EXPECT_EQ(err.code(), absl::StatusCode::kAlreadyExists);

  ResourceMetrics rm = reader_->Collect();
  EXPECT_EQ(reader_->Find(rm, "1bad name")->numbers[0].value, 1);
  EXPECT_EQ(reader_->Find(rm, "same")->numbers[0].value, 2);
}

TEST_F(MetricsTest, NoopMeterAndUnusedInstrumentsExportNothing) {
  auto provider = Provider();
  Meter noop = Meter::Noop();
  noop.CreateInt64Counter("c").Add(1, {{"a", "b"}});
  noop.CreateDoubleHistogram("h").Record(1);
  Counter default_constructed;
  default_constructed.Add(1);
  provider->GetMeter("scope").CreateInt64UpDownCounter("never_recorded");
  EXPECT_TRUE(reader_->Collect().scopes.empty());
}

TEST_F(MetricsTest, ExemplarsFollowTheFilter) {
  const SpanContext sampled = Context(true), unsampled = Context(false);
  enum class In { kSampled, kUnsampled, kNoSpan };
  struct Case {
    ExemplarFilter filter;
    In in;
    bool kept;
  } cases[] = {
      {ExemplarFilter::kTraceBased, In::kSampled, true},
      {ExemplarFilter::kTraceBased, In::kUnsampled, false},
      {ExemplarFilter::kTraceBased, In::kNoSpan, false},
      {ExemplarFilter::kAlwaysOn, In::kUnsampled, true},
      {ExemplarFilter::kAlwaysOn, In::kNoSpan, true},
      {ExemplarFilter::kAlwaysOff, In::kSampled, false},
  };
  for (const Case& c : cases) {
    reader_ = std::make_shared<TestReader>();
    auto provider = Provider(2000, c.filter);
    Meter meter = provider->GetMeter("scope");
    Counter counter = meter.CreateInt64Counter("c");
    Histogram histogram = meter.CreateDoubleHistogram("h", "", "s");
    const SpanContext& ctx = c.in == In::kSampled ? sampled : unsampled;
    if (c.in == In::kNoSpan) {
      counter.Add(3, {{"k", "v"}});
      histogram.Record(0.0007, {{"k", "v"}});
    } else {
      counter.Add(3, {{"k", "v"}}, ctx);
      histogram.Record(0.0007, {{"k", "v"}}, ctx);
    }
    ResourceMetrics rm = reader_->Collect();
    const NumberPoint& n = reader_->Find(rm, "c")->numbers.at(0);
    const HistogramPoint& h = reader_->Find(rm, "h")->histograms.at(0);
    SCOPED_TRACE(static_cast<int>(&c - cases));
    ASSERT_EQ(n.exemplars.size(), c.kept ? 1u : 0u);
    ASSERT_EQ(h.exemplars.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(n.exemplars[0].int_value, 3);
    EXPECT_DOUBLE_EQ(h.exemplars[0].value, 0.0007);
    EXPECT_GE(h.exemplars[0].time_unix_nano,
              reader_->Find(rm, "h")->start_unix_nano);
    // Outside a span the exemplar carries no ids; inside one, the span's.
    EXPECT_EQ(n.exemplars[0].HasSpan(), c.in != In::kNoSpan);
    if (c.in != In::kNoSpan) {
      EXPECT_EQ(n.exemplars[0].trace_id, ctx.trace_id);
      EXPECT_EQ(h.exemplars[0].span_id, ctx.span_id);
    }
  }
}

// A counter keeps an exemplar per CPU it is recorded on; the one reported
// must still be a uniform pick among all of the interval's measurements.
// Three measurements on one CPU and one on another: the latter is picked a
// quarter of the time (2,000 intervals: 500 expected, standard deviation
// 19), not a half (a pick per CPU) or always (the latest).
TEST_F(MetricsTest, CounterExemplarIsAUniformPickAcrossCpus) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  auto delta = std::make_shared<TestReader>(/*delta=*/true);
  auto provider = Provider(2000, ExemplarFilter::kAlwaysOn, {delta});
  Counter counter = provider->GetMeter("scope").CreateInt64Counter("c");
  constexpr int kIntervals = 2000;
  int second = 0;
  // On a thread of its own, so that the test's thread keeps its CPUs.
  std::thread([&] {
    const auto pin = [](int cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof(one), &one) == 0;
    };
    for (int i = 0; i < kIntervals; ++i) {
      ASSERT_TRUE(pin(cpus[0]));
      for (int j = 0; j < 3; ++j) counter.Add(1);
      ASSERT_TRUE(pin(cpus[1]));
      counter.Add(2);
      ResourceMetrics rm = delta->Collect();
      const std::vector<Exemplar>& e =
          delta->Find(rm, "c")->numbers.at(0).exemplars;
      ASSERT_EQ(e.size(), 1u);
      if (e[0].int_value == 2) ++second;
    }
  }).join();
  EXPECT_GT(second, 400);
  EXPECT_LT(second, 600);
}

// Prometheus keeps a series' exemplars in time order, in milliseconds, and
// drops one that is not newer than the last it holds unless it is that one
// again. Writers on every CPU race a reader that collects as fast as it can:
// the exemplar each collection reports, of the counter and of the bucket,
// is the one before it again or one of a later millisecond.
TEST_F(MetricsTest, ExemplarsAcrossCollectionsNeverGoBack) {
  auto provider = Provider(2000, ExemplarFilter::kAlwaysOn);
  Meter meter = provider->GetMeter("scope");
  Counter c = meter.CreateInt64Counter("c");
  Histogram h = meter.CreateDoubleHistogram("h", "", "s");
  const unsigned writers =
      2 * std::max(2u, std::thread::hardware_concurrency());
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < writers; ++t) {
    threads.emplace_back([&] {
      const SpanContext span = Context(true);
      while (!done.load(std::memory_order_relaxed)) {
        c.Add(1, {}, span);
        h.Record(0.0001, {}, span);
      }
    });
  }
  const auto in_order = [](const Exemplar& before, const Exemplar& now) {
    const bool same = now.time_unix_nano == before.time_unix_nano &&
                      now.trace_id == before.trace_id &&
                      now.span_id == before.span_id;
    return same ||
           now.time_unix_nano / 1000000 > before.time_unix_nano / 1000000;
  };
  Exemplar last_counter, last_bucket;
  int backwards = 0, reported = 0;
  // Many collections, within a bound that keeps a slow (sanitized) build
  // fast.
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < stop; ++i) {
    ResourceMetrics rm = reader_->Collect();
    const MetricData* cm = reader_->Find(rm, "c");
    const MetricData* hm = reader_->Find(rm, "h");
    if (cm == nullptr || hm == nullptr) continue;
    for (const Exemplar& e : cm->numbers.at(0).exemplars) {
      backwards += !in_order(last_counter, e);
      last_counter = e;
      ++reported;
    }
    for (const Exemplar& e : hm->histograms.at(0).exemplars) {
      backwards += !in_order(last_bucket, e);
      last_bucket = e;
    }
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(reported, 0);
  EXPECT_EQ(backwards, 0);
}

TEST_F(MetricsTest, HistogramKeepsTheLatestExemplarOfEachBucket) {
  auto provider = Provider();
  Histogram h = provider->GetMeter("scope").CreateDoubleHistogram("h", "", "s");
  const SpanContext a = Context(true), b = Context(true), c = Context(true);
  h.Record(0.0001, {}, a);
  h.Record(0.0002, {}, b);  // same bucket: replaces a's
  h.Record(30, {}, c);
  h.Record(0.0003);  // outside a span: counted, no exemplar
  ResourceMetrics rm = reader_->Collect();
  const HistogramPoint& p = reader_->Find(rm, "h")->histograms.at(0);
  EXPECT_EQ(p.count, 4u);
  ASSERT_EQ(p.exemplars.size(), 2u);
  EXPECT_DOUBLE_EQ(p.exemplars[0].value, 0.0002);
  EXPECT_EQ(p.exemplars[0].span_id, b.span_id);
  EXPECT_DOUBLE_EQ(p.exemplars[1].value, 30);
  EXPECT_EQ(p.exemplars[1].span_id, c.span_id);
  // Cumulative points keep showing the exemplars already taken.
  rm = reader_->Collect();
  EXPECT_EQ(reader_->Find(rm, "h")->histograms.at(0).exemplars.size(), 2u);
}

TEST_F(MetricsTest, DeltaReaderSeesChangesSinceItsOwnLastCollection) {
  auto delta = std::make_shared<TestReader>(/*delta=*/true);
  auto provider = Provider(2000, ExemplarFilter::kTraceBased, {delta});
  Meter meter = provider->GetMeter("scope");
  Counter c = meter.CreateInt64Counter("c");
  UpDownCounter g = meter.CreateInt64UpDownCounter("g");
  Histogram h = meter.CreateDoubleHistogram("h", "", "s");
  const SpanContext first = Context(true), second = Context(true);
  c.Add(5, {{"k", "a"}}, first);
  c.Add(1, {{"k", "b"}});
  g.Add(2);
  h.Record(0.0001, {}, first);
  h.Record(30);

  ResourceMetrics d1 = delta->Collect();
  const MetricData* dc = delta->Find(d1, "c");
  EXPECT_EQ(dc->temporality, Temporality::kDelta);
  EXPECT_EQ(dc->numbers.size(), 2u);
  EXPECT_EQ(delta->Find(d1, "g")->temporality, Temporality::kCumulative);
  const uint64_t first_end = dc->time_unix_nano;

  c.Add(2, {{"k", "a"}}, second);
  g.Add(-1);
  h.Record(0.0007, {}, second);
  h.Record(5);

  ResourceMetrics d2 = delta->Collect();
  dc = delta->Find(d2, "c");
  EXPECT_EQ(dc->start_unix_nano, first_end);
  // "b" did not change, so it is left out.
  ASSERT_EQ(dc->numbers.size(), 1u);
  EXPECT_EQ(dc->numbers[0].value, 2);
  ASSERT_EQ(dc->numbers[0].exemplars.size(), 1u);
  EXPECT_EQ(dc->numbers[0].exemplars[0].span_id, second.span_id);
  EXPECT_EQ(delta->Find(d2, "g")->numbers.at(0).value, 1);
  const HistogramPoint& dh = delta->Find(d2, "h")->histograms.at(0);
  EXPECT_EQ(dh.count, 2u);
  EXPECT_NEAR(dh.sum, 5.0007, 1e-9);
  EXPECT_THAT(dh.counts, ElementsAre(0, 1, 1, 0));
  EXPECT_DOUBLE_EQ(dh.min, 0.0007);  // of the interval, not of all time
  EXPECT_DOUBLE_EQ(dh.max, 5);
  // Only the exemplar taken in the interval.
  ASSERT_EQ(dh.exemplars.size(), 1u);
  EXPECT_EQ(dh.exemplars[0].span_id, second.span_id);

  // Nothing new: no delta points.
  ResourceMetrics d3 = delta->Collect();
  EXPECT_EQ(delta->Find(d3, "c"), nullptr);
  EXPECT_EQ(delta->Find(d3, "h"), nullptr);

  // The cumulative reader is untouched by the delta one.
  ResourceMetrics cumulative = reader_->Collect();
  EXPECT_EQ(reader_->Find(cumulative, "c")->temporality,
            Temporality::kCumulative);
  EXPECT_EQ(reader_->Find(cumulative, "c")->numbers.at(0).value, 7);
  const HistogramPoint& ch = reader_->Find(cumulative, "h")->histograms.at(0);
  EXPECT_EQ(ch.count, 4u);
  EXPECT_DOUBLE_EQ(ch.min, 0.0001);
  EXPECT_DOUBLE_EQ(ch.max, 30);
}

}  // namespace
}  // namespace telemetry
