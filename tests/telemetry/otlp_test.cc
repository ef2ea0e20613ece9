/*
 * Runs the span and metric exporters against a gRPC receiver in the same process and checks what
 * arrives, what is retried and what is reported as an error. The provider tests build a pipeline
 * aimed at a receiver, record something, force it out with ForceFlush or Shutdown, and then read
 * the receiver's copies. The refusal and TLS tests call an exporter directly, without a provider.
 * Reported errors collect in ErrorCapture, which outlives a single test, so it is emptied before a
 * test that judges its content.
 */
#include "telemetry/otlp.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "error_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "otlp_receiver.h"
#include "telemetry/propagation.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using testing::ErrorCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OtlpReceiver;

namespace common = opentelemetry::proto::common::v1;
namespace otrace = opentelemetry::proto::trace::v1;
namespace ometrics = opentelemetry::proto::metrics::v1;

using std::chrono::milliseconds;

// The attribute `key` of a list, or null.
const common::AnyValue* Attr(
    const google::protobuf::RepeatedPtrField<common::KeyValue>& attrs,
    const std::string& key) {
  // Returns the first match as a pointer into the list's own message, so the request has to stay
  // alive while the result is used.
  for (const auto& kv : attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// Takes trace ids and span ids alike and gives their raw bytes, the form in which the protobuf
// fields hold them.
std::string Bytes(const auto& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

Resource TestResource() {
  return Resource({{"service.name", std::string("tarsel-mcp-gateway")},
                   {"service.version", std::string("1.0.0")}});
}

// Plain text matches the receiver's default credentials. The TLS tests fill in their own options
// instead. The receiver must already be started, since its port is read here.
OtlpOptions Options(const OtlpReceiver& r) {
  OtlpOptions o;
  o.endpoint = r.endpoint();
  o.insecure = true;
  return o;
}

std::unique_ptr<TracerProvider> TraceProvider(const OtlpOptions& o,
                                              BatchSpanProcessorOptions bsp) {
  auto exporter = NewOtlpSpanExporter(o);
  EXPECT_TRUE(exporter.ok()) << exporter.status();
  TracerProviderOptions options;
  options.resource = TestResource();
  // With ratio 1 a span without a parent is sampled. One with a parent follows the parent's flag,
  // which is why the inbound header in the first test has to carry the sampled bit.
  options.sampler = ParentBasedTraceIdRatio(1);
  options.processor = NewBatchSpanProcessor(std::move(*exporter), bsp);
  return std::make_unique<TracerProvider>(std::move(options));
}

std::unique_ptr<MeterProvider> MetricProvider(const OtlpOptions& o,
                                              PeriodicReaderOptions pr) {
  auto exporter = NewOtlpMetricExporter(o);
  EXPECT_TRUE(exporter.ok()) << exporter.status();
  MeterProviderOptions options;
  options.resource = TestResource();
  // The histograms in these tests are created with "s" as their last argument, and these bounds
  // come back in their points. Three bounds make four buckets, the last one for values above 1.
  options.views = {{"s", {0.001, 0.1, 1}}};
  options.readers = {NewPeriodicReader(std::move(*exporter), pr)};
  return std::make_unique<MeterProvider>(std::move(options));
}

// A receiver that tells when exports arrive, so that tests wait for them
// instead of sleeping.
class WatchedReceiver : public OtlpReceiver {
 public:
  // By the time Start runs, this class's mutex, condition variable and counters exist, so an early
  // call can use them.
  WatchedReceiver() : OtlpReceiver(StartLater{}) { Start(); }
  ~WatchedReceiver() override { Stop(); }

  grpc::Status Export(
      grpc::ServerContext* ctx,
      const testing::otlp_trace::ExportTraceServiceRequest* req,
      testing::otlp_trace::ExportTraceServiceResponse* resp) override {
    // Counted before the base handles the call, because a hanging receiver would not come back
    // from it in time.
    Entered();
    return OtlpReceiver::Export(ctx, req, resp);
  }
  grpc::Status Export(
      grpc::ServerContext* ctx,
      const testing::otlp_metrics::ExportMetricsServiceRequest* req,
      testing::otlp_metrics::ExportMetricsServiceResponse* resp) override {
    Entered();
    // The base stores the request before the push is counted, so a test that has waited for n
    // accepted pushes finds at least n in metrics().
    grpc::Status status = OtlpReceiver::Export(ctx, req, resp);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++metric_pushes_;
    }
    cv_.notify_all();
    return status;
  }

  // Waits until `n` exports of either kind have begun (a hanging collector
  // holds them).
  bool WaitEntered(int n,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count runs from construction and may pass n before the waiter wakes, hence the
    // comparison with >=. The result is false if the limit runs out first.
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }
  // Waits until `n` metric exports have been answered.
  bool WaitMetricPushes(int n,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return metric_pushes_ >= n; });
  }

 private:
  void Entered() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++entered_;
    }
    cv_.notify_all();
  }

  // A different lock from the base's private one of the same name. An export takes them one after
  // the other and never holds both.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int metric_pushes_ = 0;
};

