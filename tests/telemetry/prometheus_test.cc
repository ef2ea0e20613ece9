/*
 * Checks the Prometheus exposition of telemetry metrics from end to end. Measurements go into a
 * meter provider, a reader collects them, and a registry merges them with process and runtime
 * metrics into one page, either text format or OpenMetrics as the Accept value decides. The tests
 * compare names, labels, buckets, exemplars and escaping with literal output, and check the
 * collectors against the running process itself. The last tests pass whole pages to the external
 * promtool binary, so that an independent parser judges them too.
 */
#include "telemetry/prometheus.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "error_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace telemetry::prometheus {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Attributes a resource the way a caller's provider would.
Resource TestResource() {
  // The third key starts with a digit, so the expected target_info line shows it as key_9lives,
  // while the dots of the other two keys become underscores.
  return Resource({{"service.name", std::string("tarsel-mcp-gateway")},
                   {"service.version", std::string("1.2.3")},
                   {"9lives", std::string("cat")}});
}

// Wires up the whole pipeline for one test. The reader is shared: the provider feeds it
// measurements and the registry collects from it on Render, so both must hold the same instance
// for a recorded value to reach the page.
struct Fixture {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<PrometheusReader> reader =
      std::make_shared<PrometheusReader>();
  std::unique_ptr<MeterProvider> provider;

  // The default filter keeps exemplars just for measurements made in the sampled span. A test that
  // needs exemplars from measurements without a span passes kAlwaysOn instead.
  explicit Fixture(ExemplarFilter filter = ExemplarFilter::kTraceBased) {
    EXPECT_TRUE(registry->Register(NewRuntimeCollector()).ok());
    EXPECT_TRUE(registry->Register(NewProcessCollector()).ok());
    EXPECT_TRUE(registry->Register(reader).ok());
    // The view's bounds show up as the le values the tests look for, such as 0.0005, 1 and 60.
    // Changing them means changing those expectations and the values RecordStream picks to fall
    // between them.
    provider = std::make_unique<MeterProvider>(
        MeterProviderOptions{.resource = TestResource(),
                             .views = {{"s", {0.0005, 0.001, 0.25, 1, 60}}},
                             .readers = {reader},
                             .exemplar_filter = filter});
  }

  // The sampled span the stream's first measurements are made in.
  SpanContext span{.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                                0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36},
                   .span_id = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7},
                   .trace_flags = kTraceFlagSampled};

  // Records what the gateway's instruments record for one finished stream.
  void RecordStream() {
    // No version is given here, and the tests expect the scope label to be present all the same,
    // as otel_scope_version="".
    Meter meter = provider->GetMeter("tarsel/gateway");
    meter
        .CreateInt64Counter(
            "gateway.mcp.requests",
            "Processing streams by gateway outcome, not downstream executions.")
        .Add(1, {{"method_category", "tools/call"}, {"outcome", "classified"}},
             span);
    // Added without attributes, so the expected sample carries just the scope labels, and without
    // a span, so it has no exemplar.
    meter
        .CreateInt64UpDownCounter("gateway.mcp.requests.in_flight",
                                  "Active processing streams.")
        .Add(1);
    Histogram h = meter.CreateDoubleHistogram(
        "gateway.mcp.observation.duration",
        "Gateway observation lifetime, not full execution latency.", "s");
    // The three values land in the first bucket, in a middle one and above the last bound. Buckets
    // are cumulative: 0.0004 gives le 0.0005 a count of 1, 0.5 raises le 1 and le 60 to 2, and 61
    // appears only in +Inf, which is 3. The sum is 61.5004. Only this first value is recorded in
    // the span, so only its bucket gets an exemplar.
    h.Record(0.0004, {{"method_category", "ping"}, {"outcome", "denied"}},
             span);
    h.Record(0.5, {{"method_category", "ping"}, {"outcome", "denied"}});
    h.Record(61, {{"method_category", "ping"}, {"outcome", "denied"}});
  }
};

