// The dashboard and the rules against Debian's Prometheus server. The server
// scrapes the real gateway (OpenMetrics, exemplar storage on) with the
// project's rules loaded, while a gRPC client plays Envoy with traffic of
// every protocol, MCP event streams included. Every dashboard query must
// answer with data and without error, no alert may fire on healthy traffic,
// the provoked ones must, and the exemplars the server kept must name spans
// that the gateway exported. promtool checks syntax and arithmetic; only the
// server shows how the queries meet real series.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "deploy/yaml_tree.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "telemetry/otlp_receiver.h"

namespace tarsel::testing {
namespace {

using google::protobuf::Value;
using Clock = std::chrono::steady_clock;

const std::string kDeploy = TARSEL_DEPLOY_DIR;
constexpr auto kWait = std::chrono::seconds(30);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Value ParseJson(const std::string& text) {
  Value v;
  if (!google::protobuf::util::JsonStringToMessage(text, &v).ok()) return {};
  return v;
}

std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Polls `done` until it holds or `timeout` passes: the server's state is
// only visible by asking.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = kWait) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

double UnixNow() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds since the epoch of an RFC 3339 time as the server writes it
// ("2026-01-02T03:04:05.123456789Z"); 0 when it does not parse.
double ParseTime(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return 0;
  double frac = 0;
  if (*rest == '.') frac = std::strtod(rest, nullptr);
  return static_cast<double>(timegm(&tm)) + frac;
}

// The Prometheus server under test: loopback only, a temporary data
// directory, one scrape job for the gateway and the rules given.
class PrometheusServer {
 public:
  PrometheusServer(const std::filesystem::path& dir, int gateway_port,
                   const std::string& rules)
      : port_(FreePort()) {
    const std::string rules_path = (dir / "rules.yaml").string();
    std::ofstream(rules_path) << rules;
    const std::string config = (dir / "prometheus.yml").string();
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "  evaluation_interval: 1s\n"
                             "scrape_configs:\n"
                             "- job_name: tarsel-mcp-gateway\n"
                             "  static_configs:\n"
                             "  - targets: ['127.0.0.1:"
                          << gateway_port
                          << "']\n"
                             "rule_files:\n"
                             "- "
                          << rules_path << "\n";
    process_ = std::make_unique<GatewayProcess>(
        std::vector<std::string>{
            "--config.file=" + config,
            "--storage.tsdb.path=" + (dir / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            "--enable-feature=exemplar-storage", "--log.level=warn"},
        TARSEL_PROMETHEUS);
  }
  ~PrometheusServer() {
    process_->Signal(SIGTERM);
    if (process_->Wait(std::chrono::seconds(20)) == -1) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }

  bool WaitReady() {
    return Eventually(
        [&] { return HttpGet(port_, "/-/ready").find("Ready") != npos; });
  }

  // The decoded answer of an API call.
  Value Api(const std::string& path) { return ParseJson(HttpGet(port_, path)); }

  Value Query(const std::string& expr) {
    return Api("/api/v1/query?query=" + UrlEncode(expr));
  }
  // The samples of an instant query (none after an error).
  std::vector<const Value*> Samples(const Value& answer) {
    return Items(Path(&answer, {"data", "result"}));
  }
  // The value of the first sample of `expr`, or NaN when there is none.
  double Scalar(const std::string& expr) {
    Value answer = Query(expr);
    auto samples = Samples(answer);
    if (samples.empty()) return std::nan("");
    auto pair = Items(Field(samples[0], "value"));
    return pair.size() == 2 ? std::stod(Str(pair[1])) : std::nan("");
  }

  // Waits until every rule group has been evaluated after `unix_time`.
  bool WaitEvaluatedAfter(double unix_time) {
    return Eventually([&] {
      Value rules = Api("/api/v1/rules");
      auto groups = Items(Path(&rules, {"data", "groups"}));
      if (groups.empty()) return false;
      for (const Value* g : groups)
        if (ParseTime(Str(Field(g, "lastEvaluation"))) <= unix_time)
          return false;
      return true;
    });
  }

  // Active alerts as "name{label=value,...}" with their state.
  std::map<std::string, std::string> Alerts() {
    Value answer = Api("/api/v1/alerts");
    std::map<std::string, std::string> out;
    for (const Value* a : Items(Path(&answer, {"data", "alerts"}))) {
      std::string key = Str(Path(a, {"labels", "alertname"})) + "{";
      for (const char* l : {"protocol", "instance"})
        if (!Str(Path(a, {"labels", l})).empty())
          key += std::string(l) + "=" + Str(Path(a, {"labels", l})) + ",";
      out[key + "}"] = Str(Field(a, "state"));
    }
    return out;
  }

  std::vector<std::string> Log() { return process_->StderrLines(); }

 private:
  static constexpr size_t npos = std::string::npos;
  int port_;
  std::unique_ptr<GatewayProcess> process_;
};

// The rules as shipped, with every "for" at 0s and the recording group
// evaluated each second, so that the test needs seconds, not minutes. Any
// alert that is merely pending in production fires here at once, which
// makes "no alert on healthy traffic" the stricter check.
std::string RulesForTheTest() {
  std::string rules = ReadFile(kDeploy + "/prometheus/rules.yaml");
  rules =
      std::regex_replace(rules, std::regex(R"(\bfor: \d+[smh])"), "for: 0s");
  return std::regex_replace(rules, std::regex(R"(\binterval: \d+[smh])"),
                            "interval: 1s");
}

// A query target of the dashboard.
struct Target {
  std::string panel, expr;
  bool exemplar = false;
};

struct Variable {
  std::string name, type, query;
};

struct Dashboard {
  std::vector<Target> targets;
  std::vector<Variable> variables;
};

Dashboard LoadDashboard() {
  Value dash =
      ParseJson(ReadFile(kDeploy + "/grafana/tarsel-mcp-gateway.json"));
  Dashboard out;
  std::function<void(const Value*)> panels = [&](const Value* list) {
    for (const Value* p : Items(list)) {
      for (const Value* t : Items(Field(p, "targets"))) {
        const Value* ex = Field(t, "exemplar");
        out.targets.push_back({Str(Field(p, "title")), Str(Field(t, "expr")),
                               ex != nullptr && ex->bool_value()});
      }
      panels(Field(p, "panels"));
    }
  };
  panels(Field(&dash, "panels"));
  for (const Value* v : Items(Path(&dash, {"templating", "list"}))) {
    const Value* q = Field(v, "query");
    out.variables.push_back(
        {Str(Field(v, "name")), Str(Field(v, "type")),
         q->has_struct_value() ? Str(Field(q, "query")) : Str(q)});
  }
  return out;
}

// Grafana's interpolation of `vars` into a Prometheus query, with
// $__rate_interval at its least (four scrapes of Grafana's default 15 s).
std::string Interpolate(const std::string& expr,
                        const std::map<std::string, std::string>& vars) {
  static const std::regex kVar(R"(\$\{(\w+)\}|\$(\w+))");
  std::string out;
  auto begin = std::sregex_iterator(expr.begin(), expr.end(), kVar);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const std::string name = m[1].matched ? m[1].str() : m[2].str();
    out += expr.substr(at, m.position(0) - at);
    if (name == "__rate_interval") {
      out += "1m";
    } else if (vars.count(name)) {
      out += vars.at(name);
    } else {
      out += m.str(0);  // left for the caller to notice
    }
    at = m.position(0) + m.length(0);
  }
  return out + expr.substr(at);
}

// A value as Grafana writes a multi-value variable into a regex matcher:
// regex characters escaped for PromQL's string literal.
std::string RegexValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (std::strchr("[]$^*+?.(){}|\\", c) != nullptr) out += "\\\\";
    out += c;
  }
  return out;
}