class OtlpTest : public ::testing::Test {
 protected:
  // Drops errors left behind by an earlier test.
  void SetUp() override { ErrorCapture::Get().Take(); }
  WatchedReceiver receiver_;
};

// Follows one remote trace through two spans: the inbound header parents the server span, which in
// turn parents the client span.
TEST_F(OtlpTest, SpansArriveWithResourceScopeParentsAttributesAndStatus) {
  auto provider = TraceProvider(Options(receiver_), {});
  Tracer tracer = provider->GetTracer("tarsel/gateway", "2.0");
  // The getter stands in for request headers. The traceparent holds a version, the trace id, the
  // caller's span id and the flags, here 01 for sampled.
  SpanContext inbound = ExtractTraceContext(
      [](std::string_view k) -> std::optional<std::string_view> {
        if (k == "traceparent") {
          return "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
        }
        if (k == "tracestate") return "congo=t61rcWkgMzE";
        return std::nullopt;
      });
  SpanPtr server = tracer.StartSpan(
      "mcp.request", {.kind = SpanKind::kServer, .parent = inbound});
  // "request_id" is given twice. The later value replaces the earlier one, so five entries arrive
  // as four attributes, with "r-2" for the repeated key.
  server->SetAttributes(
      {{"request_id", std::string("r-1")},
       {"payload.parsed", true},
       {"http.response.status_code", int64_t{404}},
       {"rest.request.keys", std::vector<std::string>{"a", "b"}},
       {"request_id", std::string("r-2")}});
  server->AddEvent("note", {{"k", std::string("v")}});
  // The parent is the server span's own context, made in this process, so the child's flags must
  // not mark it as remote.
  SpanPtr child = tracer.StartSpan(
      "child", {.kind = SpanKind::kClient, .parent = server->context()});
  child->End();
  server->SetStatus(StatusCode::kError, "mcp request failed");
  server->End();
  // Shutdown sends what is queued, so the receiver can be read right after it without waiting.
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(5)).ok());

  auto requests = receiver_.spans();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].resource_spans_size(), 1);
  const auto& rs = requests[0].resource_spans(0);
  EXPECT_EQ(Attr(rs.resource().attributes(), "service.name")->string_value(),
            "tarsel-mcp-gateway");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "tarsel/gateway");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "2.0");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  // Spans are queued as they end, and the child ended first, so it comes before its parent.
  const otrace::Span& c = rs.scope_spans(0).spans(0);
  const otrace::Span& s = rs.scope_spans(0).spans(1);

  EXPECT_EQ(s.name(), "mcp.request");
  EXPECT_EQ(s.kind(), otrace::Span::SPAN_KIND_SERVER);
  // The trace id is taken over from the caller, while the span gets an id of its own and names the
  // caller's as its parent.
  EXPECT_EQ(s.trace_id(), Bytes(inbound.trace_id));
  EXPECT_EQ(s.parent_span_id(), Bytes(inbound.span_id));
  EXPECT_EQ(s.span_id(), Bytes(server->context().span_id));
  EXPECT_EQ(s.trace_state(), "congo=t61rcWkgMzE");
  // 0x301 is 0x001 for sampled, 0x100 for "it is known whether the parent is remote" and 0x200 for
  // "it is remote". The child below lacks the last bit and has 0x101.
  EXPECT_EQ(s.flags(), 0x301u);  // sampled, parent known to be remote
  EXPECT_LE(s.start_time_unix_nano(), s.end_time_unix_nano());
  // Checks the unit as well as the clock: the same moment in microseconds would be a thousand
  // times smaller.
  EXPECT_GT(s.start_time_unix_nano(), 1600000000000000000u);
  EXPECT_EQ(s.attributes_size(), 4);
  EXPECT_EQ(Attr(s.attributes(), "request_id")->string_value(), "r-2");
  EXPECT_TRUE(Attr(s.attributes(), "payload.parsed")->bool_value());
  EXPECT_EQ(Attr(s.attributes(), "http.response.status_code")->int_value(),
            404);
  const auto& list = Attr(s.attributes(), "rest.request.keys")->array_value();
  ASSERT_EQ(list.values_size(), 2);
  EXPECT_EQ(list.values(1).string_value(), "b");
  ASSERT_EQ(s.events_size(), 1);
  EXPECT_EQ(s.events(0).name(), "note");
  EXPECT_EQ(s.status().code(), otrace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.status().message(), "mcp request failed");

  EXPECT_EQ(c.kind(), otrace::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(c.trace_id(), s.trace_id());
  EXPECT_EQ(c.parent_span_id(), s.span_id());
  EXPECT_EQ(c.flags(), 0x101u);  // local parent
  EXPECT_EQ(c.status().code(), otrace::Status::STATUS_CODE_UNSET);
}