// Counter names come out without _total, and one that is already there is removed, as hits_total
// becomes hits; the renderers add the suffix. Units in braces are dropped, a unit the name already
// ends with is not repeated, and unit "1" adds _ratio to an up-down counter but not to a counter.
// Runs of characters not allowed in a name collapse into one underscore.
TEST(PrometheusNaming, FollowsOpenTelemetryCompatibilityRules) {
  struct Case {
    std::string name, unit;
    InstrumentKind kind;
    std::string want;
  } cases[] = {
      {"gateway.mcp.requests", "", InstrumentKind::kCounter,
       "gateway_mcp_requests"},
      {"gateway.mcp.requests.in_flight", "", InstrumentKind::kUpDownCounter,
       "gateway_mcp_requests_in_flight"},
      {"gateway.mcp.observation.duration", "s", InstrumentKind::kHistogram,
       "gateway_mcp_observation_duration_seconds"},
      {"body.size", "By", InstrumentKind::kHistogram, "body_size_bytes"},
      {"tokens", "{token}", InstrumentKind::kHistogram, "tokens"},
      {"rate", "{packet}/s", InstrumentKind::kCounter, "rate_per_second"},
      {"io", "By/s", InstrumentKind::kCounter, "io_bytes_per_second"},
      {"ratio.used", "1", InstrumentKind::kUpDownCounter, "ratio_used_ratio"},
      {"done", "1", InstrumentKind::kCounter, "done"},
      {"latency_seconds", "s", InstrumentKind::kHistogram, "latency_seconds"},
      {"hits_total", "", InstrumentKind::kCounter, "hits"},
      {"a..b--c/d", "", InstrumentKind::kUpDownCounter, "a_b_c_d"},
      {"2xx", "", InstrumentKind::kUpDownCounter, "_2xx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetricName(c.name, c.unit, c.kind), c.want) << c.name;
  }
  // Labels share the character replacement with metric names but not the treatment of a leading
  // digit: a metric gets "_" in front, as in _2xx, and a label gets "key_".
  EXPECT_EQ(LabelName("service.name"), "service_name");
  EXPECT_EQ(LabelName("9lives"), "key_9lives");
}

// OpenMetrics has to be named explicitly, in a version the table accepts, and must not rank below
// text/plain. A wildcard alone keeps the text format, q=0 rules the type out, and the type and the
// q parameter match in any letter case.
TEST(PrometheusNegotiation, PicksOpenMetricsOnlyWhenPreferred) {
  struct Case {
    std::string accept;
    bool open_metrics;
  } cases[] = {
      {"", false},
      {"*/*", false},
      {"text/plain", false},
      {"application/openmetrics-text", true},
      {"application/openmetrics-text; version=1.0.0", true},
      {"application/openmetrics-text;version=0.0.1", true},
      {"application/openmetrics-text;version=2.0.0", false},
      // What Prometheus sends.
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,"
       "*/*;q=0.1",
       true},
      {"text/plain;version=0.0.4;q=0.9,application/openmetrics-text;q=0.5",
       false},
      {"application/openmetrics-text;q=0, text/plain;q=0.1", false},
      {"Application/OpenMetrics-Text; Q=0.8", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrefersOpenMetrics(c.accept), c.open_metrics) << c.accept;
  }
}

