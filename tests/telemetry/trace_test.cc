/*
 * Drives spans through provider, tracer and processor and checks what comes out, along with the
 * sampling decision, the reading and writing of trace headers, and the reuse of span records. In
 * the batching tests a span passes from End through the batch processor to a fake exporter, which
 * copies span names into a state block that the fixture also holds. The tests steer that exporter
 * through flags in the same block, under its mutex once a worker is running. The record tests
 * compare data addresses to prove that a record came back before they judge its contents. Captured
 * errors are shared by the whole process, so the fixture empties them before a test.
 */
#include "telemetry/trace.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "error_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "telemetry/propagation.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using testing::ErrorCapture;
using ::testing::HasSubstr;

// Needs at least 32 hex digits, because substr or stoi throws on a shorter string. The first pair
// becomes byte 0, so the right half of the text is bytes 8 to 15, the half the ratio sampler looks
// at.
TraceId IdFromHex(std::string_view hex) {
  TraceId id{};
  for (size_t i = 0; i < 16; ++i) {
    // Two digits give 0 to 255, which fits one byte: "4b" becomes 75. The last round, i = 15,
    // reads characters 30 and 31.
    id[i] = std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16);
  }
  return id;
}

// The rows sit on both sides of the limit. At ratio 0.25 the limit is 2^61: 4000000000000000
// shifted right is exactly 2^61 and is refused, while 3ffffffffffffffe gives 2^61 - 1 and is
// taken. At 1.0 the largest shifted value, 2^63 - 1, is still below 2^63, so the root is sampled;
// a negative ratio samples nothing.
TEST(Sampler, RatioDecisionUsesLowerEightBytesOfTraceId) {
  // Sampled when (lower 8 bytes, big-endian) >> 1 < ratio * 2^63, as the Go
  // SDK decides.
  struct Case {
    // Written as 32 digits; some rows fill the left half with ones or mixed digits to show that it
    // has no say in the result.
    const char* trace_id;
    double ratio;
    bool sampled;
  } cases[] = {
      {"ffffffffffffffff0000000000000000", 0.0001, true},
      {"00000000000000000000000000000000", 0.0, false},
      {"0000000000000000ffffffffffffffff", 0.999, false},
      {"0000000000000000ffffffffffffffff", 1.0, true},
      {"00000000000000008000000000000000", 0.5, false},  // 2^62, not below
      {"00000000000000008000000000000000", 0.5000001, true},
      {"00000000000000007ffffffffffffffe", 0.5, true},
      {"00000000000000007fffffffffffffff", 0.5, true},  // >> 1 drops the bit
      {"ffffffffffffffff4000000000000000", 0.25, false},
      {"12345678123456783ffffffffffffffe", 0.25, true},
      {"0000000000000000000000000000ffff", -1, false},
  };
  for (const Case& c : cases) {
    // The null parent makes this a root, so the ratio decides and not a parent's flag.
    EXPECT_EQ(ParentBasedTraceIdRatio(c.ratio)->ShouldSample(
                  nullptr, IdFromHex(c.trace_id)) ==
                  SamplingDecision::kRecordAndSample,
              c.sampled)
        << c.trace_id << " at " << c.ratio;
  }
}

// Both valid-parent checks use a ratio that would give the opposite answer for a root, so the
// expected result can come only from the parent's flag.
TEST(Sampler, ParentDecidesWhenThereIsOne) {
  SpanContext parent{.trace_id = IdFromHex("0000000000000000ffffffffffffffff"),
                     .span_id = {1},
                     .remote = true};
  // Ratio 0 refuses a root, yet the sampled parent is followed.
  parent.trace_flags = kTraceFlagSampled;
  EXPECT_EQ(ParentBasedTraceIdRatio(0)->ShouldSample(&parent, parent.trace_id),
            SamplingDecision::kRecordAndSample);
  // With the flag cleared the child is dropped even at ratio 1, which keeps a trace whole: either
  // its spans are recorded downstream or they are not.
  parent.trace_flags = 0;
  EXPECT_EQ(ParentBasedTraceIdRatio(1)->ShouldSample(&parent, parent.trace_id),
            SamplingDecision::kDrop);
  SpanContext invalid;  // treated as no parent
  EXPECT_EQ(ParentBasedTraceIdRatio(1)->ShouldSample(&invalid, parent.trace_id),
            SamplingDecision::kRecordAndSample);
}

// With 20000 draws the standard deviation of the sampled share is about 0.003, so the tolerance of
// 0.02 is more than six deviations wide and chance alone will hardly break it. It accepts from
// 4600 to 5400 sampled ids.
TEST(Sampler, RandomRootsAreSampledAtAboutTheRatio) {
  auto sampler = ParentBasedTraceIdRatio(0.25);
  int sampled = 0;
  std::set<TraceId> seen;
  for (int i = 0; i < 20000; ++i) {
    TraceId id = NewTraceId();
    seen.insert(id);
    if (sampler->ShouldSample(nullptr, id) ==
        SamplingDecision::kRecordAndSample) {
      ++sampled;
    }
  }
  // A repeated id would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 20000u);
  EXPECT_NEAR(sampled / 20000.0, 0.25, 0.02);
}

// Runs the extractor over a plain map in place of real request headers. Lookup is by exact key, so
// the tests must use the lower-case names the extractor asks for.
SpanContext Extract(const std::map<std::string, std::string>& headers) {
  return ExtractTraceContext(
      [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = headers.find(std::string(key));
        // A missing header is reported as nullopt, which differs from a header that is present but
        // empty; both cases are tested.
        if (it == headers.end()) return std::nullopt;
        // The view points at the string inside the map, not at a copy, so it stays good for as
        // long as the caller's map does, which covers the whole extraction.
        return it->second;
      });
}