TEST_F(OtlpTest, MetricsArriveCumulativeWithBucketsMinAndMax) {
  // The interval is long: the only push is the one shutdown makes.
  auto provider = MetricProvider(
      Options(receiver_),
      {.interval = std::chrono::hours(1), .timeout = std::chrono::seconds(5)});
  Meter meter = provider->GetMeter("tarsel/gateway");
  Counter requests = meter.CreateInt64Counter("gateway.mcp.requests", "Reqs.");
  UpDownCounter in_flight =
      meter.CreateInt64UpDownCounter("gateway.mcp.requests.in_flight");
  Histogram duration = meter.CreateDoubleHistogram(
      "gateway.mcp.observation.duration", "D.", "s");
  requests.Add(2, {{"outcome", "classified"}, {"method_category", "ping"}});
  // The net of +1, -1 and +1 is 1, which the non-monotonic sum below has to show.
  in_flight.Add(1);
  in_flight.Add(-1);
  in_flight.Add(1);
  // One value for each bucket, the first below the lowest bound and the last above the highest.
  for (double v : {0.0005, 0.05, 0.5, 2.0}) {
    duration.Record(v, {{"outcome", "classified"}});
  }
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(5)).ok());

  auto pushes = receiver_.metrics();
  ASSERT_EQ(pushes.size(), 1u);
  const auto& rm = pushes[0].resource_metrics(0);
  EXPECT_EQ(Attr(rm.resource().attributes(), "service.version")->string_value(),
            "1.0.0");
  ASSERT_EQ(rm.scope_metrics_size(), 1);
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "tarsel/gateway");
  // Indexed by name, so the test does not depend on the order of metrics in the push. A name that
  // is missing gives an empty metric, which then fails the has_sum or has_histogram check.
  std::map<std::string, ometrics::Metric> by_name;
  for (const auto& m : rm.scope_metrics(0).metrics()) by_name[m.name()] = m;

  const ometrics::Metric& r = by_name["gateway.mcp.requests"];
  EXPECT_EQ(r.description(), "Reqs.");
  ASSERT_TRUE(r.has_sum());
  EXPECT_TRUE(r.sum().is_monotonic());
  EXPECT_EQ(r.sum().aggregation_temporality(),
            ometrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(r.sum().data_points_size(), 1);
  EXPECT_EQ(r.sum().data_points(0).as_int(), 2);
  EXPECT_EQ(Attr(r.sum().data_points(0).attributes(), "method_category")
                ->string_value(),
            "ping");
  EXPECT_LT(r.sum().data_points(0).start_time_unix_nano(),
            r.sum().data_points(0).time_unix_nano());

  const ometrics::Metric& g = by_name["gateway.mcp.requests.in_flight"];
  ASSERT_TRUE(g.has_sum());
  EXPECT_FALSE(g.sum().is_monotonic());
  EXPECT_EQ(g.sum().data_points(0).as_int(), 1);

  const ometrics::Metric& d = by_name["gateway.mcp.observation.duration"];
  EXPECT_EQ(d.unit(), "s");
  ASSERT_TRUE(d.has_histogram());
  EXPECT_EQ(d.histogram().aggregation_temporality(),
            ometrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  const auto& p = d.histogram().data_points(0);
  EXPECT_THAT(p.explicit_bounds(), ElementsAre(0.001, 0.1, 1));
  // 0.0005 falls under 0.001, 0.05 under 0.1, 0.5 under 1, and 2.0 goes to the bucket above the
  // last bound. Their sum is 2.5505.
  EXPECT_THAT(p.bucket_counts(), ElementsAre(1, 1, 1, 1));
  EXPECT_EQ(p.count(), 4u);
  EXPECT_DOUBLE_EQ(p.sum(), 2.5505);
  // Min and max are optional fields, so their presence is checked apart from their values.
  ASSERT_TRUE(p.has_min());
  ASSERT_TRUE(p.has_max());
  EXPECT_DOUBLE_EQ(p.min(), 0.0005);
  EXPECT_DOUBLE_EQ(p.max(), 2.0);
}

// Delta preference: counters and histograms arrive as changes since the
// previous push, up-down counters stay cumulative; exemplars carry the ids
// of the span the measurement was made in.
TEST_F(OtlpTest, DeltaPointsAndExemplarsReachTheCollector) {
  OtlpOptions o = Options(receiver_);
  o.temporality = TemporalityPreference::kDelta;
  auto provider = MetricProvider(o, {.interval = std::chrono::hours(1),
                                     .timeout = std::chrono::seconds(5)});
  Meter meter = provider->GetMeter("m");
  Counter c = meter.CreateInt64Counter("c");
  UpDownCounter g = meter.CreateInt64UpDownCounter("g");
  Histogram h = meter.CreateDoubleHistogram("h", "", "s");
  // Built by hand: an exemplar needs just the ids and the sampled flag, not a running span.
  const SpanContext span{.trace_id = NewTraceId(),
                         .span_id = NewSpanId(),
                         .trace_flags = kTraceFlagSampled};
  c.Add(2, {}, span);
  g.Add(3);
  h.Record(0.05, {}, span);
  // With an interval of one hour, this flush makes the first push and the shutdown below makes the
  // second.
  ASSERT_TRUE(
      provider->ForceFlush(Clock::now() + std::chrono::seconds(5)).ok());
  // Recorded without a span, so the second push should carry no exemplar for the counter. The
  // histogram gets no new value at all.
  c.Add(1);
  g.Add(1);
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(5)).ok());

  auto pushes = receiver_.metrics();
  ASSERT_EQ(pushes.size(), 2u);
  std::map<std::string, ometrics::Metric> first, second;
  for (const auto& m : pushes[0].resource_metrics(0).scope_metrics(0).metrics())
    first[m.name()] = m;
  for (const auto& m : pushes[1].resource_metrics(0).scope_metrics(0).metrics())
    second[m.name()] = m;

  EXPECT_EQ(first["c"].sum().aggregation_temporality(),
            ometrics::AGGREGATION_TEMPORALITY_DELTA);
  EXPECT_EQ(first["h"].histogram().aggregation_temporality(),
            ometrics::AGGREGATION_TEMPORALITY_DELTA);
  // Up-down counters keep their running total even though delta was asked for.
  EXPECT_EQ(first["g"].sum().aggregation_temporality(),
            ometrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  const auto& ce = first["c"].sum().data_points(0).exemplars();
  ASSERT_EQ(ce.size(), 1);
  EXPECT_EQ(ce[0].as_int(), 2);
  EXPECT_EQ(ce[0].trace_id(), Bytes(span.trace_id));
  EXPECT_EQ(ce[0].span_id(), Bytes(span.span_id));
  const auto& he = first["h"].histogram().data_points(0).exemplars();
  ASSERT_EQ(he.size(), 1);
  EXPECT_DOUBLE_EQ(he[0].as_double(), 0.05);
  EXPECT_EQ(he[0].span_id(), Bytes(span.span_id));
  EXPECT_GT(he[0].time_unix_nano(), 0u);

  // The second push: only what changed since the first.
  ASSERT_EQ(second["c"].sum().data_points_size(), 1);
  EXPECT_EQ(second["c"].sum().data_points(0).as_int(), 1);
  // The delta intervals join up: the second begins exactly where the first ended, so no time is
  // lost or counted twice.
  EXPECT_EQ(second["c"].sum().data_points(0).start_time_unix_nano(),
            first["c"].sum().data_points(0).time_unix_nano());
  EXPECT_TRUE(second["c"].sum().data_points(0).exemplars().empty());
  // An instrument with no new measurements is left out of a delta push. The check uses count()
  // because indexing the map would insert the name.
  EXPECT_EQ(second.count("h"), 0u);
  // 3 from before the first push plus 1 after it. A delta would be 1.
  EXPECT_EQ(second["g"].sum().data_points(0).as_int(), 4);
}