TEST(PrometheusExposition, TextFormatCarriesNamesHelpScopeAndBuckets) {
  Fixture f;
  f.RecordStream();
  Exposition page = f.registry->Render("text/plain");
  EXPECT_EQ(page.content_type, kTextContentType);
  const std::string& b = page.body;
  const std::string scope =
      "otel_scope_name=\"tarsel/gateway\",otel_scope_version=\"\"";
  // In text format the HELP and TYPE lines use the full sample name with _total, unlike
  // OpenMetrics, where they name the family without it.
  const std::string help =
      "# HELP gateway_mcp_requests_total Processing streams by gateway "
      "outcome, not downstream executions.";
  const std::string target =
      "target_info{service_name=\"tarsel-mcp-gateway\",service_version="
      "\"1.2.3\",key_9lives=\"cat\"} 1";
  for (const std::string& line : std::vector<std::string>{
           help,
           "# TYPE gateway_mcp_requests_total counter",
           "gateway_mcp_requests_total{method_category=\"tools/call\","
           "outcome=\"classified\"," +
               scope + "} 1",
           "# TYPE gateway_mcp_requests_in_flight gauge",
           "gateway_mcp_requests_in_flight{" + scope + "} 1",
           "# TYPE gateway_mcp_observation_duration_seconds histogram",
           "gateway_mcp_observation_duration_seconds_bucket{method_category="
           "\"ping\",outcome=\"denied\"," +
               scope + ",le=\"0.0005\"} 1",
           "gateway_mcp_observation_duration_seconds_bucket{method_category="
           "\"ping\",outcome=\"denied\"," +
               scope + ",le=\"1\"} 2",
           "gateway_mcp_observation_duration_seconds_bucket{method_category="
           "\"ping\",outcome=\"denied\"," +
               scope + ",le=\"60\"} 2",
           "gateway_mcp_observation_duration_seconds_bucket{method_category="
           "\"ping\",outcome=\"denied\"," +
               scope + ",le=\"+Inf\"} 3",
           "gateway_mcp_observation_duration_seconds_sum{method_category="
           "\"ping\",outcome=\"denied\"," +
               scope + "} 61.5004",
           "gateway_mcp_observation_duration_seconds_count{method_category="
           "\"ping\",outcome=\"denied\"," +
               scope + "} 3",
           "# TYPE target_info gauge",
           target,
       }) {
    // The added newline pins the end of the line, so that an expected "} 1" can't be satisfied by
    // a sample whose value is 10.
    EXPECT_THAT(b, HasSubstr(line + "\n"));
  }
  // The trailing space or brace ends each name, so process_virtual_memory_bytes is not matched by
  // a longer name that starts the same way.
  for (const char* name :
       {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
        "process_virtual_memory_bytes ", "process_virtual_memory_max_bytes ",
        "process_resident_memory_bytes ", "process_start_time_seconds ",
        "process_network_receive_bytes_total ",
        "process_network_transmit_bytes_total ", "cpp_threads ",
        "cpp_heap_inuse_bytes ", "cpp_info{"}) {
    // The leading newline demands a sample line. Without it a "# TYPE" line, which holds the same
    // name followed by a space, would be enough to pass.
    EXPECT_THAT(b, HasSubstr("\n" + std::string(name)));
  }
  // The end marker belongs to OpenMetrics alone.
  EXPECT_THAT(b, Not(HasSubstr("# EOF")));
}

TEST(PrometheusExposition, OpenMetricsNamesCounterFamiliesWithoutTotal) {
  Fixture f;
  f.RecordStream();
  Exposition page = f.registry->Render("application/openmetrics-text");
  EXPECT_EQ(page.content_type, kOpenMetricsContentType);
  const std::string& b = page.body;
  EXPECT_THAT(b, HasSubstr("# TYPE gateway_mcp_requests counter\n"));
  EXPECT_THAT(b, HasSubstr("\ngateway_mcp_requests_total{"));
  EXPECT_THAT(b, HasSubstr("# TYPE process_cpu_seconds counter\n"));
  // The resource is an info family in OpenMetrics (a gauge in text 0.0.4).
  EXPECT_THAT(b, HasSubstr("# HELP target Target metadata\n"
                           "# TYPE target info\n"
                           "target_info{service_name=\"tarsel-mcp-gateway\","));
  EXPECT_THAT(b, Not(HasSubstr("target_info gauge")));
  // OpenMetrics writes whole-number bounds with a decimal point, so the bucket that is le="1" in
  // text format is le="1.0" here.
  EXPECT_THAT(b, HasSubstr(",le=\"1.0\"} 2\n"));
  EXPECT_THAT(b, HasSubstr(",le=\"60.0\"} 2\n"));
  EXPECT_TRUE(b.ends_with("\n# EOF\n"));
}

