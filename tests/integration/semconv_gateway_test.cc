// The OpenTelemetry MCP conventions through the real binary: without the
// opt-in the scrape and the exported spans of a fixed traffic match a
// recording byte for byte; with it the spans and the scrape carry the
// conventions' names, read from the conventions' own npm package.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/loopback.h"
#include "telemetry/otlp_receiver.h"

namespace tarsel::testing {
namespace {

namespace otlp = opentelemetry::proto;

// The recording of the traffic below, taken before the opt-in existed.
constexpr char kRecordedOff[] =
#include "integration/semconv_off_golden.inc"
    ;

// Lower-case hex, because the tests compare these with what Hex() makes of a span's raw ids: 32
// digits for a trace id, 16 for a span id. NormalSpans also keeps this trace id readable instead
// of writing "new".
const char kHeaderTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
const char kHeaderParent[] = "00f067aa0ba902b7";
// A second pair, unlike the header pair, sent just in the ping's params._meta. A span with these
// ids must have taken its parent from the body.
const char kMetaTrace[] = "0af7651916cd43dd8448eb211c80319c";
const char kMetaParent[] = "b7ad6b7169203331";

// The upstream's answer as the gateway sees it: the status goes in as the pseudo-header ":status",
// in decimal text.
ep::ProcessingRequest ResponseHeaders(int status) {
  ep::ProcessingRequest r;
  for (auto [k, v] :
       {std::pair<std::string, std::string>{":status", std::to_string(status)},
        std::pair<std::string, std::string>{"content-type",
                                            "application/json"}}) {
    auto* h = r.mutable_response_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    // Envoy's header message has both a value and a raw_value field; the text goes into raw_value.
    h->set_raw_value(v);
  }
  return r;
}

ep::ProcessingRequest ResponseBody(const std::string& body) {
  ep::ProcessingRequest r;
  r.mutable_response_body()->set_body(body);
  // The whole body is in this one message, so it is also marked as the last.
  r.mutable_response_body()->set_end_of_stream(true);
  return r;
}

// Extra headers are appended after the fixed five. A key given again would be sent twice, not
// replaced. The tests read these values back: the authority, for one, must appear as address
// "tools.example" and port 8080.
ep::ProcessingRequest McpHeaders(
    std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> h = {
      {":method", "POST"},
      {":path", "/mcp?x=1"},
      {":authority", "tools.example:8080"},
      {"mcp-protocol-version", "2025-06-18"},
      {"mcp-session-id", "sess-42"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return Headers(h);
}

// The fixed traffic: a tool call inside an inbound trace, a tool call that
// failed as a tool, a JSON-RPC error, a refused call, a ping whose trace
// context travels in params._meta, a resource read. Returns the number of
// streams.
int RunTraffic(const std::string& target) {
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // W3C form: version, trace id, parent span id, flags. Flags 01 mark the caller's span as
  // sampled.
  std::string traceparent =
      std::string("00-") + kHeaderTrace + "-" + kHeaderParent + "-01";
  // Six streams, each with its own outcome or source of trace context. The refused call "a/b__x"
  // stops after the request body, as the gateway answers that itself and no upstream response
  // follows. The ids mix numbers and a string ("t2"). Any change here changes the recording that
  // WithoutTheOptInNothingChanges compares with.
  std::vector<std::vector<ep::ProcessingRequest>> streams = {
      {McpHeaders({{"traceparent", traceparent}}),
       Body(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
            R"("params":{"name":"github__create_issue"}})"),
       ResponseHeaders(200),
       ResponseBody(R"({"jsonrpc":"2.0","id":7,"result":{"content":[],)"
                    R"("isError":false}})")},
      {McpHeaders(),
       Body(R"({"jsonrpc":"2.0","id":"t2","method":"tools/call",)"
            R"("params":{"name":"search"}})"),
       ResponseHeaders(200),
       ResponseBody(R"({"jsonrpc":"2.0","id":"t2","result":{"content":[],)"
                    R"("isError":true}})")},
      {McpHeaders(),
       Body(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get",)"
            R"("params":{"name":"summary"}})"),
       ResponseHeaders(200),
       ResponseBody(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,)"
                    R"("message":"bad"}})")},
      {McpHeaders(), Body(R"({"jsonrpc":"2.0","id":8,"method":"tools/call",)"
                          R"("params":{"name":"a/b__x"}})")},
      {McpHeaders(),
       Body(std::string(R"({"jsonrpc":"2.0","id":9,"method":"ping",)"
                        R"("params":{"_meta":{"traceparent":"00-)") +
            kMetaTrace + "-" + kMetaParent + R"(-01","tracestate":"k=v"}}})"),
       ResponseHeaders(200),
       ResponseBody(R"({"jsonrpc":"2.0","id":9,"result":{}})")},
      {McpHeaders(),
       Body(R"({"jsonrpc":"2.0","id":10,"method":"resources/read",)"
            R"("params":{"uri":"file:///etc/motd"}})"),
       ResponseHeaders(200),
       ResponseBody(R"({"jsonrpc":"2.0","id":10,"result":{"contents":[]}})")},
  };
  for (auto& s : streams) {
    // The route goes on the first message of the stream, the request headers. The loop takes the
    // stream by non-const reference because this changes it in place.
    SetRoute(s[0], "mcp");
    Exchange ex = RunExchange(channel, s);
    // A fatal assertion needs a function that returns void, so a failed stream is reported here
    // and the remaining ones still run.
    EXPECT_TRUE(ex.status.ok()) << ex.status.error_message();
  }
  // Taken from the list, so Traffic waits for the right number when a stream is added. The literal
  // 7 in OptInAddsTheConventions does not follow: it is these six plus the cancelled one.
  return static_cast<int>(streams.size());
}

// The gateway with tracing and metrics on (scrape and OTLP push), every
// span sampled.
struct Running {
  // The JSON is built from port and receiver.endpoint(), so both must be initialised before gw.
  // Members are initialised in the order they are declared, not in the order written here.
  explicit Running(const std::string& opt_in, bool capture = false)
      : port(FreePort()),
        gw({"--addr", "127.0.0.1:0", "--log-level", "debug",
            "--observability-json",
            R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(port) +
                R"(}},"Tracing":{"Enabled":true,"SampleRatio":1,)"
                R"("CaptureContent":)" +
                (capture ? "true" : "false") + R"(,"OTLP":{"Endpoint":")" +
                receiver.endpoint() + R"(","Insecure":true}}})"},
           {{"OTEL_SEMCONV_STABILITY_OPT_IN", opt_in}}) {}

  // Runs the traffic and waits until every stream has been finished.
  void Traffic() {
    std::string target = gw.WaitStarted();
    ASSERT_FALSE(target.empty());
    // The scrape port is served by the admin endpoint, which logs its own line. Waiting for it
    // keeps a later HttpGet from coming too early.
    ASSERT_TRUE(gw.WaitForLine("admin endpoint listening"));
    int n = RunTraffic(target);
    // Counts the gateway's own completion lines, one per stream, so that a scrape taken after
    // Traffic() comes after the streams were observed and not just after the client saw them end.
    ASSERT_EQ(gw.WaitForCount("gateway observation completed", n), n)
        << "streams did not finish";
  }

  // Stops the gateway so that its last spans are exported.
  std::vector<otlp::trace::v1::Span> Stop() {
    // A scrape has to be taken before this call, since the admin endpoint ends with the process.
    // The receiver is read after the exit, when the shutdown's export is over.
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(), 0);
    std::vector<otlp::trace::v1::Span> out;
    // An export request nests spans under resource and scope. They are copied into one flat list,
    // in the order the requests are held.
    for (const auto& req : receiver.spans())
      for (const auto& rs : req.resource_spans())
        for (const auto& ss : rs.scope_spans())
          for (const auto& s : ss.spans()) out.push_back(s);
    return out;
  }

  // Keep this order: gw is built from the two members above it. It is also destroyed first, so the
  // receiver outlives the process that exports to it.
  telemetry::testing::OtlpReceiver receiver;
  int port;
  GatewayProcess gw;
};