// Here the reader's own timer makes the pushes, with an interval short enough for several to
// happen during the test.
TEST_F(OtlpTest, PeriodicReaderPushesEveryIntervalWithCumulativeValues) {
  auto provider = MetricProvider(
      Options(receiver_),
      {.interval = milliseconds(20), .timeout = milliseconds(500)});
  Counter c = provider->GetMeter("m").CreateInt64Counter("c");
  c.Add(1);
  // The second Add must come after pushes that saw the value 1, or the first push might already
  // show 2.
  ASSERT_TRUE(receiver_.WaitMetricPushes(2));
  c.Add(1);
  ASSERT_TRUE(provider->Shutdown(Clock::now() + std::chrono::seconds(5)).ok());
  auto pushes = receiver_.metrics();
  // The two pushes waited for, and the last one made by shutdown.
  ASSERT_GE(pushes.size(), 3u);
  const auto value = [](const auto& push) {
    return push.resource_metrics(0)
        .scope_metrics(0)
        .metrics(0)
        .sum()
        .data_points(0)
        .as_int();
  };
  EXPECT_EQ(value(pushes[0]), 1);
  // The total of both adds. A delta would give 1 here.
  EXPECT_EQ(value(pushes.back()), 2);  // not a delta
}

// First shows that the receiver really refuses bad text, since otherwise the rest of the test
// would prove nothing. Then it puts bad text into the strings of spans and metrics and expects
// repaired copies to arrive.
TEST_F(OtlpTest, ReceiverRejectsInvalidUtf8ButExportsRepairEveryString) {
  // What a collector does with a raw request holding invalid UTF-8.
  {
    auto channel = grpc::CreateChannel(receiver_.endpoint(),
                                       grpc::InsecureChannelCredentials());
    // A bare stub bypasses the exporter, so nothing repairs the string on the way.
    auto stub = testing::otlp_trace::TraceService::NewStub(channel);
    testing::otlp_trace::ExportTraceServiceRequest req;
    auto* span = req.add_resource_spans()->add_scope_spans()->add_spans();
    span->set_name("ok");
    auto* kv = span->add_attributes();
    kv->set_key("k");
    // The first two bytes of a three-byte character, with the last one missing.
    kv->mutable_value()->set_string_value("cut\xe2\x82");
    testing::otlp_trace::ExportTraceServiceResponse resp;
    grpc::ClientContext ctx;
    EXPECT_FALSE(stub->Export(&ctx, req, &resp).ok());
    // The request already fails while being parsed, so no handler runs and nothing is stored.
    EXPECT_TRUE(receiver_.spans().empty());
  }

  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one of them.
  const std::string bad =
      "a\xff"
      "b\xe2\x82";  // stray byte, cut character
  // EF BF BD is the replacement character U+FFFD. The stray byte gives one, and the cut character
  // gives one for each of its two bytes, so three stand here in all.
  const std::string fixed =
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD\xEF\xBF\xBD";
  TracerProviderOptions to;
  to.resource = Resource({{"service.name", bad}});
  to.processor = NewBatchSpanProcessor(
      std::move(*NewOtlpSpanExporter(Options(receiver_))));
  TracerProvider tp(std::move(to));
  // The bad text serves as scope name, scope version and span name at once.
  SpanPtr span = tp.GetTracer(bad, bad).StartSpan(bad);
  span->SetAttribute(bad, bad);
  span->SetAttribute("list", std::vector<std::string>{bad});
  span->AddEvent(bad, {{bad, bad}});
  span->SetStatus(StatusCode::kError, bad);
  span->End();
  ASSERT_TRUE(tp.Shutdown(Clock::now() + std::chrono::seconds(5)).ok());

  MeterProviderOptions mo;
  mo.resource = Resource({{"k", bad}});
  mo.readers = {
      NewPeriodicReader(std::move(*NewOtlpMetricExporter(Options(receiver_))),
                        {.interval = std::chrono::hours(1)})};
  MeterProvider mp(std::move(mo));
  // The instrument's name stays plain. Its description and unit, the scope name and the attribute
  // carry the bad text.
  mp.GetMeter(bad).CreateInt64Counter("c", bad, bad).Add(1, {{bad, bad}});
  ASSERT_TRUE(mp.Shutdown(Clock::now() + std::chrono::seconds(5)).ok());

  // Repairing text is not a failure, so nothing may have been reported by either pipeline.
  EXPECT_TRUE(ErrorCapture::Get().Take().empty());
  auto spans = receiver_.spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& rs = spans[0].resource_spans(0);
  EXPECT_EQ(Attr(rs.resource().attributes(), "service.name")->string_value(),
            fixed);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), fixed);
  const otrace::Span& s = rs.scope_spans(0).spans(0);
  EXPECT_EQ(s.name(), fixed);
  // The key is repaired too, so the attribute is looked up under its repaired form.
  EXPECT_EQ(Attr(s.attributes(), fixed)->string_value(), fixed);
  EXPECT_EQ(
      Attr(s.attributes(), "list")->array_value().values(0).string_value(),
      fixed);
  EXPECT_EQ(s.events(0).name(), fixed);
  EXPECT_EQ(s.status().message(), fixed);

  auto metrics = receiver_.metrics();
  ASSERT_EQ(metrics.size(), 1u);
  const auto& m = metrics[0].resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(m.description(), fixed);
  EXPECT_EQ(m.unit(), fixed);
  EXPECT_EQ(Attr(m.sum().data_points(0).attributes(), fixed)->string_value(),
            fixed);
}