// The exemplar of the sampled span follows the bucket its value fell in and
// the counter's sample, and only OpenMetrics shows it.
TEST(PrometheusExposition, ExemplarsFollowBucketAndTotalInOpenMetricsOnly) {
  Fixture f;
  f.RecordStream();
  // The hex form of the fixture's span: 16 trace id bytes give 32 digits and 8 span id bytes give
  // 16, with leading zeros kept.
  const std::string ids =
      "# {trace_id=\"4bf92f3577b34da6a3ce929d0e0e4736\","
      "span_id=\"00f067aa0ba902b7\"} ";
  const std::string om =
      f.registry->Render("application/openmetrics-text").body;
  // After the bucket's count come the exemplar's labels, then the measured value itself, 0.0004,
  // and not the bucket's bound.
  const std::string tail = "le=\"0.0005\"} 1 " + ids + "0.0004 ";
  const size_t at = om.find(tail);
  ASSERT_NE(at, std::string::npos) << om;
  // Steps back to the start of the line that holds the match. If no newline comes before it, rfind
  // returns npos and adding 1 wraps to 0, the start of the page.
  const size_t line = om.rfind('\n', at) + 1;
  // 48 is the length of the literal, so the comparison covers exactly the metric name and its
  // opening brace. It must change along with the name.
  EXPECT_TRUE(om.compare(line, 48,
                         "gateway_mcp_observation_duration_seconds_bucket{") ==
              0)
      << om.substr(line, at - line);
  // The exemplar's timestamp: seconds with nine decimals, about now.
  const size_t ts = at + tail.size();
  const std::string stamp = om.substr(ts, om.find('\n', ts) - ts);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d+\.\d{9})"))) << stamp;
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A minute of tolerance leaves room for a slow run while still catching a timestamp in the wrong
  // unit.
  EXPECT_NEAR(std::stod(stamp), now, 60);
  EXPECT_THAT(om, HasSubstr("outcome=\"classified\",otel_scope_name=\"tarsel/"
                            "gateway\",otel_scope_version=\"\"} 1 " +
                            ids + "1 "));
  // Only those two samples carry one.
  size_t count = 0;
  // Moving pos on by one after each hit keeps find from returning the same match again. The
  // leading space in the pattern leaves out HELP and TYPE lines, whose "#" starts the line.
  for (size_t pos = 0; (pos = om.find(" # {", pos)) != std::string::npos;
       ++pos) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_THAT(f.registry->Render("text/plain").body, Not(HasSubstr(" # ")));
}

// With the always_on filter, measurements made outside any span are kept as
// exemplars without ids. The scrape leaves those out rather than showing an
// empty "# {}" that links to nothing; one made in a span still shows.
TEST(PrometheusExposition, ExemplarsWithoutASpanAreLeftOut) {
  // RecordStream is not called, so the samples with a "k" label all come from the two instruments
  // below.
  Fixture f(ExemplarFilter::kAlwaysOn);
  Meter meter = f.provider->GetMeter("tarsel/gateway");
  Counter c = meter.CreateInt64Counter("c");
  Histogram h = meter.CreateDoubleHistogram("h", "", "s");
  c.Add(1, {{"k", "unlinked"}});
  h.Record(0.0004, {{"k", "unlinked"}});
  c.Add(1, {{"k", "linked"}}, f.span);
  h.Record(0.0004, {{"k", "linked"}}, f.span);
  const std::string om =
      f.registry->Render("application/openmetrics-text").body;
  EXPECT_THAT(om, Not(HasSubstr("# {}")));
  std::istringstream lines(om);
  int linked = 0;
  for (std::string line; std::getline(lines, line);) {
    // The opening quote is part of the pattern, which keeps the search for "linked" further down
    // from also matching "unlinked".
    if (line.find("k=\"unlinked\"") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr(" # "))) << line;
    }
    if (line.find("k=\"linked\"") != std::string::npos &&
        line.find(" # {trace_id=\"4bf92f3577b34da6a3ce929d0e0e4736\"") !=
            std::string::npos) {
      ++linked;
    }
  }
  EXPECT_EQ(linked, 2) << om;  // the total and the first bucket
}

// Families are built by hand and rendered directly, so the result depends on the renderers alone.
// The two formats differ in the help text: both escape backslash and newline, but only OpenMetrics
// escapes the double quote. In label values both escape all three. The lone byte 0xff is not valid
// UTF-8 and turns into U+FFFD, the bytes EF BF BD.
TEST(PrometheusExposition, EscapesHelpAndLabelValuesAndRepairsUtf8) {
  std::vector<MetricFamily> families = {
      {"m",
       "line\none \\ \"q\"",
       MetricType::kGauge,
       {{"", {{"v", "a\"b\\c\nd\xff"}}, 1.5}}}};
  EXPECT_EQ(RenderText(families),
            "# HELP m line\\none \\\\ \"q\"\n"
            "# TYPE m gauge\n"
            "m{v=\"a\\\"b\\\\c\\nd\xEF\xBF\xBD\"} 1.5\n");
  EXPECT_EQ(RenderOpenMetrics(families),
            "# HELP m line\\none \\\\ \\\"q\\\"\n"
            "# TYPE m gauge\n"
            "m{v=\"a\\\"b\\\\c\\nd\xEF\xBF\xBD\"} 1.5\n"
            "# EOF\n");
}

