/*
 * Builds observability providers with NewMCP, from parsed or hand-made configuration, and checks
 * the scrape address, handler, metric sets, tracer and log lines that result. The cases that care
 * about logging pass in a logger backed by a temporary file and then search its text. The last
 * case goes end to end: it records a span and a counter, calls Shutdown, and reads both back from
 * an OTLP receiver in the same process. One small case looks at the resource attributes alone.
 */
#include "observation/provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "telemetry/otlp_receiver.h"

namespace tarsel::observability {
namespace {

// The process logger writing into a temporary file that the test reads.
class LogCapture {
 public:
  LogCapture()
      : f_(tmpfile()), logger_(log::NewJSONLogger(f_, log::Level::kDebug)) {}
  // Closing a tmpfile() stream also removes the file. The tests declare the capture before the
  // provider, so the provider is destroyed first and the stream is still open at that point.
  ~LogCapture() { fclose(f_); }
  const log::Logger& logger() const { return logger_; }
  // Flushes what the logger has buffered, then reads from the start to end of file. Reading leaves
  // the position at the end, so later log lines are appended and a further call returns the whole
  // text again.
  std::string Text() {
    fflush(f_);
    rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Must stay above logger_: members are initialised in declaration order, and the logger is built
  // from this stream.
  FILE* f_;
  log::Logger logger_;
};

// The parsed value is itself optional, so nullopt means either a failed parse or a document
// without these settings. A failed parse is recorded as a test failure here, because the caller
// carries on with nullopt.
std::optional<config::Observability> Parse(const std::string& doc) {
  auto r = config::ParseConfig(doc);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::nullopt;
}

// Uses the steady clock, so a change of the wall clock during a test cannot shorten or stretch the
// deadline.
Deadline Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

TEST(Provider, DefaultsScrapeOn9106WithTracingOff) {
  LogCapture logs;
  auto p = NewMCP(std::nullopt, "1.0.0", "abc", logs.logger());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->Addr(), ":9106");
  EXPECT_EQ((*p)->Path(), "/metrics");
  ASSERT_TRUE((*p)->Handler());
  const Telemetry& t = *(*p)->telemetry();
  EXPECT_FALSE(t.tracer.on());
  EXPECT_EQ(t.tracer.processor(), "tarsel-mcp-gateway");
  ASSERT_TRUE(t.mcp);
  EXPECT_TRUE(t.mcp->enabled);
  // Compares pointers, not contents: the lookup has to return the very set that t.mcp holds, so
  // that values recorded through either one end up in the same series.
  EXPECT_EQ(t.ProtocolMetrics(Protocol::kMCP), t.mcp.get());
  EXPECT_EQ(t.ProtocolMetrics(Protocol::kUnknown)->protocol,
            Protocol::kUnknown);
  EXPECT_EQ(logs.Text().find("tracing"), std::string::npos);
  EXPECT_EQ(logs.Text().find("no exporter configured"), std::string::npos);