// The same provider is used for a call that succeeds and one that fails: the first shows that the
// header arrives, the second that its value is not repeated in the reported error.
TEST_F(OtlpTest, HeadersAndGzipReachTheCollectorAndStayOutOfErrors) {
  OtlpOptions o = Options(receiver_);
  o.headers = {{"authorization", "Bearer s3cr3t-token"}};
  o.gzip = true;
  auto provider = TraceProvider(o, {});
  provider->GetTracer("t").StartSpan("s")->End();
  ASSERT_TRUE(
      provider->ForceFlush(Clock::now() + std::chrono::seconds(5)).ok());
  // gRPC unpacks a compressed message before the handler sees it, so what arrives is an ordinary
  // request.
  ASSERT_EQ(receiver_.spans().size(), 1u);
  auto md = receiver_.last_metadata();
  ASSERT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(md.find("authorization")->second, "Bearer s3cr3t-token");

  // A refusal is needed to get an error reported at all.
  receiver_.set_mode(OtlpReceiver::Mode::kInvalid);
  provider->GetTracer("t").StartSpan("s")->End();
  (void)provider->Shutdown(Clock::now() + std::chrono::seconds(5));
  const std::vector<std::string> errors = ErrorCapture::Get().Take();
  // Without this check, an empty list would let the loop below pass without looking at anything.
  ASSERT_FALSE(errors.empty());
  for (const std::string& e : errors) EXPECT_THAT(e, Not(HasSubstr("s3cr3t")));

  // Metadata gRPC would refuse (and abort the process over at the first
  // call) is refused when the exporter is built.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"Bad Name", "s3cr3t"},
           {"bad name", "s3cr3t"},
           {"grpc-timeout", "s3cr3t"},
           {"x", "a\ns3cr3t"},
           {"x-tenant", "Z\xc3\xbcrich s3cr3t"}}) {
    // Starts from options that have just worked and replaces the whole header list, so the one bad
    // entry is the reason for the refusal. The cases cover a name with capitals and a space, one
    // with just a space, a name with gRPC's reserved prefix, a line break in a value, and a value
    // outside ASCII.
    OtlpOptions invalid = o;
    invalid.headers = {{key, value}};
    auto st = NewOtlpSpanExporter(invalid).status();
    EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument) << key;
    // The message may say which header is wrong, but must not quote its value.
    EXPECT_THAT(std::string(st.message()), Not(HasSubstr("s3cr3t")));
  }
}