// Both "a.b" and "a_b" become the label a_b, and a repeated label name in one sample would be
// invalid. The values are joined with ";" in the order of the original keys; "." sorts before "_",
// hence "1;2".
TEST(PrometheusExposition, LabelKeysThatCollideJoinValuesInKeyOrder) {
  auto reader = std::make_shared<PrometheusReader>();
  MeterProviderOptions options;
  options.readers = {reader};
  MeterProvider provider(std::move(options));
  provider.GetMeter("s").CreateInt64UpDownCounter("g").Add(
      1, {{"a.b", "1"}, {"a_b", "2"}});
  std::vector<MetricFamily> families;
  reader->Collect(families);
  // This has to be an ASSERT, since the next statement indexes into the vector.
  ASSERT_EQ(families.size(), 1u);  // no resource, so no target_info
  EXPECT_EQ(families[0].samples[0].labels[0],
            std::make_pair(std::string("a_b"), std::string("1;2")));
}

// The stream is recorded before the shutdown so that the reader has something to hide; with
// nothing recorded the check would pass for any reader.
TEST(PrometheusExposition, ShutDownReaderExposesNothing) {
  Fixture f;
  f.RecordStream();
  ASSERT_TRUE(
      f.provider->Shutdown(Clock::now() + std::chrono::seconds(1)).ok());
  EXPECT_THAT(f.registry->Render("").body,
              Not(HasSubstr("gateway_mcp_requests")));
}

TEST(ProcessCollector, ReportsThisProcess) {
  std::vector<MetricFamily> families;
  NewProcessCollector()->Collect(families);
  std::map<std::string, double> v;
  // Keyed by family name, so counters appear here without the _total that the rendered page shows.
  // at(0) throws on a family without samples, which fails the test.
  for (const MetricFamily& f : families) v[f.name] = f.samples.at(0).value;
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The start time is in seconds since the Unix epoch. The range assumes that the test binary
  // started within the last hour and allows a second for rounding.
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  // Standard input, output and error account for the three descriptors.
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GT(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(v["process_virtual_memory_bytes"],
            v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_cpu_seconds"], 0);
  // Traffic may well be zero, so this checks that the entry exists. Reading it with operator[]
  // would insert a zero and hide its absence.
  EXPECT_EQ(v.count("process_network_receive_bytes"), 1u);
}

TEST(RuntimeCollector, FollowsThreadsAndHeap) {
  // Makes a new collector on each call, so the two readings share no collector object and can be
  // compared directly.
  const auto read = [] {
    std::vector<MetricFamily> families;
    NewRuntimeCollector()->Collect(families);
    std::map<std::string, double> v;
    for (const MetricFamily& f : families) v[f.name] = f.samples.at(0).value;
    return v;
  };
  // Must be read before the block is allocated and the thread started, because the checks below
  // compare the differences.
  auto before = read();
  // 64 MiB, or 67108864 bytes, far more than other allocations between the two readings are likely
  // to add or free.
  std::vector<char> block(64 << 20, 1);
  bool stop = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    // Keeps the thread alive until the second reading is done. The predicate covers spurious
    // wakeups and the case where stop is set before the thread begins to wait.
    cv.wait(lock, [&] { return stop; });
  });
  auto during = read();
  {
    // Setting the flag under the mutex keeps the change from slipping in between the thread's test
    // of stop and its wait, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  // The thread refers to stop, mu and cv on this stack frame, so it has to end before they do;
  // destroying a joinable std::thread would also terminate the program.
  t.join();
#ifdef TARSEL_TSAN_BUILD
  // The sanitizer starts a thread of its own at some point of the run, and
  // its allocator replaces malloc's.
  EXPECT_GE(during["cpp_threads"], before["cpp_threads"] + 1);
#else
  EXPECT_EQ(during["cpp_threads"], before["cpp_threads"] + 1);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator replaces malloc's
  EXPECT_GE(during["cpp_heap_inuse_bytes"],
            before["cpp_heap_inuse_bytes"] + (64 << 20));
#endif
#endif
  EXPECT_EQ(during["cpp_info"], 1);
  // Reads the block after the second measurement, so that it stays in use until then.
  EXPECT_EQ(block[12345], 1);
}

// Runs cmd through the shell and returns its exit status. Standard error is merged into the
// captured text, which is appended to output, so that a failing check can print what the tool
// complained about. Reading to the end before pclose keeps the command from blocking on a full
// pipe.
int RunCommand(const std::string& cmd, std::string* output) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output->append(buf, n);
  return WEXITSTATUS(pclose(p));
}