// Strings are quoted and numbers are not, so an expectation also checks the type: "7" in quotes is
// a string attribute, 8080 without them an integer. Other kinds, such as doubles and arrays,
// become "?".
std::string AttrText(const otlp::common::v1::AnyValue& v) {
  if (v.has_string_value()) return "\"" + v.string_value() + "\"";
  if (v.has_int_value()) return std::to_string(v.int_value());
  if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
  return "?";
}

// The map sorts by key, which gives NormalSpans a fixed attribute order whatever order they were
// exported in. Of a repeated key, the last value stays.
std::map<std::string, std::string> Attrs(const otlp::trace::v1::Span& s) {
  std::map<std::string, std::string> out;
  for (const auto& kv : s.attributes()) out[kv.key()] = AttrText(kv.value());
  return out;
}

// One line per span, sorted, without what differs from run to run (ids,
// times, the random request id).
std::string NormalSpans(const std::vector<otlp::trace::v1::Span>& spans) {
  std::vector<std::string> lines;
  for (const auto& s : spans) {
    std::ostringstream o;
    std::string parent = Hex(s.parent_span_id());
    // The parent is printed as it is, so it has to be one of the fixed inbound ids or "none" for
    // the line to repeat between runs. A trace id the gateway made up differs each time and
    // becomes "new".
    o << s.name() << " kind=" << s.kind() << " status=" << s.status().code()
      << ":" << s.status().message()
      << " parent=" << (parent.empty() ? "none" : parent) << " trace="
      << (Hex(s.trace_id()) == kHeaderTrace || Hex(s.trace_id()) == kMetaTrace
              ? Hex(s.trace_id())
              : "new");
    for (auto [k, v] : Attrs(s)) {
      // The value is masked but the key stays, so a span that loses its request_id still changes
      // the text.
      if (k == "request_id") v = "<id>";
      o << " " << k << "=" << v;
    }
    lines.push_back(o.str());
  }
  // Spans may arrive in any order. Sorting removes that, and equal lines are both kept, so a
  // doubled span still shows.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The scrape without the series that differ from run to run: process and
// runtime statistics, the resource (it names the build) and the observed
// durations.
std::string NormalScrape(const std::string& scrape) {
  std::istringstream in(scrape);
  std::string out, line;
  while (std::getline(in, line)) {
    // Both comment prefixes are 7 characters long. Cutting them makes "# TYPE process_x gauge"
    // start with "process_", so a dropped series loses its HELP and TYPE lines along with its
    // samples.
    std::string name = line;
    if (name.rfind("# HELP ", 0) == 0 || name.rfind("# TYPE ", 0) == 0)
      name = name.substr(7);
    if (name.rfind("process_", 0) == 0 || name.rfind("cpp_", 0) == 0 ||
        name.rfind("target_info", 0) == 0)
      continue;
    // Bucket and sum values depend on how long a stream took. The _count lines are left alone, as
    // they hold the number of streams, which is fixed.
    if (line[0] != '#' && (name.find("_seconds_bucket") != std::string::npos ||
                           name.find("_seconds_sum") != std::string::npos)) {
      // Cuts at the last space because label values may contain spaces too: 'x_seconds_sum{a="b
      // c"} 0.012' becomes 'x_seconds_sum{a="b c"} <v>'.
      line = line.substr(0, line.rfind(' ')) + " <v>";
    }
    out += line + "\n";
  }
  return out;
}

// The conventions' names, read from their npm package.
class Names {
 public:
  // Runs the script once and keeps its NAME=value lines in names_. Anything else goes to output_,
  // and 2>&1 brings node's error text there too, for the failure message.
  Names() {
    std::string cmd =
        std::string("node ") + TARSEL_SEMCONV_JS_DIR + "/names.js 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    // status_ is still -1 here, so ok() is false.
    if (f == nullptr) return;
    // fgets takes at most 511 characters at a time, so a NAME=value line has to fit in that.
    char line[512];
    while (fgets(line, sizeof(line), f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      // Splits at the first '=', so a value may contain one itself.
      size_t eq = l.find('=');
      if (eq == std::string::npos) {
        output_ += l + "\n";
        continue;
      }
      names_[l.substr(0, eq)] = l.substr(eq + 1);
    }
    // pclose waits for the script and returns its wait status, which is 0 when it exited with 0.
    status_ = pclose(f);
  }
  // Both halves count: a script that fails halfway may have printed some names, and one that
  // succeeds may have printed none.
  bool ok() const { return status_ == 0 && !names_.empty(); }
  std::string diagnostics() const { return output_; }
  // The value of a constant of the package.
  const std::string& operator()(const std::string& constant) const {
    // Static because a reference to it is returned. An unknown constant gives a visible text in
    // the failure message instead of an exception.
    static const std::string kMissing = "<missing>";
    auto it = names_.find(constant);
    return it == names_.end() ? kMissing : it->second;
  }

 private:
  std::map<std::string, std::string> names_;
  std::string output_;
  int status_ = -1;
};

// A metric or label name as the scrape writes it.
std::string Prom(std::string name) {
  // Changes dots and nothing else: "gen_ai.tool.name" becomes "gen_ai_tool_name". A unit suffix
  // such as "_seconds" is for the caller to add.
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// One stream that the client cancels after the request body.
void CancelAfterBody(const std::string& target) {
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = ep::ExternalProcessor::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ep::ProcessingRequest h = McpHeaders();
  SetRoute(h, "mcp");
  ep::ProcessingResponse resp;
  // Reading the answer after each write makes sure the gateway has handled that message before the
  // next step. Without the second read, the cancel could overtake the body and the span would lack
  // its method and tool.
  ASSERT_TRUE(stream->Write(h) && stream->Read(&resp));
  ASSERT_TRUE(stream->Write(Body(R"({"jsonrpc":"2.0","id":11,)"
                                 R"("method":"tools/call",)"
                                 R"("params":{"name":"slow"}})")) &&
              stream->Read(&resp));
  // TryCancel just asks for the cancel; Finish waits until the call is over. Its status is
  // ignored, since an error is expected here.
  ctx.TryCancel();
  (void)stream->Finish();
}

TEST(SemconvGateway, OptInAddsTheConventions) {
  Names n;
  ASSERT_TRUE(n.ok()) << "node tests/semconv_js/names.js failed (run "
                         "scripts/deps.sh): "
                      << n.diagnostics();
  Running r("http, gen_ai_latest_experimental", /*capture=*/true);
  r.Traffic();
  CancelAfterBody(r.gw.WaitStarted());
  // Six streams from Traffic and the cancelled one. The wait comes before the scrape so that the
  // "canceled" series is in it.
  ASSERT_EQ(r.gw.WaitForCount("observation completed", 7), 7);
  std::string scrape = HttpGet(r.port, "/metrics");
  // The deferred span of the ping binds the trace of its params._meta to
  // the stream's log lines.
  bool meta_trace_logged = false;
  for (const auto& l : r.gw.StdoutLines())
    meta_trace_logged |= l.find("observation completed") != std::string::npos &&
                         l.find(kMetaTrace) != std::string::npos;
  EXPECT_TRUE(meta_trace_logged);

  std::map<std::string, std::map<std::string, std::string>> by_name;
  // Points into the vector below, which must not be changed while these pointers are in use.
  std::map<std::string, const otlp::trace::v1::Span*> span_by_name;
  std::vector<otlp::trace::v1::Span> spans = r.Stop();
  for (const auto& s : spans) {
    by_name[s.name()] = Attrs(s);
    span_by_name[s.name()] = &s;
  }
  // With seven spans and the seven different names checked next, each name stands for exactly one
  // span, so nothing was overwritten in the maps.
  ASSERT_EQ(spans.size(), 7u) << NormalSpans(spans);

  // Adds the quotes AttrText puts around strings.
  auto q = [](const std::string& v) { return "\"" + v + "\""; };
  // Span name "<method> <tool or prompt>", else the method alone.
  for (const char* name :
       {"tools/call github__create_issue", "tools/call search",
        "prompts/get summary", "tools/call a/b__x", "ping", "resources/read",
        "tools/call slow"})
    ASSERT_EQ(by_name.count(name), 1u) << name << "\n" << NormalSpans(spans);

  const std::string kMethod = n("ATTR_MCP_METHOD_NAME");
  const std::string kErrorType = n("ATTR_ERROR_TYPE");
  // Indexing a missing attribute gives an empty string, which equals none of the expected values,
  // but it also inserts the key. The checks with count() must therefore use keys not indexed
  // before.
  auto ok = by_name["tools/call github__create_issue"];
  EXPECT_EQ(ok[kMethod], q("tools/call"));
  EXPECT_EQ(ok[n("ATTR_GEN_AI_TOOL_NAME")], q("github__create_issue"));
  EXPECT_EQ(ok[n("ATTR_GEN_AI_OPERATION_NAME")],
            q(n("GEN_AI_OPERATION_NAME_VALUE_EXECUTE_TOOL")));
  // The request carries the id as the number 7, but the attribute is a string.
  EXPECT_EQ(ok[n("ATTR_JSONRPC_REQUEST_ID")], q("7"));
  EXPECT_EQ(ok[n("ATTR_MCP_PROTOCOL_VERSION")], q("2025-06-18"));
  EXPECT_EQ(ok[n("ATTR_MCP_SESSION_ID")], q("sess-42"));
  EXPECT_EQ(ok[n("ATTR_NETWORK_TRANSPORT")],
            q(n("NETWORK_TRANSPORT_VALUE_TCP")));
  EXPECT_EQ(ok[n("ATTR_NETWORK_PROTOCOL_NAME")], q("http"));
  EXPECT_EQ(ok[n("ATTR_SERVER_ADDRESS")], q("tools.example"));
  EXPECT_EQ(ok[n("ATTR_SERVER_PORT")], "8080");
  EXPECT_EQ(ok.count(kErrorType), 0u);
  EXPECT_EQ(ok.count(n("ATTR_JSONRPC_PROTOCOL_VERSION")), 0u);
  EXPECT_EQ(ok["mcp.tool"], q("github__create_issue")) << "existing stay";
  EXPECT_EQ(ok["rpc.method"], q("tools/call"));
  const auto* ok_span = span_by_name["tools/call github__create_issue"];
  EXPECT_EQ(Hex(ok_span->trace_id()), kHeaderTrace);
  EXPECT_EQ(Hex(ok_span->parent_span_id()), kHeaderParent);

  // The upstream answered 200 with a result whose isError is true, so the failure shows in the
  // body alone. A JSON-RPC error, as in the prompt below, gives its code as the error type
  // instead.
  EXPECT_EQ(by_name["tools/call search"][kErrorType], q("tool_error"));
  auto prompt = by_name["prompts/get summary"];
  EXPECT_EQ(prompt[n("ATTR_GEN_AI_PROMPT_NAME")], q("summary"));
  EXPECT_EQ(prompt[n("ATTR_RPC_RESPONSE_STATUS_CODE")], q("-32602"));
  EXPECT_EQ(prompt[kErrorType], q("-32602"));
  EXPECT_EQ(by_name["tools/call a/b__x"][kErrorType], q("denied"));
  EXPECT_EQ(by_name["tools/call slow"][kErrorType], q("canceled"));
  EXPECT_EQ(by_name["resources/read"][n("ATTR_MCP_RESOURCE_URI")],
            q("file:///etc/motd"));
  // params._meta is the parent when no traceparent header came.
  const auto* ping = span_by_name["ping"];
  EXPECT_EQ(Hex(ping->trace_id()), kMetaTrace);
  EXPECT_EQ(Hex(ping->parent_span_id()), kMetaParent);
  EXPECT_EQ(by_name["ping"][kMethod], q("ping"));
  EXPECT_EQ(by_name["ping"]["server.address"], q("tools.example"))
      << "header facts reach a deferred span";

  // The duration histogram with its own buckets and the conventions' labels.
  const std::string metric =
      Prom(n("METRIC_MCP_SERVER_OPERATION_DURATION")) + "_seconds";
  // Joins the upper bounds of one series. Just one stream called the tool "search", so each bound
  // turns up once, in the order of the scrape.
  std::string buckets;
  std::istringstream in(scrape);
  std::string line;
  std::string tool = Prom(n("ATTR_GEN_AI_TOOL_NAME")) + "=\"search\"";
  while (std::getline(in, line)) {
    if (line.rfind(metric + "_bucket{", 0) != 0 ||
        line.find(tool) == std::string::npos)
      continue;
    // Skips the four characters of le=" and reads up to the next quote: le="0.01"} gives 0.01.
    size_t le = line.find("le=\"");
    buckets += line.substr(le + 4, line.find('"', le + 4) - le - 4) + " ";
  }
  EXPECT_EQ(buckets, "0.01 0.02 0.05 0.1 0.2 0.5 1 2 5 10 30 60 120 300 +Inf ")
      << scrape;
  // Each label has to appear on at least one _count line of this metric, not all on the same one,
  // because they come from different streams.
  for (const std::string& want :
       {Prom(kErrorType) + "=\"tool_error\"", Prom(kErrorType) + "=\"denied\"",
        Prom(kErrorType) + "=\"canceled\"",
        Prom(n("ATTR_RPC_RESPONSE_STATUS_CODE")) + "=\"-32602\"",
        Prom(n("ATTR_GEN_AI_PROMPT_NAME")) + "=\"summary\"",
        Prom(kMethod) + "=\"resources/read\"",
        Prom(n("ATTR_MCP_PROTOCOL_VERSION")) + "=\"2025-06-18\"",
        Prom(n("ATTR_NETWORK_TRANSPORT")) + "=\"tcp\""}) {
    EXPECT_NE(scrape.find(metric + "_count{"), std::string::npos);
    bool found = false;
    std::istringstream s2(scrape);
    while (std::getline(s2, line))
      found |= line.rfind(metric + "_count{", 0) == 0 &&
               line.find(want) != std::string::npos;
    EXPECT_TRUE(found) << want;
  }
  // The seed's instruments keep their buckets.
  EXPECT_NE(scrape.find("gateway_mcp_observation_duration_seconds_bucket{"
                        "method_category=\"tools/call\",outcome=\"classified\","
                        "otel_scope_name=\"tarsel.ai/gateways/mcp-gateway\","
                        "otel_scope_version=\"\",le=\"0.0005\"}"),
            std::string::npos);
}

// The value used here ends in "gen_ai_latest", a prefix of the real "gen_ai_latest_experimental",
// so the gateway has to compare whole entries.
TEST(SemconvGateway, WithoutTheOptInNothingChanges) {
  // Other values in the list leave the conventions off.
  Running r("http,gen_ai_latest");
  r.Traffic();
  // The scrape comes first, since Stop ends the process that serves it.
  std::string got = "# scrape\n" + NormalScrape(HttpGet(r.port, "/metrics"));
  got += "# spans\n" + NormalSpans(r.Stop());
  // With this variable set, the run writes a new recording instead of comparing. GTEST_SKIP
  // returns from the test, so the check below is not reached.
  if (const char* out = getenv("TARSEL_SEMCONV_GOLDEN_OUT")) {
    std::ofstream(out) << got;
    GTEST_SKIP() << "recorded into " << out;
  }
  // The recording holds normalised text, so a change to RunTraffic, NormalSpans or NormalScrape
  // can call for a new one even when the gateway is the same.
  EXPECT_EQ(got, kRecordedOff);
}

}  // namespace
}  // namespace tarsel::testing