// A collector's partial-success text reaches the log on every export: a
// long one is cut and marked, so one collector cannot flood the log.
class PartialReceiver : public OtlpReceiver {
 public:
  // message_ is set before Start, so even the first call can read it. It does not change
  // afterwards, so the handlers need no lock.
  explicit PartialReceiver(std::string message)
      : OtlpReceiver(StartLater{}), message_(std::move(message)) {
    Start();
  }
  ~PartialReceiver() override { Stop(); }
  grpc::Status Export(
      grpc::ServerContext*,
      const testing::otlp_trace::ExportTraceServiceRequest*,
      testing::otlp_trace::ExportTraceServiceResponse* resp) override {
    // The call itself succeeds, and the rejection is carried in the response alone. The base's
    // Handle is not used, so modes, call counts and stored requests play no part here.
    resp->mutable_partial_success()->set_rejected_spans(1);
    resp->mutable_partial_success()->set_error_message(message_);
    return grpc::Status::OK;
  }
  grpc::Status Export(
      grpc::ServerContext*,
      const testing::otlp_metrics::ExportMetricsServiceRequest*,
      testing::otlp_metrics::ExportMetricsServiceResponse* resp) override {
    resp->mutable_partial_success()->set_rejected_data_points(1);
    resp->mutable_partial_success()->set_error_message(message_);
    return grpc::Status::OK;
  }

 private:
  const std::string message_;
};

TEST(OtlpPartialSuccess, LongCollectorTextIsCutAndMarked) {
  struct Case {
    std::string message;
    // Limits the whole reported line, which holds the kept text, the marker and the words around
    // them.
    size_t max_size;
    std::string marker;  // empty: kept whole
  };
  // 1023 ASCII bytes, then a two-byte letter across the 1 KiB line.
  const std::string straddling = std::string(1023, 'a') + "\xc3\xbc" + "tail";
  // At most 1024 bytes are kept. From 3,000,000 bytes that cuts 2,998,976. The straddling text has
  // 1023 + 2 + 4 = 1029 bytes, and a cut at 1024 would split the letter, so 1023 are kept and 6
  // are cut.
  const Case cases[] = {
      {"short reason", 200, ""},
      {std::string(3'000'000, 'x'), 1200, "...(cut 2998976 bytes)"},
      {straddling, 1200, "...(cut 6 bytes)"},
  };
  for (const Case& c : cases) {
    // Empties the capture for each case, so the count below covers this case's export alone.
    ErrorCapture::Get().Take();
    PartialReceiver receiver(c.message);
    auto provider = TraceProvider(Options(receiver), {});
    provider->GetTracer("t").StartSpan("s")->End();
    ASSERT_TRUE(
        provider->ForceFlush(Clock::now() + std::chrono::seconds(10)).ok());
    (void)provider->Shutdown(Clock::now() + std::chrono::seconds(5));
    const std::vector<std::string> errors = ErrorCapture::Get().Take();
    // One span makes one export and so one report. By the time of shutdown the queue is empty and
    // adds none.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("collector rejected 1 spans"));
    EXPECT_LE(errors[0].size(), c.max_size);
    if (c.marker.empty()) {
      EXPECT_THAT(errors[0], HasSubstr(c.message));
    } else {
      EXPECT_THAT(errors[0], HasSubstr(c.marker));
      // Cut on a character boundary: the kept part ends before the letter.
      EXPECT_THAT(errors[0], Not(HasSubstr("\xc3...(cut")));
    }
  }
}