// Version 00 must end right after the flags, so a trailing "-" or "." is refused. A higher version
// may carry more, but only behind a dash: "-01-what..." passes and "-01x" does not. Version ff,
// upper-case digits, all-zero ids, fields of the wrong length and two values joined by a comma are
// refused as well.
TEST(Propagation, ExtractsOnlyWellFormedTraceparent) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string sid = "00f067aa0ba902b7";
  struct Case {
    std::string traceparent;
    bool valid;
    // Looked at only in rows where the context is valid.
    bool sampled;
  } cases[] = {
      {"00-" + tid + "-" + sid + "-01", true, true},
      {"00-" + tid + "-" + sid + "-00", true, false},
      {"00-" + tid + "-" + sid + "-03", true, true},  // unknown bits dropped
      {" \t00-" + tid + "-" + sid + "-01\t ", true, true},
      {"01-" + tid + "-" + sid + "-01-what-the-future-holds", true, true},
      {"01-" + tid + "-" + sid + "-01", true, true},
      {"01-" + tid + "-" + sid + "-01x", false, false},
      {"00-" + tid + "-" + sid + "-01-", false, false},
      {"00-" + tid + "-" + sid + "-01.", false, false},
      {"ff-" + tid + "-" + sid + "-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01", false, false},
      {"00-00000000000000000000000000000000-" + sid + "-01", false, false},
      {"00-" + tid + "-0000000000000000-01", false, false},
      {"00-" + tid + "-" + sid + "-0", false, false},
      {"0-" + tid + "-" + sid + "-01", false, false},
      {"00-" + tid.substr(1) + "-" + sid + "-01", false, false},
      {"00-" + tid + "-" + sid + "-01," + "00-" + tid + "-" + sid + "-01",
       false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // The tracestate is well formed in every row, so when it is missing from the result the
    // traceparent must be the cause.
    SpanContext ctx =
        Extract({{"traceparent", c.traceparent}, {"tracestate", "a=b"}});
    EXPECT_EQ(ctx.IsValid(), c.valid) << c.traceparent;
    // A tracestate has no meaning without a trace, so a refused traceparent must take it along.
    // The id checks below would fail for such a row, hence the continue.
    if (!c.valid) {
      EXPECT_TRUE(ctx.trace_state.empty());
      continue;
    }
    EXPECT_EQ(ctx.TraceIdHex(), tid);
    EXPECT_EQ(ctx.SpanIdHex(), sid);
    EXPECT_EQ(ctx.IsSampled(), c.sampled) << c.traceparent;
    // An extracted context came from another process, and spans started under it record that in
    // parent_remote.
    EXPECT_TRUE(ctx.remote);
    EXPECT_EQ(ctx.trace_state, "a=b");
  }
  EXPECT_FALSE(Extract({}).IsValid());
}

// One bad member discards the whole list, not just itself: "a=b,a=c" keeps nothing because the key
// repeats. Empty members and blanks around commas are tolerated and left out of the kept text.
TEST(Propagation, KeepsValidTracestateAndDropsMalformed) {
  const std::string tp =
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    // An empty kept value means the list was discarded.
    std::string tracestate, kept;
  } cases[] = {
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"rojo=00f067aa0ba902b7 , congo=t61rcWkgMzE,",
       "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"tenant1@vendor=x", "tenant1@vendor=x"},
      {"Upper=x", ""},
      {"a=b,a=c", ""},
      {"novalue", ""},
      {"a=b=c", ""},
      {"a=b ", "a=b"},  // trailing white space is optional white space
  };
  for (const Case& c : cases) {
    SpanContext ctx =
        Extract({{"traceparent", tp}, {"tracestate", c.tracestate}});
    // A malformed tracestate must not cost the trace: the ids from traceparent stay in use.
    EXPECT_TRUE(ctx.IsValid());
    EXPECT_EQ(ctx.trace_state, c.kept) << c.tracestate;
  }
  std::string many;
  // Builds k0=v to k32=v, one member more than the 32 that W3C Trace Context allows. The text is
  // only 188 characters long, so the count is what makes it fail, and the list is dropped whole
  // and not cut to 32.
  for (int i = 0; i < 33; ++i) many += "k" + std::to_string(i) + "=v,";
  EXPECT_EQ(Extract({{"traceparent", tp}, {"tracestate", many}}).trace_state,
            "");
}

// A round trip through fresh random ids, so the writer and the reader are checked against each
// other as well as against the fixed header layout.
TEST(Propagation, InjectWritesWhatExtractReads) {
  SpanContext ctx{.trace_id = NewTraceId(),
                  .span_id = NewSpanId(),
                  .trace_flags = kTraceFlagSampled,
                  .trace_state = "k=v"};
  std::map<std::string, std::string> headers;
  InjectTraceContext(ctx, [&](std::string_view k, std::string_view v) {
    headers[std::string(k)] = std::string(v);
  });
  EXPECT_EQ(headers["traceparent"],
            "00-" + ctx.TraceIdHex() + "-" + ctx.SpanIdHex() + "-01");
  SpanContext back = Extract(headers);
  EXPECT_EQ(back.trace_id, ctx.trace_id);
  EXPECT_EQ(back.span_id, ctx.span_id);
  EXPECT_EQ(back.trace_state, "k=v");
  // The map has to be emptied first, or the headers of the first injection would hide whether the
  // invalid context wrote anything.
  headers.clear();
  InjectTraceContext(SpanContext{},
                     [&](std::string_view k, std::string_view v) {
                       headers[std::string(k)] = std::string(v);
                     });
  EXPECT_TRUE(headers.empty());
}

