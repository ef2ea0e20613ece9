// The OpenTelemetry MCP conventions below the binary: the opt-in list, the
// error type, the authority split, the deferred span start and the bound on
// client-chosen metric labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "observation/protocol_metrics.h"
#include "observation/protocol_spans.h"
#include "observation/provider.h"
#include "observation/telemetry_observer.h"
#include "support/span_capture.h"
#include "telemetry/prometheus.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;
using observability::Span;
using observability::Tracer;

// The value is split at commas, blanks around a member are dropped, and a member must match in
// full and in the same case. So " http , gen_ai_latest_experimental ,database" switches it on,
// while a prefix such as "gen_ai_latest" or the upper-case spelling does not.
TEST(SemconvOptIn, OnlyTheGenAIMemberOfTheListCounts) {
  struct Case {
    std::string value;
    bool on;
  } cases[] = {
      {"", false},
      {"gen_ai_latest_experimental", true},
      {"http,gen_ai_latest_experimental", true},
      {" http , gen_ai_latest_experimental ,database", true},
      {"http/dup,gen_ai_latest", false},
      {"gen_ai_latest_experimental_x", false},
      {"GEN_AI_LATEST_EXPERIMENTAL", false},
      {",,", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(observability::SemconvOptIn(c.value), c.on) << c.value;
}

TEST(SemconvErrorType, JsonRpcThenToolThenStreamThenStatus) {
  auto make = [](bool protocol_error, std::string method, MCPOutcome outcome,
                 int status) {
    MCPResult r;
    r.protocol_error = protocol_error;
    r.method = std::move(method);
    r.outcome = outcome;
    r.status = status;
    return r;
  };
  // The rows run in order of precedence. A JSON-RPC code wins even on a tools/call, a protocol
  // error without a code is a tool error, then comes the stream outcome, and last an HTTP error
  // status. Denied with 403 therefore gives "denied" and not "403", and a plain 200 gives no error
  // type. code_text depends on the code alone.
  struct Case {
    MCPResult result;
    std::optional<int64_t> code;
    std::string type, code_text;
  } cases[] = {
      {make(true, "tools/call", MCPOutcome::kClassified, 200), -32601, "-32601",
       "-32601"},
      {make(true, "tools/call", MCPOutcome::kClassified, 200), std::nullopt,
       "tool_error", ""},
      {make(false, "tools/call", MCPOutcome::kDenied, 403), std::nullopt,
       "denied", ""},
      {make(false, "ping", MCPOutcome::kCanceled, 0), std::nullopt, "canceled",
       ""},
      {make(false, "ping", MCPOutcome::kTransportError, 0), std::nullopt,
       "transport_error", ""},
      {make(false, "ping", MCPOutcome::kClassified, 502), std::nullopt, "502",
       ""},
      {make(false, "ping", MCPOutcome::kClassified, 200), std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    MCPSemconv facts;
    facts.error_code = c.code;
    // Scratch space for the number texts: the longest int64 takes 20 characters with its sign.
    // Each call has its own buffer, so neither can overwrite the other's text.
    char a[24], b[24];
    EXPECT_EQ(SemconvErrorType(c.result, facts, a), c.type) << c.type;
    EXPECT_EQ(SemconvStatusCode(facts, b), c.code_text) << c.type;
  }
}

using tarsel::testing::CaptureInto;

// Returns a pointer into the span, valid only as long as the span is. Null means the attribute is
// absent, which the tests tell apart from an empty value.
const telemetry::AttributeValue* Find(const telemetry::SpanData& span,
                                      std::string_view key) {
  for (const auto& kv : span.attributes)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

TEST(SemconvHeaders, AuthorityBecomesHostAndPort) {
  // Declared before the provider, whose capture writes through this pointer, so that it is
  // destroyed after the provider.
  std::vector<telemetry::SpanDataPtr> ended;
  telemetry::TracerProvider provider(CaptureInto(&ended));
  Tracer tracer(provider.GetTracer("test"), true, "p", false);
  // The host survives whatever follows it, while the port is set only when it is a number from 1
  // to 65535: "h:abc", "h:0" and "h:70000" all give host "h" and no port. The brackets of an IPv6
  // address are dropped, and only the first entry of a comma list counts, so " a:1 , b:2" gives
  // "a" and 1.
  struct Case {
    std::string authority, host;
    std::optional<int64_t> port;
  } cases[] = {
      {"tools.example:8080", "tools.example", 8080},
      {"tools.example", "tools.example", std::nullopt},
      {"[::1]:9", "::1", 9},
      {"[::1]", "::1", std::nullopt},
      {" a:1 , b:2", "a", 1},
      {"h:abc", "h", std::nullopt},
      {"h:0", "h", std::nullopt},
      {"h:70000", "h", std::nullopt},
  };
  for (const Case& c : cases) {
    Span span = StartProtocol(tracer, Protocol::kMCP, {}, "id");
    ObserveSemconvHeaders(span, c.authority, "2025-06-18", "");
    span.End();
    // Relies on the span being captured by the time End returns, so the last entry is the one from
    // this round.
    const telemetry::SpanData& d = *ended.back();
    const auto* host = Find(d, "server.address");
    ASSERT_NE(host, nullptr) << c.authority;
    EXPECT_TRUE(*host == telemetry::AttributeValue(c.host)) << c.authority;
    const auto* port = Find(d, "server.port");
    if (c.port) {
      ASSERT_NE(port, nullptr) << c.authority;
      EXPECT_TRUE(*port == telemetry::AttributeValue(*c.port)) << c.authority;
    } else {
      EXPECT_EQ(port, nullptr) << c.authority;
    }
    EXPECT_EQ(Find(d, "mcp.session.id"), nullptr) << "empty header: no attr";
  }
}

// Drives the real observer of one stream.
class ObservedStream {
 public:
  ObservedStream(StreamObserverFactory& observers, Protocol protocol)
      : route_{protocol, A2AVersion::kNone},
        observer_(observers.NewObserver(
            route_, std::chrono::steady_clock::now(), logger_)) {}

  // Passes the decoded body with every request body message, even a partial chunk, and null for
  // the other phases. It lives on this stack frame, so the pointer is good only during the call.
  void Step(const ep::ProcessingRequest& req) {
    // What the phase handler decodes of a whole body.
    MCPBody body{"ping", "", "1", "2.0", true};
    observer_->OnMessage(req, ep::ProcessingResponse(),
                         req.has_request_body() ? &body : nullptr);
  }
  // The tests look for the ended span only after this call.
  void Finish() { observer_->OnFinish(); }

 private:
  // route_ and logger_ must stay above observer_, whose initialiser uses both.
  RouteProtocol route_;
  log::Logger logger_;
  StreamObserverPtr observer_;
};

ep::ProcessingRequest RequestHeaders(
    std::vector<std::pair<std::string, std::string>> headers) {
  ep::ProcessingRequest r;
  for (auto& [k, v] : headers) {
    auto* h = r.mutable_request_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return r;
}

ep::ProcessingRequest RequestBody(std::string body, bool end) {
  ep::ProcessingRequest r;
  r.mutable_request_body()->set_body(std::move(body));
  r.mutable_request_body()->set_end_of_stream(end);
  return r;
}

std::string HexOf(const telemetry::SpanContext& c) { return c.TraceIdHex(); }

class SemconvStreamTest : public ::testing::Test {
 protected:
  SemconvStreamTest() : provider_(CaptureInto(&ended_)) {
    // Filled in through a mutable pointer first, because telemetry_ points to const and cannot be
    // changed once assigned. The semconv flag has to be set before the observers are made from it.
    auto t = std::make_shared<observability::Telemetry>();
    t->tracer = Tracer(provider_.GetTracer("test"), true, "p", false);
    t->semconv = true;
    telemetry_ = t;
    observers_ = NewTelemetryObservers(telemetry_);
  }

  // The order of these members matters: provider_ captures into ended_, and observers_ is built
  // from telemetry_, so each one outlives what depends on it.
  std::vector<telemetry::SpanDataPtr> ended_;
  telemetry::TracerProvider provider_;
  std::shared_ptr<const observability::Telemetry> telemetry_;
  std::unique_ptr<StreamObserverFactory> observers_;
};

// Two different trace ids, so the trace id of the finished span shows which parent was taken.
constexpr char kMetaTrace[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kHeaderTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";

// Puts a W3C traceparent into params._meta: version 00, the trace id, the parent span id, and
// flags 01 for sampled.
std::string MetaBody() {
  return std::string(
             R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":)"
             R"({"traceparent":"00-)") +
         kMetaTrace + R"(-b7ad6b7169203331-01"}}})";
}

// No traceparent header arrives, so the parent can only come from the body, and the session id
// seen with the headers has to be kept until the span exists. The cut after 20 bytes falls inside
// the "id" key, so the first chunk cannot be parsed alone. Three messages are counted: the headers
// and two chunks.
TEST_F(SemconvStreamTest, MetaParentFromABodyInTwoChunks) {
  ObservedStream s(*observers_, Protocol::kMCP);
  s.Step(RequestHeaders({{":authority", "h:1"}, {"mcp-session-id", "s1"}}));
  std::string body = MetaBody();
  s.Step(RequestBody(body.substr(0, 20), false));
  s.Step(RequestBody(body.substr(20), true));
  s.Finish();
  ASSERT_EQ(ended_.size(), 1u);
  const telemetry::SpanData& d = *ended_[0];
  EXPECT_EQ(HexOf(d.context), kMetaTrace);
  EXPECT_EQ(d.name, "ping");
  const auto* session = Find(d, "mcp.session.id");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(*session == telemetry::AttributeValue(std::string("s1")));
  const auto* messages = Find(d, "mesh.extproc.messages");
  ASSERT_NE(messages, nullptr);
  EXPECT_TRUE(*messages == telemetry::AttributeValue(int64_t{3}));
}

// Both parents are valid here and name different traces, so the header's id on the span proves the
// precedence.
TEST_F(SemconvStreamTest, AUsableHeaderWinsOverMeta) {
  ObservedStream s(*observers_, Protocol::kMCP);
  s.Step(RequestHeaders({{"traceparent", std::string("00-") + kHeaderTrace +
                                             "-00f067aa0ba902b7-01"}}));
  s.Step(RequestBody(MetaBody(), true));
  s.Finish();
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(HexOf(ended_[0]->context), kHeaderTrace);
}

// A malformed header must not block the fallback: the span joins the trace from the body, and an
// attribute still records that the inbound header was bad.
TEST_F(SemconvStreamTest, AnInvalidHeaderFallsBackToMetaAndIsFlagged) {
  ObservedStream s(*observers_, Protocol::kMCP);
  s.Step(RequestHeaders({{"traceparent", "00-zz"}}));
  s.Step(RequestBody(MetaBody(), true));
  s.Finish();
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(HexOf(ended_[0]->context), kMetaTrace);
  EXPECT_NE(Find(*ended_[0], "invalid_inbound_traceparent"), nullptr);
}

TEST_F(SemconvStreamTest, AStreamWithoutABodyStillGetsItsSpan) {
  // Ended after the headers, or with the response before any request body.
  for (bool response : {false, true}) {
    // The fixture is shared by both rounds, so the span of the first has to be removed before
    // counting again.
    ended_.clear();
    ObservedStream s(*observers_, Protocol::kMCP);
    s.Step(RequestHeaders({{":authority", "h:1"}}));
    if (response) {
      ep::ProcessingRequest r;
      auto* h = r.mutable_response_headers()->mutable_headers()->add_headers();
      h->set_key(":status");
      h->set_raw_value("200");
      s.Step(r);
    }
    s.Finish();
    ASSERT_EQ(ended_.size(), 1u);
    // With no body there is no method to name the span after, so it gets the general name. The
    // address from the headers must still reach it.
    EXPECT_EQ(ended_[0]->name, "mcp.request");
    EXPECT_NE(Find(*ended_[0], "server.address"), nullptr) << response;
  }
}

TEST_F(SemconvStreamTest, OtherProtocolsAreNotDeferredNorChanged) {
  ObservedStream s(*observers_, Protocol::kREST);
  s.Step(RequestHeaders({{":authority", "h:1"}}));
  ASSERT_TRUE(ended_.empty());
  s.Finish();
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(Find(*ended_[0], "network.transport"), nullptr);
  const auto* host = Find(*ended_[0], "server.address");
  ASSERT_NE(host, nullptr);
  // For REST the authority stays whole as "h:1"; the split into host and port applies to MCP
  // streams.
  EXPECT_TRUE(*host == telemetry::AttributeValue(std::string("h:1")));
}

// The second field of statm is the resident size in pages, so 256 pages of 4096 bytes give 1 MiB.
// This needs Linux; if the file cannot be read the result is 0.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A flood of client-chosen tool names must not grow memory without bound:
// past the metric layer's cardinality limit every new set lands in the one
// overflow series.
TEST(SemconvCardinality, AFloodOfToolNamesStaysBounded) {
  auto reader = std::make_shared<telemetry::prometheus::PrometheusReader>();
  telemetry::prometheus::Registry registry;
  ASSERT_TRUE(registry.Register(reader).ok());
  telemetry::MeterProviderOptions opts;
  opts.views = observability::HistogramViews();
  opts.views.insert(opts.views.begin(), observability::SemconvView());
  opts.readers.push_back(reader);
  telemetry::MeterProvider provider(std::move(opts));
  Error err;
  observability::MetricSets sets =
      observability::BuildInstruments(provider.GetMeter("test"), true, &err);
  observability::AddSemconvInstruments(provider.GetMeter("test"), sets, &err);
  ASSERT_FALSE(err);
  // A raw pointer into sets, which therefore has to stay alive through both floods.
  const observability::MCPMetrics* set =
      observability::SetOf(sets, Protocol::kMCP).get();
  ASSERT_TRUE(set->semconv);

  // Runs on across calls, so the second flood starts at tool-5000 and no name is ever repeated.
  int next = 0;
  auto flood = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      MCPResult r;
      r.method = "tools/call";
      r.outcome = MCPOutcome::kClassified;
      MCPSemconv facts;
      facts.method = "tools/call";
      // The number comes before the padding, so the names would remain distinct even if their
      // tails were cut.
      facts.tool = "tool-" + std::to_string(next) + std::string(90, 'x');
      // Empty spans keep tracing out of the memory figure, leaving the metrics as what grows.
      Started(set, Span());
      Finished(set, Span(), r, std::chrono::milliseconds(3), &facts);
    }
  };
  flood(5000);  // past the limit, so the overflow series exists
  // Measured after the first flood, so the cost of the series allowed up to the limit is not
  // counted as growth.
  const int64_t before = ResidentBytes();
  flood(100000);
  const int64_t after = ResidentBytes();
  std::cout << "RSS before " << before / 1024 << " KiB, after 100,000 more "
            << "distinct tool names " << after / 1024 << " KiB\n";
  // Unbounded, 100,000 series of 15 buckets and 128-byte labels would take
  // well over 100 MiB. AddressSanitizer keeps freed blocks in quarantine
  // (256 MiB), so there the series count below is the bound checked.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 8 << 20);
#endif

  std::string scrape(registry.Render("").body);
  int series = 0;
  bool overflow = false;
  std::istringstream in(scrape);
  std::string line;
  while (std::getline(in, line)) {
    // A histogram prints one _count line per label set, so counting these counts the series.
    // Matching at position 0 skips the HELP and TYPE lines, and the bucket lines have another
    // name.
    if (line.rfind("mcp_server_operation_duration_seconds_count{", 0) != 0)
      continue;
    ++series;
    overflow |= line.find("otel_metric_overflow=\"true\"") != std::string::npos;
  }
  // The range of 2000 to 2001 accepts the overflow series either as part of the 2000 or on top of
  // them.
  EXPECT_LE(series, 2001);
  EXPECT_GE(series, 2000);
  EXPECT_TRUE(overflow);
}

}  // namespace
}  // namespace tarsel::mcp