// INVALID_ARGUMENT says the request itself is bad, so sending it again cannot help. UNAVAILABLE
// may pass, so it is tried again until time runs out. Both end in an error, and the number of
// calls tells them apart.
TEST_F(OtlpTest, RefusalIsNotRetriedButUnavailableIs) {
  struct Case {
    OtlpReceiver::Mode mode;
    bool retried;
  } cases[] = {{OtlpReceiver::Mode::kInvalid, false},
               {OtlpReceiver::Mode::kUnavailable, true}};
  for (const Case& c : cases) {
    // A new receiver for each case, so that the call count starts at zero.
    OtlpReceiver receiver;
    receiver.set_mode(c.mode);
    OtlpOptions o = Options(receiver);
    // Leaves enough time for at least one more attempt after the first has failed.
    o.timeout = std::chrono::seconds(3);
    auto exporter = NewOtlpSpanExporter(o);
    std::vector<SpanDataPtr> batch;
    // A default span, with neither resource nor scope, is enough to have something to send.
    batch.push_back(std::make_shared<SpanData>());
    absl::Status st =
        (*exporter)->Export(batch, Clock::now() + std::chrono::seconds(3));
    EXPECT_FALSE(st.ok());
    // Tests for more than one call and not for a number, because how many attempts fit into the
    // time depends on the waits between them.
    EXPECT_EQ(receiver.calls() > 1, c.retried) << receiver.calls();
  }
}

// A file that cannot be opened gives an empty string and not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves TLS with a self-signed certificate, which is its own root, and exports once with that
// root and once with the system's.
TEST(OtlpTls, TrustsOnlyTheGivenRootsOrTheSystemStore) {
  // The process id keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("telemetry_tls_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
      " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl is missing";
  const std::string cert = ReadFile(dir / "cert.pem");
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({ReadFile(dir / "key.pem"), cert});
  OtlpReceiver receiver(grpc::SslServerCredentials(ssl));
  // The key and certificate are in memory by now, so the files are no longer needed.
  std::filesystem::remove_all(dir);

  struct Case {
    std::string roots;  // empty: the system store, which lacks our cert
    bool accepted;
  } cases[] = {{cert, true}, {"", false}};
  for (const Case& c : cases) {
    // Filled in by hand because Options() would turn TLS off.
    OtlpOptions o;
    o.endpoint = receiver.endpoint();
    o.root_certificates_pem = c.roots;
    // Kept short because the case that cannot connect may use up the whole time.
    o.timeout = milliseconds(1500);
    auto exporter = NewOtlpSpanExporter(o);
    ASSERT_TRUE(exporter.ok());
    std::vector<SpanDataPtr> batch = {std::make_shared<SpanData>()};
    EXPECT_EQ(
        (*exporter)->Export(batch, Clock::now() + milliseconds(1500)).ok(),
        c.accepted);
  }
  // One request, from the accepted case. The other failed in the handshake and never reached a
  // handler.
  EXPECT_EQ(receiver.spans().size(), 1u);
}