// Keeps what it is given; can be made to block until released.
class FakeExporter : public SpanExporter {
 public:
  // State held jointly by the test and the exporter, so a test can still read it after the
  // provider and its exporter are gone, and a worker that outlives the provider can still use it.
  // The mutex guards the fields once a provider is running; whoever changes block must notify cv
  // afterwards.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // One inner vector per finished export, so batch sizes can be checked as well as totals. Names
    // are copied, so keeping them does not hold on to the spans' records.
    std::vector<std::vector<std::string>> batches;  // span names
    bool block = false;
    // Makes Export wait for block alone, like an exporter that pays no heed to its deadline.
    bool ignore_deadline = false;
    bool shut_down = false;
    // Raised before the wait, unlike batches, so a test can tell that the worker is inside a
    // blocked export.
    int entered = 0;  // exports begun
  };
  explicit FakeExporter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // Reports its entry, waits while block is set, then stores the batch's names. A batch that runs
  // into the deadline returns an error and leaves no trace in batches. Waiting on cv releases mu,
  // so the test can inspect the state and clear block in the meantime.
  absl::Status Export(const std::vector<SpanDataPtr>& batch,
                      Deadline deadline) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    ++s_->entered;
    // Wakes a WaitFake that is watching entered; the second notify below does the same for
    // batches.
    s_->cv.notify_all();
    if (s_->ignore_deadline) {
      // The predicate is tested before sleeping, so an exporter that is not blocked passes
      // straight through in either branch.
      s_->cv.wait(lock, [&] { return !s_->block; });
    } else if (!s_->cv.wait_until(lock, deadline, [&] { return !s_->block; })) {
      return absl::DeadlineExceededError("fake: blocked");
    }
    std::vector<std::string> names;
    names.reserve(batch.size());
    for (const auto& s : batch) names.push_back(s->name);
    s_->batches.push_back(std::move(names));
    s_->cv.notify_all();
    return absl::OkStatus();
  }
  // Does not look at block, so it succeeds at once even when exports are being held.
  absl::Status Shutdown(Deadline) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->shut_down = true;
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Googletest builds a fresh fixture for each test, so fake_ starts with empty batches and cleared
// flags every time.
class TracingTest : public ::testing::Test {
 protected:
  // Errors reported by earlier tests in the same process would otherwise show up in the checks
  // made here.
  void SetUp() override { ErrorCapture::Get().Take(); }

  // Set the flags in fake_ before calling this, because a worker may begin exporting as soon as a
  // span ends. At the default ratio of 1.0 every root span is sampled.
  std::unique_ptr<TracerProvider> Provider(BatchSpanProcessorOptions bsp,
                                           double ratio = 1.0) {
    TracerProviderOptions o;
    o.resource = Resource({{"service.name", std::string("svc")}});
    o.sampler = ParentBasedTraceIdRatio(ratio);
    o.processor =
        NewBatchSpanProcessor(std::make_unique<FakeExporter>(fake_), bsp);
    return std::make_unique<TracerProvider>(std::move(o));
  }
  // Waits until `done` holds of the exporter's state; false after a minute.
  bool WaitFake(const std::function<bool(const FakeExporter::Shared&)>& done) {
    // The predicate runs with mu held, so done may read the fields directly but must not lock mu
    // or call Exported. If time runs out, the result is the predicate's last answer.
    std::unique_lock<std::mutex> lock(fake_->mu);
    return fake_->cv.wait_for(lock, std::chrono::seconds(60),
                              [&] { return done(*fake_); });
  }
  // Counts spans over all finished batches. It locks mu itself, so a caller that already holds mu
  // would deadlock.
  size_t Exported() {
    std::lock_guard<std::mutex> lock(fake_->mu);
    size_t n = 0;
    for (const auto& b : fake_->batches) n += b.size();
    return n;
  }
  std::shared_ptr<FakeExporter::Shared> fake_ =
      std::make_shared<FakeExporter::Shared>();
};

// CPU time of the whole process, every thread included, which is how a spinning worker becomes
// visible from the test's thread. A reading of 1 s and 500000000 ns gives 1.5.
double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

// A zero schedule delay must not leave the worker looping against the lock
// that every span end takes: with nothing queued the process stays idle.
// Waits for either a tenth of a second of CPU, which a looping worker
// reaches even on a busy machine, or one second.
TEST_F(TracingTest, ZeroScheduleDelayLeavesAnIdleWorkerIdle) {
  auto provider = Provider({.schedule_delay = std::chrono::milliseconds(0)});
  const double start = ProcessCpuSeconds();
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until && ProcessCpuSeconds() - start < 0.1) {
    // Sleeping keeps the test's own share of CPU time small enough not to disturb the measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Half of the CPU limit that ends the loop, so leaving the loop because of CPU use is sure to
  // fail here.
  EXPECT_LT(ProcessCpuSeconds() - start, 0.05);
  // Spans still go out, at the latest when flushed.
  provider->GetTracer("s").StartSpan("x")->End();
  ASSERT_TRUE(
      provider->ForceFlush(Clock::now() + std::chrono::seconds(5)).ok());
  EXPECT_EQ(Exported(), 1u);
}