using Vars = std::map<std::string, std::string>;

// Every combination of the dashboard's variables, each with every value the
// server gives it: a query variable's values as Grafana reads them
// (label_values of the series that match), one at a time and "All" of them
// at once; a custom one's values one at a time, as its row repeats once
// per value.
std::vector<Vars> VariableValues(PrometheusServer& prom,
                                 const Dashboard& dash) {
  std::vector<Vars> combos = {{}};
  for (const Variable& v : dash.variables) {
    if (v.type == "datasource") continue;
    std::vector<Vars> next;
    for (const Vars& vars : combos) {
      std::vector<std::string> values;
      if (v.type == "custom") {
        std::stringstream list(v.query);
        for (std::string item; std::getline(list, item, ',');)
          values.push_back(item);
      } else {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(
            v.query, m, std::regex(R"(label_values\((.+),\s*(\w+)\))")))
            << v.query;
        const std::string match = Interpolate(m[1], vars);
        Value series = prom.Api("/api/v1/series?match[]=" + UrlEncode(match));
        std::set<std::string> found;
        for (const Value* s : Items(Field(&series, "data")))
          found.insert(Str(Field(s, m[2])));
        EXPECT_FALSE(found.empty()) << "variable " << v.name << ": " << match;
        if (found.empty()) return {};
        std::string all;
        for (const auto& f : found) {
          values.push_back(RegexValue(f));
          all += (all.empty() ? "" : "|") + RegexValue(f);
        }
        values.push_back("(" + all + ")");
      }
      for (const auto& value : values) {
        Vars with = vars;
        with[v.name] = value;
        next.push_back(with);
      }
    }
    combos = next;
  }
  return combos;
}