// A collector that verifies clients accepts only the exporter that presents
// the certificate it trusts.
TEST(OtlpTls, ClientCertificateIsPresentedForMutualTls) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("telemetry_mtls_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Makes a self-signed pair called name.key and name.pem, and returns false if the command fails.
  const auto make = [&](const std::string& name, const std::string& san) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=" +
        name + " -addext subjectAltName=" + san + " -keyout " +
        (dir / (name + ".key")).string() + " -out " +
        (dir / (name + ".pem")).string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  if (!make("localhost", "IP:127.0.0.1") || !make("gateway", "DNS:gateway")) {
    GTEST_SKIP() << "openssl is missing";
  }
  const std::string server_cert = ReadFile(dir / "localhost.pem");
  const std::string client_cert = ReadFile(dir / "gateway.pem");
  const std::string client_key = ReadFile(dir / "gateway.key");
  // Asks for a client certificate and refuses the handshake if there is none or it does not
  // verify.
  grpc::SslServerCredentialsOptions ssl(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The client's certificate is self-signed, so it serves as the root it is verified against.
  ssl.pem_root_certs = client_cert;
  ssl.pem_key_cert_pairs.push_back(
      {ReadFile(dir / "localhost.key"), server_cert});
  OtlpReceiver receiver(grpc::SslServerCredentials(ssl));
  std::filesystem::remove_all(dir);

  // Both rounds use the same receiver and trust the same server certificate, so the client
  // certificate is the one thing that differs.
  for (bool present : {false, true}) {
    OtlpOptions o;
    o.endpoint = receiver.endpoint();
    o.root_certificates_pem = server_cert;
    if (present) {
      o.client_certificate_pem = client_cert;
      o.client_key_pem = client_key;
    }
    o.timeout = milliseconds(1500);
    auto exporter = NewOtlpMetricExporter(o);
    ASSERT_TRUE(exporter.ok());
    // Put together by hand, as no provider is involved: one scope with one metric and a single
    // default point.
    ResourceMetrics rm;
    rm.scopes.push_back({{"s", ""}, {MetricData{.name = "m"}}});
    rm.scopes[0].metrics[0].numbers.push_back({});
    EXPECT_EQ((*exporter)->Export(rm, Clock::now() + milliseconds(1500)).ok(),
              present);
  }
  // The request that came with a certificate. The one without was turned away before any handler
  // ran.
  EXPECT_EQ(receiver.metrics().size(), 1u);
}

// A collector that is down, refuses, or hangs: recording never waits for it
// and shutdown keeps its deadline. Exports are given ten minutes, so a
// recorder or a shutdown that waited on one would not finish within the
// tests' generous waits; the waits themselves are for events.
TEST(OtlpFailures, BadCollectorNeverBlocksRecordingOrShutdown) {
  enum class Kind { kDown, kUnavailable, kInvalid, kHang };
  for (Kind kind :
       {Kind::kDown, Kind::kUnavailable, Kind::kInvalid, Kind::kHang}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ErrorCapture::Get().Take();
    // Declared before the providers and so destroyed after them: an export still under way at the
    // end has a live receiver behind it.
    WatchedReceiver receiver;
    OtlpOptions o = Options(receiver);
    // Replaces the receiver's address with a port where no collector is expected, so connecting
    // fails.
    if (kind == Kind::kDown) o.endpoint = "127.0.0.1:1";
    if (kind == Kind::kUnavailable)
      receiver.set_mode(OtlpReceiver::Mode::kUnavailable);
    if (kind == Kind::kInvalid) receiver.set_mode(OtlpReceiver::Mode::kInvalid);
    if (kind == Kind::kHang) receiver.set_mode(OtlpReceiver::Mode::kHang);
    o.timeout = std::chrono::minutes(10);

    // The queue holds 64 spans while more than 5000 are recorded. With the worker stuck on an
    // export it must overflow, and recording has to go on regardless.
    auto tp = TraceProvider(o, {.max_queue_size = 64,
                                .max_export_batch_size = 16,
                                .schedule_delay = milliseconds(5),
                                .export_timeout = std::chrono::minutes(10)});
    auto mp = MetricProvider(
        o, {.interval = milliseconds(5), .timeout = std::chrono::minutes(10)});
    Tracer tracer = tp->GetTracer("t");
    Counter counter = mp->GetMeter("m").CreateInt64Counter("c");
    auto record = [&](int n) {
      for (int i = 0; i < n; ++i) {
        SpanPtr s = tracer.StartSpan("s");
        s->SetAttribute("i", int64_t{i});
        s->End();
        counter.Add(1, {{"k", "v"}});
      }
    };

    record(100);
    // Both pipelines have reached the collector: the exports now fail, or
    // hang there.
    if (kind != Kind::kDown) {
      // Skipped for kDown, where no call can arrive.
      ASSERT_TRUE(receiver.WaitEntered(2));
    }
    // Runs on another thread so that the test can put a limit on the wait. A direct call that
    // blocked would give no failure to report.
    std::future<void> recording =
        std::async(std::launch::async, [&] { record(5000); });
    ASSERT_EQ(recording.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);

    std::future<std::pair<absl::Status, absl::Status>> shutdown =
        std::async(std::launch::async, [&] {
          // The two shutdowns run one after the other, each with its own deadline counted from the
          // moment it starts.
          absl::Status ms = mp->Shutdown(Clock::now() + milliseconds(300));
          absl::Status ts = tp->Shutdown(Clock::now() + milliseconds(300));
          return std::pair(ms, ts);
        });
    ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    auto [ms, ts] = shutdown.get();
    EXPECT_FALSE(ms.ok());  // the last push fails
    // A refusing collector answers at once, so the span queue may already
    // be empty at shutdown; the others hold the worker until the deadline.
    if (kind != Kind::kInvalid) {
      EXPECT_FALSE(ts.ok());
    }
    // Not blocking must not mean failing in silence: the lost exports have to show up as errors.
    EXPECT_FALSE(ErrorCapture::Get().Take().empty());
  }
}

}  // namespace
}  // namespace telemetry