TEST_F(TracingTest, SampledSpanRecordsWhatItIsGiven) {
  auto provider = Provider({});
  Tracer tracer = provider->GetTracer("scope", "v1");
  SpanContext remote =
      Extract({{"traceparent",
                "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  // The remote parent supplies the trace id, while the span gets an id of its own and is itself
  // local.
  SpanPtr span = tracer.StartSpan(
      "mcp.request", {.kind = SpanKind::kServer, .parent = remote});
  ASSERT_TRUE(span->IsRecording());
  EXPECT_EQ(span->context().trace_id, remote.trace_id);
  EXPECT_NE(span->context().span_id, remote.span_id);
  EXPECT_FALSE(span->context().remote);

  // "k" is set here and again in the next call. The later value replaces the first one in place,
  // so "k" stays at index 0 and the total is four: k, b, i and list.
  span->SetAttribute("k", std::string("first"));
  span->SetAttributes(
      {{"b", true}, {"i", int64_t{-7}}, {"k", std::string("last")}});
  span->SetAttribute("list", std::vector<std::string>{"x", "y"});
  span->AddEvent("evt", {{"e", std::string("v")}});
  span->UpdateName("mcp tools/call");
  // Setting kUnset changes nothing and its description is not kept; the kError that follows does
  // take effect.
  span->SetStatus(StatusCode::kUnset, "ignored");
  EXPECT_EQ(span->data()->status, StatusCode::kUnset);
  span->SetStatus(StatusCode::kError, "boom");

  // Read before End, while the test still holds a live span.
  const SpanData* d = span->data();
  EXPECT_EQ(d->name, "mcp tools/call");
  EXPECT_EQ(d->kind, SpanKind::kServer);
  EXPECT_EQ(d->parent_span_id, remote.span_id);
  EXPECT_TRUE(d->parent_remote);
  ASSERT_EQ(d->attributes.size(), 4u);
  EXPECT_EQ(d->attributes[0].key, "k");
  EXPECT_EQ(std::get<std::string>(d->attributes[0].value), "last");
  EXPECT_EQ(d->events.size(), 1u);
  EXPECT_EQ(d->status, StatusCode::kError);
  EXPECT_EQ(d->status_description, "boom");
  EXPECT_EQ(d->scope->name, "scope");

  span->End();
  // The export count of 1 at the end proves that the second End did not queue the span again.
  span->End();  // a second end does nothing
  span->SetAttribute("after", true);
  EXPECT_FALSE(span->IsRecording());
  // Shutdown drains the queue, so the count below does not depend on the worker's timing.
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(2)).ok());
  EXPECT_EQ(Exported(), 1u);
}

TEST_F(TracingTest, SpanLimitsCountWhatIsDropped) {
  TracerProviderOptions o;
  o.limits.max_attributes = 2;
  o.limits.max_events = 1;
  TracerProvider provider(std::move(o));
  SpanPtr span = provider.GetTracer("s").StartSpan("x");
  // "a" and "b" fill both places and "c" is counted as dropped. The second "a" needs no new place,
  // so it still gets through on a full span and adds nothing to the dropped count.
  span->SetAttributes(
      {{"a", true}, {"b", true}, {"c", true}, {"a", false}});  // "a" replaced
  span->AddEvent("1");
  span->AddEvent("2");
  EXPECT_EQ(span->data()->attributes.size(), 2u);
  EXPECT_FALSE(std::get<bool>(span->data()->attributes[0].value));
  EXPECT_EQ(span->data()->dropped_attributes, 1u);
  EXPECT_EQ(span->data()->dropped_events, 1u);
}

// Values are cut to whole characters; an invalid byte counts as one.
TEST_F(TracingTest, ValueLengthLimitKeepsTheFirstCharacters) {
  TracerProviderOptions o;
  o.limits.max_attribute_value_length = 3;
  TracerProvider provider(std::move(o));
  SpanPtr span = provider.GetTracer("s").StartSpan("x");
  // Four accented letters take 8 bytes and keep 6. In the invalid text the two stray bytes and "a"
  // make up the three characters. That literal is split because a hex escape would otherwise
  // swallow the letters "abc" as further digits.
  span->SetAttributes(
      {{"ascii", std::string("abcdef")},
       {"accents", std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")},  // éééé
       {"invalid", std::string("\xff\xfe"
                               "abc")},
       {"short", std::string("ab")},
       {"list", std::vector<std::string>{"abcd",
                                         "\xe2\x82\xac\xe2\x82\xac"
                                         "\xe2\x82\xac\xe2\x82\xac"}},
       {"number", int64_t{123456}}});
  // The limit reaches the attributes of events too.
  span->AddEvent("e", {{"k", std::string("wxyz")}});
  const SpanData& d = *span->data();
  EXPECT_EQ(std::get<std::string>(d.attributes[0].value), "abc");
  EXPECT_EQ(std::get<std::string>(d.attributes[1].value),
            "\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(std::get<std::string>(d.attributes[2].value),
            "\xff\xfe"
            "a");
  // Values within the limit and numbers pass unchanged, and list elements are cut one by one, not
  // as a whole.
  EXPECT_EQ(std::get<std::string>(d.attributes[3].value), "ab");
  EXPECT_EQ(std::get<std::vector<std::string>>(d.attributes[4].value),
            (std::vector<std::string>{"abc",
                                      "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"}));
  EXPECT_EQ(std::get<int64_t>(d.attributes[5].value), 123456);
  EXPECT_EQ(std::get<std::string>(d.events[0].attributes[0].value), "wxy");
}

// Three ways to a span: refused by the ratio, taken because of a sampled parent, and started from
// the no-op tracer. Only the second records, which the final count of 1 confirms.
TEST_F(TracingTest, UnsampledAndNoopSpansCarryContextButRecordNothing) {
  auto provider = Provider({}, /*ratio=*/0);
  Tracer tracer = provider->GetTracer("scope");
  SpanPtr root = tracer.StartSpan("root");
  EXPECT_FALSE(root->IsRecording());
  // The unsampled root still has usable ids, so the decision not to sample can be passed on to its
  // children.
  EXPECT_TRUE(root->context().IsValid());
  EXPECT_FALSE(root->context().IsSampled());
  // Calls on a span that does not record are accepted and have no effect, so callers need not
  // check first.
  root->SetAttribute("a", true);
  root->End();

  // A sampled remote parent is followed even at ratio 0.
  SpanContext parent{.trace_id = NewTraceId(),
                     .span_id = NewSpanId(),
                     .trace_flags = kTraceFlagSampled,
                     .remote = true};
  SpanPtr child = tracer.StartSpan("child", {.parent = parent});
  EXPECT_TRUE(child->IsRecording());
  child->End();

  // The no-op tracer hands the parent's context through unchanged, span id included, so downstream
  // work still attaches to the real parent. Without a parent there is nothing to pass on and the
  // context is invalid.
  Tracer noop = Tracer::Noop();
  SpanPtr n = noop.StartSpan("n", {.parent = parent});
  EXPECT_FALSE(n->IsRecording());
  EXPECT_EQ(n->context().trace_id, parent.trace_id);
  EXPECT_EQ(n->context().span_id, parent.span_id);
  EXPECT_FALSE(noop.StartSpan("n")->context().IsValid());

  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(2)).ok());
  EXPECT_EQ(Exported(), 1u);
}