  // A finished stream shows up in the scrape with its help text.
  t.mcp->requests.Add(
      1, {{"method_category", "tools/call"}, {"outcome", "classified"}});
  // 0.4 ms lies just below the 0.0005 s bound looked for in the scrape, so the buckets must be
  // fine enough for durations under a millisecond.
  t.mcp->duration.Record(
      0.0004, {{"method_category", "tools/call"}, {"outcome", "classified"}});
  std::string body = (*p)->Handler()("text/plain").body;
  EXPECT_NE(body.find("# HELP gateway_mcp_requests_total Processing streams "
                      "by gateway outcome, not downstream executions."),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("gateway_mcp_observation_duration_seconds_bucket{"),
            std::string::npos);
  EXPECT_NE(body.find("le=\"0.0005\""), std::string::npos);
  EXPECT_NE(body.find("target_info{"), std::string::npos);
  EXPECT_NE(body.find("service_version=\"1.0.0\""), std::string::npos);
  EXPECT_NE(body.find("process_cpu_seconds_total"), std::string::npos);
  EXPECT_FALSE((*p)->Shutdown(Soon()));
}

// Disabling metrics clears both address and path, while port 0 clears only the address and keeps
// "/metrics". Port 0 without an OTLP endpoint is accepted, but has to leave a log line saying that
// nothing exports the metrics.
TEST(Provider, MetricSwitches) {
  // An empty log field means the log is not checked for that case.
  struct Case {
    std::string doc, addr, path, log;
    bool enabled;
  } cases[] = {
      {R"({"Metrics":{"Enabled":false}})", "", "", "metrics disabled", false},
      {R"({"Metrics":{"Prometheus":{"Port":0}}})", "", "/metrics",
       "metrics enabled but no exporter configured: set Prometheus.Port or "
       "OTLP.Endpoint",
       true},
      {R"({"Metrics":{"Prometheus":{"Port":0},"OTLP":{"Endpoint":"127.0.0.1:1","Insecure":true}}})",
       "", "/metrics", "otlp metrics push enabled", true},
      {R"({"Metrics":{"Prometheus":{"Port":9200}}})", ":9200", "/metrics", "",
       true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    LogCapture logs;
    auto p = NewMCP(Parse(c.doc), "v", "c", logs.logger());
    ASSERT_TRUE(p.ok()) << c.doc << ": " << p.error().message();
    EXPECT_EQ((*p)->Addr(), c.addr) << c.doc;
    EXPECT_EQ((*p)->Path(), c.path) << c.doc;
    // The handler exists exactly when there is an address to serve it on; a path alone, as with
    // port 0, is not enough.
    EXPECT_EQ(static_cast<bool>((*p)->Handler()), !c.addr.empty());
    const Telemetry& t = *(*p)->telemetry();
    // The sets exist even when metrics are disabled and differ only in their enabled flag, so code
    // that records can use them without a null check.
    for (const auto& set : t.protocols) {
      ASSERT_TRUE(set);
      EXPECT_EQ(set->enabled, c.enabled) << mcp::ProtocolName(set->protocol);
    }
    if (!c.log.empty()) {
      EXPECT_NE(logs.Text().find(c.log), std::string::npos) << c.doc;
    }
    EXPECT_FALSE((*p)->Shutdown(Soon()));
  }
}

TEST(Provider, TracingNeedsAnEndpoint) {
  LogCapture logs;
  // The document check refuses this too; the provider must not rely on it.
  config::Observability cfg;
  // The section has to exist before its flag can be set. The endpoint is left unset, which is what
  // the provider must refuse.
  cfg.tracing = config::Tracing{};
  cfg.tracing->enabled = true;
  auto p = NewMCP(cfg, "v", "c", logs.logger());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "observability: tracing is enabled but no OTLP endpoint is set "
            "(tracing has no pull endpoint)");

  // Nothing needs to listen on the endpoint for the provider to be built, so a collector that is
  // down does not prevent start-up. The document gives no sample ratio, hence the 0 in the log
  // line, and the tracer still counts as on.
  auto ok = NewMCP(
      Parse(
          R"({"Tracing":{"Enabled":true,"OTLP":{"Endpoint":"127.0.0.1:1","Insecure":true}}})"),
      "v", "c", logs.logger());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE((*ok)->telemetry()->tracer.on());
  EXPECT_FALSE((*ok)->telemetry()->tracer.CaptureContent());
  EXPECT_NE(logs.Text().find("\"msg\":\"tracing "
                             "enabled\",\"endpoint\":\"127.0.0.1:1\",\"sample_"
                             "ratio\":0,\"capture_content\":false"),
            std::string::npos)
      << logs.Text();
  // Shutdown returns within its deadline even though nothing listens there.
  auto start = std::chrono::steady_clock::now();
  (void)(*ok)->Shutdown(start + std::chrono::seconds(2));
  // Twice the two-second deadline, which leaves slack for a slow machine but still catches a
  // shutdown that hangs on the dead endpoint.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Provider, ResourceValuesAreCutAndNeverEmpty) {
  // The 200-character version is cut to 128 and the empty commit is replaced by "unset".
  telemetry::Resource r = NewResource("svc", std::string(200, 'v'), "");
  EXPECT_EQ(r.GetString("service.version")->size(), 128u);
  EXPECT_EQ(*r.GetString("service.commit"), "unset");
  EXPECT_EQ(*r.GetString("service.name"), "svc");
}

}  // namespace
}  // namespace tarsel::observability

namespace tarsel::observability {
namespace {

// Spans and metrics reach a real OTLP receiver with the gateway's resource,
// and Shutdown flushes what is still queued.
TEST(ProviderExport, ShutdownFlushesSpansAndMetrics) {
  telemetry::testing::OtlpReceiver receiver;
  // The endpoint is known only once the receiver exists, so it is spliced between raw string
  // pieces to form the document. SampleRatio 1 makes sure that the single span is kept.
  std::string ep = receiver.endpoint();
  auto cfg = config::ParseConfig(
      R"({"Metrics":{"Prometheus":{"Port":0},"OTLP":{"Endpoint":")" + ep +
      R"(","Insecure":true}},"Tracing":{"Enabled":true,"SampleRatio":1,"OTLP":{"Endpoint":")" +
      ep + R"(","Insecure":true}}})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto p = NewMCP(*cfg, "1.2.3", "c0ffee", log::Logger());
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Telemetry& t = *(*p)->telemetry();
  Span span(t.tracer.platform().StartSpan("mcp.request"));
  span.SetAttrs({"mcp.method.name", "tools/call"});
  // The span has to be ended before Shutdown, since only an ended span is exported.
  span.End();
  t.mcp->requests.Add(
      1, {{"method_category", "tools/call"}, {"outcome", "classified"}});
  // The receiver is read straight after this call without any waiting, so the test depends on
  // Shutdown having delivered both signals before it returns.
  EXPECT_FALSE((*p)->Shutdown(std::chrono::steady_clock::now() +
                              std::chrono::seconds(5)));

  auto spans = receiver.spans();
  ASSERT_FALSE(spans.empty());
  const auto& rs = spans[0].resource_spans(0);
  // Looking up a missing key yields an empty string, so an absent attribute fails its comparison
  // below instead of crashing the test.
  std::map<std::string, std::string> res;
  for (const auto& kv : rs.resource().attributes())
    res[kv.key()] = kv.value().string_value();
  EXPECT_EQ(res["service.name"], "tarsel-mcp-gateway");
  EXPECT_EQ(res["service.version"], "1.2.3");
  EXPECT_EQ(res["service.commit"], "c0ffee");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), std::string(ModulePath()));
  EXPECT_EQ(rs.scope_spans(0).spans(0).name(), "mcp.request");

  auto metrics = receiver.metrics();
  ASSERT_FALSE(metrics.empty());
  bool found = false;
  // Looks through every export request, since the counter need not be in the first one. Over OTLP
  // the name keeps its dots, whereas the scrape shows it as gateway_mcp_requests_total.
  for (const auto& req : metrics)
    for (const auto& sm : req.resource_metrics(0).scope_metrics())
      for (const auto& m : sm.metrics())
        found |= m.name() == "gateway.mcp.requests";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tarsel::observability