// Evaluates the dashboard's queries (unless `protocol_rows`, only those
// outside the protocol rows and the conventions row, whose series appear
// with the first stream) with each combination of values; each must answer
// with data and without error. Returns how many were evaluated.
int CheckQueries(PrometheusServer& prom, const Dashboard& dash,
                 const std::vector<Vars>& combos, bool protocol_rows) {
  int evaluated = 0;
  std::set<std::string> seen;
  for (const Vars& vars : combos) {
    for (const Target& t : dash.targets) {
      if (!protocol_rows && (t.expr.find("${protocol}") != std::string::npos ||
                             t.expr.find("mcp_server_") != std::string::npos))
        continue;
      const std::string q = Interpolate(t.expr, vars);
      ++evaluated;
      if (!seen.insert(q).second) continue;
      EXPECT_EQ(q.find('$'), std::string::npos) << "unknown variable: " << q;
      Value answer = prom.Query(q);
      EXPECT_EQ(Str(Field(&answer, "status")), "success")
          << t.panel << ": " << q << "\n"
          << Str(Field(&answer, "error"));
      EXPECT_FALSE(prom.Samples(answer).empty())
          << t.panel << " has no data: " << q;
    }
  }
  return evaluated;
}

// ext_proc messages for the traffic of each protocol.
ep::ProcessingRequest RouteHeaders(
    const std::string& protocol, const std::string& version,
    const std::vector<std::pair<std::string, std::string>>& headers,
    bool end_of_stream = false) {
  ep::ProcessingRequest req = Headers(headers);
  req.mutable_request_headers()->set_end_of_stream(end_of_stream);
  SetRoute(req, protocol, version);
  return req;
}

ep::ProcessingRequest ResponseHeaders(const std::string& content_type) {
  ep::ProcessingRequest req;
  auto* map = req.mutable_response_headers()->mutable_headers();
  for (auto [k, v] : {std::pair<std::string, std::string>{":status", "200"},
                      {"content-type", content_type}}) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}

ep::ProcessingRequest ResponseBody(const std::string& body, bool end) {
  ep::ProcessingRequest req;
  req.mutable_response_body()->set_body(body);
  req.mutable_response_body()->set_end_of_stream(end);
  return req;
}

std::vector<ep::ProcessingRequest> McpToolCall(const std::string& tool) {
  return {RouteHeaders("mcp", "", {{":method", "POST"}, {":path", "/mcp"}}),
          Body(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
               R"("params":{"name":")" +
               tool + R"("}})"),
          ResponseHeaders("application/json"),
          ResponseBody(R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})",
                       true)};
}