TEST_F(TracingTest, BatchesAreBoundedAndShutdownExportsTheQueue) {
  // With a delay of one hour the timer cannot play a part. The queue of 2048 has room for all 1300
  // spans, so nothing may be dropped, and at 512 per batch at least three exports are needed.
  auto provider = Provider({.max_queue_size = 2048,
                            .max_export_batch_size = 512,
                            .schedule_delay = std::chrono::hours(1)});
  Tracer tracer = provider->GetTracer("scope");
  for (int i = 0; i < 1300; ++i) tracer.StartSpan("s")->End();
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(5)).ok());
  // Held to the end of the test because batches and shut_down are read directly; calling Exported
  // here would deadlock.
  std::lock_guard<std::mutex> lock(fake_->mu);
  size_t total = 0;
  for (const auto& b : fake_->batches) {
    EXPECT_LE(b.size(), 512u);
    total += b.size();
  }
  EXPECT_EQ(total, 1300u);
  EXPECT_TRUE(fake_->shut_down);
  EXPECT_TRUE(ErrorCapture::Get().Take().empty());
}

TEST_F(TracingTest, ScheduledFlushExportsWithoutBeingAsked) {
  // No flush or shutdown comes before the wait, so the 20 ms schedule has to bring the span out.
  auto provider = Provider({.schedule_delay = std::chrono::milliseconds(20)});
  provider->GetTracer("scope").StartSpan("s")->End();
  ASSERT_TRUE(WaitFake([](const auto& f) { return !f.batches.empty(); }));
  EXPECT_EQ(Exported(), 1u);
}

// The exporter is stuck until the test releases it, so recording that
// waited for it would never finish.
TEST_F(TracingTest, FullQueueDropsWithoutBlockingAndReports) {
  // Set without the lock, which works because no worker exists yet.
  fake_->block = true;
  fake_->ignore_deadline = true;
  auto provider = Provider({.max_queue_size = 8,
                            .max_export_batch_size = 4,
                            .schedule_delay = std::chrono::milliseconds(1)});
  Tracer tracer = provider->GetTracer("scope");
  tracer.StartSpan("first")->End();
  // Waits until the worker is stuck inside Export, so the spans that follow can only pile up in
  // the queue of 8.
  ASSERT_TRUE(WaitFake([](const auto& f) { return f.entered > 0; }));
  // Recording runs on its own thread so that the test can put a time limit on it.
  std::future<void> recording = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) tracer.StartSpan("s")->End();
  });
  ASSERT_EQ(recording.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  {
    // Clearing block under mu prevents a lost wake-up: otherwise the exporter could test the flag,
    // miss the notify and then sleep on.
    std::lock_guard<std::mutex> lock(fake_->mu);
    fake_->block = false;
  }
  fake_->cv.notify_all();
  ASSERT_TRUE(
      provider->ForceFlush(Clock::now() + std::chrono::seconds(5)).ok());
  // This span is the last part of the bound of 13 checked below: up to 4 in the stuck batch, 8 in
  // the queue and this one.
  tracer.StartSpan("after")->End();  // wakes the worker's report
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(5)).ok());
  // The worker held at most one batch plus a full queue.
  EXPECT_LE(Exported(), 13u);
  const std::vector<std::string> errors = ErrorCapture::Get().Take();
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0], HasSubstr("spans dropped: queue full"));
}

TEST_F(TracingTest, ShutdownReturnsByItsDeadlineWhenTheExporterHangs) {
  fake_->block = true;
  fake_->ignore_deadline = true;  // an exporter that honours nothing
  auto provider = Provider({.schedule_delay = std::chrono::milliseconds(1)});
  // With a 1 ms delay the worker soon picks this span up and gets stuck; the wait below makes sure
  // of it before Shutdown is called.
  provider->GetTracer("scope").StartSpan("s")->End();
  ASSERT_TRUE(WaitFake([](const auto& f) { return f.entered > 0; }));
  // The export never ends by itself, so a Shutdown that waited for it would
  // not return at all.
  std::future<absl::Status> shutdown = std::async(std::launch::async, [&] {
    return provider->Shutdown(Clock::now() + std::chrono::milliseconds(200));
  });
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  // Giving up on the export must be reported as a missed deadline, not as success.
  EXPECT_EQ(shutdown.get().code(), absl::StatusCode::kDeadlineExceeded);
  {
    // The worker may still be inside Export here and would wait there for good if block stayed
    // set.
    std::lock_guard<std::mutex> lock(fake_->mu);
    fake_->block = false;
  }
  fake_->cv.notify_all();  // lets the abandoned worker finish
}