// Gives each test a filled fixture and a scratch directory, and skips the test when no promtool
// path is configured.
class Promtool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PROMTOOL_PATH).empty()) {
      GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("telemetry_promtool_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    f_.RecordStream();
    // A label value that needs every escape, and invalid UTF-8.
    f_.provider->GetMeter("other", "2.0")
        .CreateInt64Counter("weird.values", "Help with \\ and\nnewline.")
        .Add(3, {{"v", "quote\" back\\ nl\n bad\xc3"}});
  }
  void TearDown() override {
    // TearDown also runs after a skip. SetUp returns before setting dir_ in that case, so an empty
    // path means there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool opens it.
    std::ofstream(path) << body;
    return path;
  }
  std::filesystem::path dir_;
  Fixture f_;
};

TEST_F(Promtool, TextFormatPassesCheckMetrics) {
  const std::string path = Write("text.prom", f_.registry->Render("").body);
  std::string out;
  EXPECT_EQ(
      RunCommand(std::string(PROMTOOL_PATH) + " check metrics < " + path, &out),
      0)
      << out;
}

// promtool's "check metrics" reads only text format 0.0.4; OpenMetrics goes
// through the strict OpenMetrics parser that its block import uses, which
// wants a timestamp on every sample.
TEST_F(Promtool, OpenMetricsPassesTheOpenMetricsParser) {
  const std::string body =
      f_.registry->Render("application/openmetrics-text").body;
  std::string stamped;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    // The sample's timestamp goes before its exemplar.
    const size_t exemplar = line.find(" # ");
    // HELP, TYPE and the closing EOF line are not samples and pass through unchanged.
    if (line.starts_with("#")) {
      stamped += line;
    } else if (exemplar != std::string::npos) {
      // The substring from exemplar on keeps its leading space, so "} 1 # {trace_id=" becomes "} 1
      // 1700000000 # {trace_id=".
      stamped +=
          line.substr(0, exemplar) + " 1700000000" + line.substr(exemplar);
    } else {
      stamped += line + " 1700000000";
    }
    stamped += "\n";
  }
  // Confirms that the page really held an exemplar and that the timestamp went in front of it.
  // Otherwise promtool could accept a page that never exercised exemplars.
  ASSERT_THAT(stamped, HasSubstr("} 1 1700000000 # {trace_id="));
  const std::string path = Write("om.txt", stamped);
  std::string out;
  EXPECT_EQ(RunCommand(std::string(PROMTOOL_PATH) +
                           " tsdb create-blocks-from openmetrics " + path +
                           " " + (dir_ / "blocks").string(),
                       &out),
            0)
      << out;
  // Every sample belongs to the family declared before it, with the suffix
  // its type allows.
  std::string family, type;
  std::istringstream lines(body);
  // This second pass reads the page as rendered, without the added timestamps. family and type
  // keep their values from the latest TYPE line until the next one, so a sample placed under the
  // wrong family fails the prefix check.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      // Seven is the length of "# TYPE ", which leaves the family name and its type as two words.
      std::istringstream(line.substr(7)) >> family >> type;
    } else if (!line.starts_with("#")) {
      const std::string name = line.substr(0, line.find_first_of("{ "));
      // For gateway_mcp_requests_total in family gateway_mcp_requests the suffix is "_total". The
      // min keeps substr from throwing when the name is shorter than the family, so that the
      // assertion below reports the line instead.
      const std::string suffix =
          name.substr(std::min(name.size(), family.size()));
      ASSERT_TRUE(name.starts_with(family)) << line;
      if (type == "counter") {
        EXPECT_EQ(suffix, "_total") << line;
      } else if (type == "info") {
        EXPECT_EQ(suffix, "_info") << line;
      } else if (type == "histogram") {
        EXPECT_TRUE(suffix == "_bucket" || suffix == "_sum" ||
                    suffix == "_count")
            << line;
      } else {
        // Gauges end up here, and their samples carry the bare family name.
        EXPECT_EQ(suffix, "") << line;
      }
    }
  }
}

}  // namespace
}  // namespace telemetry::prometheus