std::vector<ep::ProcessingRequest> A2aSendMessage() {
  return {
      RouteHeaders("a2a", "1.0", {{":method", "POST"}, {":path", "/a2a"}}),
      Body(R"({"jsonrpc":"2.0","id":"m1","method":"SendMessage",)"
           R"("params":{"message":{"role":"ROLE_USER","messageId":"x",)"
           R"("parts":[{"text":"hi"}]}}})"),
      ResponseHeaders("application/json"),
      ResponseBody(R"({"jsonrpc":"2.0","id":"m1","result":{"task":)"
                   R"({"id":"t1","status":{"state":"TASK_STATE_COMPLETED"}}}})",
                   true)};
}

std::vector<ep::ProcessingRequest> RestGet() {
  return {RouteHeaders("rest", "",
                       {{":method", "GET"}, {":path", "/api/items"}}, true),
          ResponseHeaders("application/json"), ResponseBody("[]", true)};
}

std::vector<ep::ProcessingRequest> UnknownRoute() {
  return {RouteHeaders("grpc", "", {{":method", "POST"}, {":path", "/x"}}),
          Body("{}"), ResponseHeaders("application/json")};
}

// A REST request whose body message is one byte over the gateway's 4 MiB
// limit: the stream fails in transport.
std::vector<ep::ProcessingRequest> RestOversized() {
  return {RouteHeaders("rest", "", {{":method", "POST"}, {":path", "/api/up"}}),
          Body(std::string(size_t{4} << 20, 'x'))};
}

// An MCP client's standalone GET event stream as Envoy hands it over: the
// request headers, the response headers of an event stream and a first
// event, then nothing until the client ends its session.
class EventStream {
 public:
  explicit EventStream(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(ep::ExternalProcessor::NewStub(channel)) {
    ctx_.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::seconds(120));
    stream_ = stub_->Process(&ctx_);
    ok_ = Send(RouteHeaders("mcp", "",
                            {{":method", "GET"},
                             {":path", "/mcp"},
                             {"accept", "text/event-stream"}},
                            true)) &&
          Send(ResponseHeaders("text/event-stream")) &&
          Send(ResponseBody(": ready\n\n", false));
  }
  bool ok() const { return ok_; }
  // The session ends: the event stream's last chunk, then the half-close.
  grpc::Status Close() {
    Send(ResponseBody("", true));
    stream_->WritesDone();
    ep::ProcessingResponse r;
    while (stream_->Read(&r)) {
    }
    return stream_->Finish();
  }

 private:
  bool Send(const ep::ProcessingRequest& req) {
    ep::ProcessingResponse resp;
    return stream_->Write(req) && stream_->Read(&resp);
  }
  std::unique_ptr<ep::ExternalProcessor::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<
      grpc::ClientReaderWriter<ep::ProcessingRequest, ep::ProcessingResponse>>
      stream_;
  bool ok_ = false;
};