// A finished span's record serves a later span: nothing of the first may
// show through.
TEST(SpanRecords, AReusedRecordStartsEmpty) {
  TracerProvider provider{TracerProviderOptions{}};
  Tracer tracer = provider.GetTracer("scope");
  SpanContext parent =
      Extract({{"traceparent",
                "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
               {"tracestate", "k=v"}});
  // Kept for its address only; it is not read through once the span is gone.
  const SpanData* first = nullptr;
  {
    // Fills the fields checked later with values that differ from their defaults, so a leftover
    // would be noticed. The end of the block drops the span and lets its record go back.
    SpanPtr span = tracer.StartSpan(
        "first", {.kind = SpanKind::kServer, .parent = parent});
    span->SetAttribute("a", std::string("a long text value, not inline"));
    span->SetAttribute("b", int64_t{1});
    span->AddEvent("evt", {{"e", true}});
    span->SetStatus(StatusCode::kError, "boom");
    first = span->data();
    span->End();
  }
  SpanPtr span = tracer.StartSpan("second");
  // Only meaningful when the record came back.
  ASSERT_EQ(span->data(), first);
  const SpanData& d = *span->data();
  EXPECT_EQ(d.name, "second");
  EXPECT_EQ(d.kind, SpanKind::kInternal);
  EXPECT_EQ(d.parent_span_id, SpanId{});
  EXPECT_FALSE(d.parent_remote);
  EXPECT_EQ(d.context.span_id, span->context().span_id);
  EXPECT_TRUE(d.context.trace_state.empty());
  EXPECT_TRUE(d.attributes.empty());
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(d.status, StatusCode::kUnset);
  EXPECT_TRUE(d.status_description.empty());
  // The first span did end, so a zero here shows that its end time was cleared.
  EXPECT_EQ(d.end_unix_nano, 0u);
}

// Keeps the last span that ended, so that a test can release it and have
// its record serve the next span.
class KeepLast : public SpanProcessor {
 public:
  // The pointer is borrowed: the variable behind it must outlive the provider, so tests declare it
  // first.
  explicit KeepLast(SpanDataPtr* out) : out_(out) {}
  // Taking the pointer keeps the record out of reuse until the test resets the variable or another
  // span ends. There is no lock, so spans must end on one thread.
  void OnEnd(SpanDataPtr span) override { *out_ = std::move(span); }
  absl::Status ForceFlush(Deadline) override { return absl::OkStatus(); }
  absl::Status Shutdown(Deadline) override { return absl::OkStatus(); }

 private:
  SpanDataPtr* out_;
};

// A reused record keeps the previous span's attribute slots to write into;
// what the next span exports is its own attributes only, in its own order,
// however many fewer it sets and whatever kinds of values the slots held.
TEST(SpanRecords, AReusedRecordExportsOnlyItsOwnAttributes) {
  SpanDataPtr last;
  TracerProviderOptions o;
  o.processor = std::make_unique<KeepLast>(&last);
  TracerProvider provider(std::move(o));
  Tracer tracer = provider.GetTracer("scope");
  SpanPtr span = tracer.StartSpan("first");
  span->SetAttribute("a key long enough to be on the heap",
                     std::string("a text long enough to be on the heap"));
  span->SetAttribute("n", int64_t{7});
  span->SetAttribute("list", std::vector<std::string>{"x", "y"});
  span->End();
  // The span handle and last both keep the record alive, so both must be reset before it can serve
  // again. The address is noted first for the later comparison.
  const SpanData* first = last.get();
  span.reset();
  last.reset();  // the record goes back for reuse

  span = tracer.StartSpan("second");
  // "n" was a number in the second slot and is now text in the first, so both the place and the
  // kind of value change.
  const Label labels[] = {{"n", "now a text"}, {"flag", false}};
  span->SetAttributeViews(labels);
  // Replaces the borrowed value of "n" in place, which leaves "n" ahead of "flag".
  span->SetAttribute("n", std::string("last value wins"));
  span->End();
  ASSERT_EQ(last.get(), first);  // only meaningful when the record came back
  // The first span had three attributes; the leftover "list" slot must not be counted or exported.
  ASSERT_EQ(last->attributes.size(), 2u);
  EXPECT_EQ(last->attributes[0].key, "n");
  EXPECT_EQ(std::get<std::string>(last->attributes[0].value),
            "last value wins");
  EXPECT_EQ(last->attributes[1].key, "flag");
  EXPECT_EQ(std::get<bool>(last->attributes[1].value), false);
}

// Random runs of attribute calls on records reused span after span, against
// a plain model: the first value of a key takes the next place, a later one
// replaces it, keys past the limit are counted as dropped. Keys and texts
// change length and kind from span to span, so slots are written over with
// longer, shorter and other kinds of values.
TEST(SpanRecords, ReusedRecordsMatchAModelOverRandomSpans) {
  SpanDataPtr last;
  TracerProviderOptions o;
  o.limits.max_attributes = 8;
  o.processor = std::make_unique<KeepLast>(&last);
  TracerProvider provider(std::move(o));
  Tracer tracer = provider.GetTracer("scope");

  // The fixed seed repeats the same draws, so a failing round can be reproduced.
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must not be zero.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {"a",
                                         "b",
                                         "key",
                                         "rpc.method",
                                         "a key long enough to be on the heap",
                                         "tarsel.ai.observation.request.state",
                                         "n",
                                         "status",
                                         "x",
                                         "y",
                                         "z"};
  // Covers short texts such as "t42", runs of 16 to 55 equal letters, very long texts of 1100 to
  // 1299 and the empty string, so a slot sees growth, shrinkage and clearing.
  const auto text = [&]() -> std::string {
    switch (pick(4)) {
      case 0:
        return "t" + std::to_string(pick(100));
      case 1:
        return std::string(16 + pick(40), static_cast<char>('a' + pick(26)));
      case 2:
        return std::string(1100 + pick(200), 'h');  // past what a slot keeps
      default:
        return "";
    }
  };
  for (int round = 0; round < 3000; ++round) {
    Attributes model;
    uint32_t dropped = 0;
    // Mirrors one attribute call. The search comes before the limit check, so a key already held
    // is replaced even when the model is full. The dropped count goes up per call, not per key:
    // with eight keys held, setting a ninth key twice adds 2.
    const auto expect = [&](const std::string& key, AttributeValue v) {
      for (KeyValue& kv : model) {
        if (kv.key == key) {
          kv.value = std::move(v);
          return;
        }
      }
      if (model.size() < 8) {
        model.push_back({key, std::move(v)});
      } else {
        dropped++;
      }
    };
    SpanPtr span = tracer.StartSpan("s");
    // Between 0 and 13 calls on 11 keys, so some spans stay empty and others run past the limit of
    // 8.
    const size_t calls = pick(14);
    for (size_t c = 0; c < calls; ++c) {
      const std::string& key = keys[pick(keys.size())];
      switch (pick(6)) {
        case 0: {
          const std::string t = text();
          span->SetAttribute(key, t);
          expect(key, t);
          break;
        }
        case 1: {
          const int64_t n = static_cast<int64_t>(pick(1000));
          span->SetAttribute(key, n);
          expect(key, n);
          break;
        }
        case 2: {
          std::vector<std::string> list = {text(), text()};
          span->SetAttribute(key, list);
          expect(key, list);
          break;
        }
        case 3: {
          const std::string t = text();
          // The label borrows its key and text, so both are named variables that live past the
          // call.
          const Label label{key, t};
          span->SetAttributeViews(std::span<const Label>(&label, 1));
          expect(key, t);
          break;
        }
        case 4: {
          const bool b = pick(2) == 1;
          const Label label{key, b};
          span->SetAttributeViews(std::span<const Label>(&label, 1));
          expect(key, b);
          break;
        }
        default: {
          // Gives -500 to 499, so negative numbers go through the borrowed path as well.
          const int64_t n = static_cast<int64_t>(pick(1000)) - 500;
          const Label label{key, n};
          span->SetAttributeViews(std::span<const Label>(&label, 1));
          expect(key, n);
          break;
        }
      }
    }
    span->End();
    ASSERT_NE(last, nullptr);
    // Sizes must agree before the loop below indexes both lists with the same i.
    ASSERT_EQ(last->attributes.size(), model.size()) << "span " << round;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(last->attributes[i].key, model[i].key) << "span " << round;
      ASSERT_EQ(last->attributes[i].value, model[i].value)
          << "span " << round << " key " << model[i].key;
    }
    ASSERT_EQ(last->dropped_attributes, dropped) << "span " << round;
    // Both holders let go, so the next round can receive this record with its used slots.
    span.reset();
    last.reset();  // the record goes back for the next span
  }
}

// Shared span data keeps its resource and scope after the provider and its
// tracers are gone, and a record that served one provider takes the next
// provider's resource and scope (under ASan a stale one reads freed memory).
TEST(SpanRecords, ResourceAndScopeFollowTheSpanDataNotTheProvider) {
  class Keep : public SpanProcessor {
   public:
    // Collects spans in a vector the test owns, so they can outlive the provider that made them.
    explicit Keep(std::vector<SpanDataPtr>* out) : out_(out) {}
    void OnEnd(SpanDataPtr span) override { out_->push_back(std::move(span)); }
    absl::Status ForceFlush(Deadline) override { return absl::OkStatus(); }
    absl::Status Shutdown(Deadline) override { return absl::OkStatus(); }

   private:
    std::vector<SpanDataPtr>* out_;
  };
  const auto provider = [](std::string name, std::vector<SpanDataPtr>* out) {
    TracerProviderOptions o;
    o.resource = Resource({{"service.name", std::move(name)}});
    o.processor = std::make_unique<Keep>(out);
    return std::make_unique<TracerProvider>(std::move(o));
  };
  std::vector<SpanDataPtr> kept;
  auto a = provider("service a, a name long enough to be on the heap", &kept);
  a->GetTracer("scope a, also long enough to be on the heap")
      .StartSpan("first")
      ->End();
  // Destroys the provider before its resource and scope are read through the kept span; the tracer
  // was a temporary and is already gone.
  a.reset();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->resource->GetString("service.name"),
            "service a, a name long enough to be on the heap");
  EXPECT_EQ(kept[0]->scope->name,
            "scope a, also long enough to be on the heap");

  const SpanData* first = kept[0].get();
  // Releases the last reference to the first span, so its record can serve the other provider.
  kept.clear();
  std::vector<SpanDataPtr> kept_b;
  auto b = provider("service b", &kept_b);
  // The address check that follows shows that records are reused across providers, so the resource
  // and scope must be set anew for the second span.
  SpanPtr span = b->GetTracer("scope b").StartSpan("second");
  ASSERT_EQ(span->data(), first);  // only meaningful when the record came back
  span->End();
  ASSERT_EQ(kept_b.size(), 1u);
  EXPECT_EQ(kept_b[0]->resource->GetString("service.name"), "service b");
  EXPECT_EQ(kept_b[0]->scope->name, "scope b");
}