class TempDir {
 public:
  TempDir() : path_(TempPath("prometheus")) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(PrometheusServer, DashboardAndAlertsHoldOnRealTraffic) {
  TempDir dir;
  telemetry::testing::OtlpReceiver receiver;
  const int admin_port = FreePort();
  const std::string doc =
      R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(admin_port) +
      R"(}},"Tracing":{"Enabled":true,"SampleRatio":1,"OTLP":{"Endpoint":")" +
      receiver.endpoint() + R"(","Insecure":true}}})";
  auto gw = std::make_unique<GatewayProcess>(
      std::vector<std::string>{"--addr", "127.0.0.1:0", "--observability-json",
                               doc},
      std::vector<std::pair<std::string, std::string>>{
          {"OTEL_BSP_SCHEDULE_DELAY", "200"},
          // The dashboard's conventions row reads what the opt-in adds.
          {"OTEL_SEMCONV_STABILITY_OPT_IN", "gen_ai_latest_experimental"}});
  const std::string target = gw->WaitStarted();
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(gw->WaitForLine("admin endpoint listening"));
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  const double start = UnixNow();

  PrometheusServer prom(dir.path(), admin_port, RulesForTheTest());
  const auto server_log = [&] {
    std::string out;
    for (const auto& l : prom.Log()) out += l + "\n";
    return out;
  };
  ASSERT_TRUE(prom.WaitReady()) << server_log();
  // A few scrapes in, before any stream: the variables resolve and every
  // panel outside the protocol rows shows a value (0 where nothing has
  // happened yet), not "No data".
  ASSERT_TRUE(Eventually([&] {
    return prom.Scalar(
               R"(count_over_time(up{job="tarsel-mcp-gateway"}[1m]))") >= 3;
  })) << server_log();
  {
    const Dashboard dash = LoadDashboard();
    std::vector<Vars> combos = VariableValues(prom, dash);
    ASSERT_FALSE(combos.empty());
    EXPECT_GT(CheckQueries(prom, dash, combos, false), 0);
    for (const char* title : {"Streams/s", "In flight", "Denied share"}) {
      auto t = std::find_if(dash.targets.begin(), dash.targets.end(),
                            [&](const Target& t) { return t.panel == title; });
      ASSERT_NE(t, dash.targets.end()) << title;
      EXPECT_EQ(prom.Scalar(Interpolate(t->expr, combos[0])), 0) << title;
    }
  }

  const auto run = [&](const std::vector<ep::ProcessingRequest>& ex, int n) {
    for (int i = 0; i < n; ++i) {
      Exchange done = RunExchange(channel, ex);
      ASSERT_TRUE(done.status.ok()) << done.status.error_message();
    }
  };
  // A counter's first scrape only sets its base: each series is made to
  // exist in a scrape before the traffic that rate() is to see.
  const auto scraped = [&](const std::string& expr, double at_least) {
    return Eventually([&] { return prom.Scalar(expr) >= at_least; });
  };

  // MCP sessions: five standalone GET event streams. One ends at once, so
  // that its series exists; three last past 10 s, the longest exchanges of
  // the run (enough of them to be the MCP p99 if they were counted as
  // exchanges); one stays open to the end.
  const auto sessions_opened = Clock::now();
  std::vector<std::unique_ptr<EventStream>> sessions;
  for (int i = 0; i < 5; ++i) {
    sessions.push_back(std::make_unique<EventStream>(channel));
    ASSERT_TRUE(sessions.back()->ok());
  }
  ASSERT_TRUE(sessions[0]->Close().ok());

  run(McpToolCall("github__create_issue"), 1);
  run(A2aSendMessage(), 1);
  run(RestGet(), 1);
  run(UnknownRoute(), 1);
  for (const char* p : {"mcp", "a2a", "rest", "unknown"})
    ASSERT_TRUE(scraped(std::string("sum(gateway_") + p + "_requests_total)",
                        p == std::string("mcp") ? 2 : 1))
        << p << "\n"
        << server_log();

  run(McpToolCall("github__create_issue"), 60);
  run(A2aSendMessage(), 60);
  run(RestGet(), 60);
  run(UnknownRoute(), 20);

  // The sessions' length is what the case is about: they end once they
  // have outlived the 10 s the slow-observation alert is about.
  std::this_thread::sleep_until(sessions_opened + std::chrono::seconds(11));
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(sessions[i]->Close().ok());
  ASSERT_TRUE(scraped(
      R"(sum(gateway_mcp_observation_duration_seconds_count{method_category="other"}))",
      4));
  ASSERT_TRUE(prom.WaitEvaluatedAfter(UnixNow())) << server_log();

  // The sessions would make the MCP p99 slow; the rule leaves them out.
  EXPECT_GT(
      prom.Scalar("histogram_quantile(0.99, sum by (le) (rate("
                  "gateway_mcp_observation_duration_seconds_bucket[5m])))"),
      10);
  EXPECT_LT(prom.Scalar("job_protocol:tarsel_gateway_observation_duration_"
                        "seconds:p99_5m{protocol=\"mcp\"}"),
            1);
  // Healthy traffic: nothing fires (with "for" at 0s, nothing is pending).
  EXPECT_TRUE(prom.Alerts().empty()) << ::testing::PrintToString(prom.Alerts());

  // Every dashboard query, with every value of its variables, answers with
  // data and without error.
  const Dashboard dash = LoadDashboard();
  ASSERT_GT(dash.targets.size(), 20u);
  std::vector<Vars> combos = VariableValues(prom, dash);
  ASSERT_GE(combos.size(), 4u * 4u);
  EXPECT_GE(CheckQueries(prom, dash, combos, true),
            static_cast<int>(combos.size() * dash.targets.size()));

  // Provoked: the gateway's own 403s on MCP (a destination with a slash),
  // and REST streams that fail in transport.
  run(McpToolCall("a/b__x"), 1);
  EXPECT_EQ(RunExchange(channel, RestOversized()).status.error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_TRUE(
      scraped(R"(sum(gateway_mcp_requests_total{outcome="denied"}))", 1));
  ASSERT_TRUE(scraped(
      R"(sum(gateway_rest_requests_total{outcome="transport_error"}))", 1));
  run(McpToolCall("a/b__x"), 19);
  for (int i = 0; i < 9; ++i) {
    Exchange failed = RunExchange(channel, RestOversized());
    EXPECT_FALSE(failed.status.ok());
  }
  const std::map<std::string, std::string> provoked = {
      {"TarselGatewayDeniedShareHigh{protocol=mcp,}", "firing"},
      {"TarselGatewayTransportErrors{protocol=rest,}", "firing"}};
  EXPECT_TRUE(Eventually([&] { return prom.Alerts() == provoked; }))
      << ::testing::PrintToString(prom.Alerts());

  // The exemplars the server kept for the dashboard's exemplar queries and
  // for the request counters.
  std::set<std::string> exemplar_traces;
  std::vector<std::string> exemplar_queries = {"gateway_mcp_requests_total",
                                               "gateway_a2a_requests_total",
                                               "gateway_rest_requests_total"};
  for (const Target& t : dash.targets)
    if (t.exemplar)
      exemplar_queries.push_back(Interpolate(
          t.expr, {{"job", ".*"}, {"instance", ".*"}, {"protocol", "mcp"}}));
  ASSERT_GT(exemplar_queries.size(), 3u);
  for (const std::string& q : exemplar_queries) {
    Value answer = prom.Api("/api/v1/query_exemplars?query=" + UrlEncode(q) +
                            "&start=" + std::to_string(start - 60) +
                            "&end=" + std::to_string(UnixNow() + 60));
    EXPECT_EQ(Str(Field(&answer, "status")), "success") << q;
    size_t n = 0;
    for (const Value* series : Items(Field(&answer, "data")))
      for (const Value* e : Items(Field(series, "exemplars"))) {
        const std::string trace = Str(Path(e, {"labels", "trace_id"}));
        EXPECT_EQ(trace.size(), 32u) << q;
        exemplar_traces.insert(trace);
        ++n;
      }
    EXPECT_GT(n, 0u) << "no exemplar for " << q;
  }

  // Process down: the last session ends, the gateway stops, the scrape
  // fails.
  ASSERT_TRUE(sessions[4]->Close().ok());
  sessions.clear();
  channel.reset();
  gw->Signal(SIGTERM);
  ASSERT_EQ(gw->Wait(), 0);
  EXPECT_TRUE(Eventually([&] {
    auto alerts = prom.Alerts();
    for (const auto& [name, state] : alerts)
      if (name.rfind("TarselGatewayDown{", 0) == 0 && state == "firing")
        return true;
    return false;
  })) << ::testing::PrintToString(prom.Alerts());

  // Every exemplar names a span the gateway exported (the gateway flushed
  // its spans as it stopped).
  std::set<std::string> exported;
  for (const auto& req : receiver.spans())
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) exported.insert(Hex(s.trace_id()));
  ASSERT_FALSE(exemplar_traces.empty());
  for (const std::string& t : exemplar_traces)
    EXPECT_TRUE(exported.count(t)) << "exemplar names no exported span: " << t;
}

}  // namespace
}  // namespace tarsel::testing