// Spans end on several threads and are released on the exporting one, so
// records travel between threads: every exported span must still hold what
// its own thread recorded.
// Borrowed values follow the same rules as owned ones (last value wins,
// limits), on a record an earlier span of other kinds of values left.
TEST(SpanRecords, BorrowedValuesOnAReusedRecordFollowTheSameRules) {
  TracerProviderOptions o;
  o.limits.max_attributes = 4;
  o.limits.max_attribute_value_length = 12;
  TracerProvider provider(std::move(o));
  Tracer tracer = provider.GetTracer("scope");
  const SpanData* first = nullptr;
  {
    // Leaves text, a number, a list and a flag in the four slots. The second span then writes a
    // flag, text, a number and text over them, so each slot except none of the kinds it held is
    // put to a new use.
    SpanPtr span = tracer.StartSpan("first");
    span->SetAttribute("a key long enough to be on the heap",
                       std::string("a text long enough to be on the heap"));
    span->SetAttribute("n", int64_t{1});
    span->SetAttribute("list", std::vector<std::string>{"x", "y"});
    span->SetAttribute("flag", true);
    first = span->data();
  }
  SpanPtr span = tracer.StartSpan("second");
  ASSERT_EQ(span->data(), first);  // only meaningful when the record came back
  // "b", "text" and "n" take the first three places, the second "text" replaces the first, and
  // "cut" takes the fourth and is shortened to 12 characters. "dropped" would be a fifth key, so
  // it is counted and left out.
  const Label labels[] = {{"b", true},
                          {"text", "short"},
                          {"n", int64_t{-5}},
                          {"text", "\xc3\xa9 replaced, then cut to twelve"},
                          {"cut", "0123456789abcdef"},
                          {"dropped", "no room"}};
  span->SetAttributeViews(labels);
  const SpanData& d = *span->data();
  ASSERT_EQ(d.attributes.size(), 4u);
  EXPECT_EQ(d.attributes[0].key, "b");
  EXPECT_EQ(std::get<bool>(d.attributes[0].value), true);
  EXPECT_EQ(d.attributes[1].key, "text");
  // Twelve characters, thirteen bytes.
  EXPECT_EQ(std::get<std::string>(d.attributes[1].value),
            "\xc3\xa9 replaced, ");
  EXPECT_EQ(d.attributes[2].key, "n");
  EXPECT_EQ(std::get<int64_t>(d.attributes[2].value), -5);
  EXPECT_EQ(d.attributes[3].key, "cut");
  EXPECT_EQ(std::get<std::string>(d.attributes[3].value), "0123456789ab");
  EXPECT_EQ(d.dropped_attributes, 1u);
}

// Several threads record while the worker exports and releases. The thread's name is both the
// span's name and its first attribute, so a record mixed up with another thread's shows as a
// mismatch.
TEST(SpanRecords, EveryExportedSpanKeepsItsOwnAttributes) {
  class Checker : public SpanExporter {
   public:
    absl::Status Export(const std::vector<SpanDataPtr>& batch,
                        Deadline) override {
      std::lock_guard<std::mutex> lock(mu);
      for (const SpanDataPtr& s : batch) {
        const auto& a = s->attributes;
        // The size and key are tested first, so the text is read only from the attribute expected
        // to hold it.
        if (a.size() != 2 || a[0].key != "thread" ||
            std::get<std::string>(a[0].value) != s->name) {
          ++bad;
          continue;
        }
        // Pairs of name and index are unique, so a lost or doubled span leaves the set short of
        // 9000.
        seen.insert({s->name, std::get<int64_t>(a[1].value)});
      }
      return absl::OkStatus();
    }
    absl::Status Shutdown(Deadline) override { return absl::OkStatus(); }
    // Guards seen and bad, which the worker writes and the test reads.
    std::mutex mu;
    std::set<std::pair<std::string, int64_t>> seen;
    int bad = 0;
  };
  auto owned = std::make_unique<Checker>();
  // The processor takes ownership below, so this pointer is good only while the provider lives.
  Checker* checker = owned.get();
  constexpr size_t kThreads = 3, kSpans = 3000;
  TracerProviderOptions o;
  o.processor = NewBatchSpanProcessor(
      std::move(owned), {.max_queue_size = kThreads * kSpans,
                         .max_export_batch_size = 64,
                         .schedule_delay = std::chrono::milliseconds(1)});
  auto provider = std::make_unique<TracerProvider>(std::move(o));
  Tracer tracer = provider->GetTracer("scope");
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (size_t t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      const std::string name =
          "thread-" + std::to_string(t) + " with a name too long to be inline";
      for (size_t i = 0; i < kSpans; ++i) {
        SpanPtr span = tracer.StartSpan(name);
        span->SetAttribute("thread", name);
        span->SetAttribute("i", static_cast<int64_t>(i));
        span->End();
      }
    });
  }
  // Joining before Shutdown makes sure that every span has ended and is queued when the drain
  // begins.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(30)).ok());
  std::lock_guard<std::mutex> lock(checker->mu);
  EXPECT_EQ(checker->bad, 0);
  EXPECT_EQ(checker->seen.size(), kThreads * kSpans);
}

TEST(ErrorHandler, InstallsOnlyOnce) {
  // Makes sure a handler is in place before the attempt below, even when this test runs alone.
  ErrorCapture::Get();
  EXPECT_FALSE(SetErrorHandlerOnce([](const absl::Status&) {}));
  // The report must reach the capturing handler, which shows that the refused one did not replace
  // it.
  ReportError(absl::InternalError("seen"));
  EXPECT_THAT(ErrorCapture::Get().Take(), ElementsAre(HasSubstr("seen")));
}

}  // namespace
}  // namespace telemetry
