// The deployment examples in deploy/ parse, and they name what the gateway
// reads: the names come from the gateway's own code (its defaults, its
// route selection, its policy decoder, its configuration parser) and from
// the metrics the real binary exports, never from copies in this test.
#include <arpa/inet.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/config/observability.h"
#include "core/log/logger.h"
#include "deploy/yaml_tree.h"
#include "extproc/protocol.h"
#include "observation/provider.h"
#include "policy/config.h"
#include "policy/hop.h"
#include "policy/policy.h"
#include "support/gateway_process.h"
#include "support/loopback.h"

namespace tarsel::testing {
namespace {

using tarsel::testing::FreePort;

using google::protobuf::Value;

const std::string kDeploy = TARSEL_DEPLOY_DIR;

// A file that cannot be opened yields an empty string, not an error, so callers only notice when
// their search, parse or count on the text fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A parse failure is recorded without ending the test and gives an empty vector, so callers must
// check for documents before indexing. Keep the returned vector in a variable while using pointers
// taken from it with Field, Path or Items.
std::vector<Value> Load(const std::string& rel) {
  auto docs = LoadYaml(kDeploy + "/" + rel);
  EXPECT_TRUE(docs.ok()) << docs.error().message();
  return docs.ok() ? *docs : std::vector<Value>{};
}

// The first element of `list` whose member `key` is `value`.
const Value* Find(const Value* list, const std::string& key,
                  const std::string& value) {
  for (const Value* v : Items(list))
    if (Str(Field(v, key)) == value) return v;
  // The first match wins and nullptr means none, so callers must check the result before
  // dereferencing it.
  return nullptr;
}

// Compares whole strings: an entry that merely contains `s` does not count.
bool Contains(const Value* list, const std::string& s) {
  for (const Value* v : Items(list))
    if (Str(v) == s) return true;
  return false;
}

// The gateway's admin port when nothing configures it.
std::string DefaultAdminPort() {
  // Asks the provider itself by starting it with no configuration and reading back its address, so
  // a changed default reaches the tests without an edit here.
  auto provider =
      observability::NewMCP(std::nullopt, "test", "", log::Logger());
  EXPECT_TRUE(provider.ok());
  std::string addr = provider.ok() ? (*provider)->Addr() : "";
  // The deadline is the current moment, so the shutdown is given no time to wait; only the address
  // was wanted.
  if (provider.ok())
    (void)(*provider)->Shutdown(std::chrono::steady_clock::now());
  // Keeps what follows the last colon, so host:1234 gives 1234. With an empty address rfind
  // returns npos, npos + 1 wraps to 0 and the result is empty, which the caller asserts against.
  return addr.substr(addr.rfind(':') + 1);
}

// The value following `flag` in an argument list.
std::string FlagValue(const Value* args, const std::string& flag) {
  auto items = Items(args);
  // Only the two-element form is understood, flag and value as separate arguments. Writing the
  // bound as i + 1 < size leaves out a flag that comes last with no value and does not underflow
  // on an empty list.
  for (size_t i = 0; i + 1 < items.size(); ++i)
    if (Str(items[i]) == flag) return Str(items[i + 1]);
  return "";
}

// Loads the Envoy example afresh for each test and keeps pointers to the parts the tests share. A
// fatal assertion in SetUp keeps the test body from running, so the bodies may use ext_proc_
// without checking it again.
class EnvoyBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = Load("envoy/envoy.yaml");
    ASSERT_EQ(docs_.size(), 1u);
    // The lookups go by position: first listener, first filter chain, first network filter, first
    // virtual host. Putting another entry ahead of one of these would make the tests inspect the
    // wrong one. An empty list makes at() throw, which fails the test, where operator[] would be
    // undefined behaviour.
    const Value* listener =
        Items(Path(&docs_[0], {"static_resources", "listeners"})).at(0);
    const Value* hcm = Path(
        Items(Field(Items(Field(listener, "filter_chains")).at(0), "filters"))
            .at(0),
        {"typed_config"});
    hcm_ = hcm;
    routes_ = Items(Field(
        Items(Path(hcm, {"route_config", "virtual_hosts"})).at(0), "routes"));
    filters_ = Items(Field(hcm, "http_filters"));
    // Found by name, not position, so that a misplaced filter is reported by the test on filter
    // order and not by SetUp.
    ext_proc_ = Field(
        Find(Field(hcm, "http_filters"), "name", "envoy.filters.http.ext_proc"),
        "typed_config");
    ASSERT_NE(ext_proc_, nullptr);
    clusters_ = Path(&docs_[0], {"static_resources", "clusters"});
  }

  // Follows the cluster name that the ext_proc filter gives, so a reference to a cluster that is
  // not defined shows up as nullptr.
  const Value* GatewayCluster() {
    return Find(
        clusters_, "name",
        Str(Path(ext_proc_, {"grpc_service", "envoy_grpc", "cluster_name"})));
  }

  // Owns the tree that the pointers below refer to; it must not be changed or reloaded after SetUp
  // has taken them.
  std::vector<Value> docs_;
  const Value* hcm_ = nullptr;
  std::vector<const Value*> routes_, filters_;
  const Value* ext_proc_ = nullptr;
  const Value* clusters_ = nullptr;
};

// Each route's metadata, handed over as Envoy sends "xds.route_metadata",
// selects the protocol its name promises (a YAML slip such as an unquoted
// version 1.0 would turn the route into "unknown").
TEST_F(EnvoyBootstrap, RoutesSelectTheirProtocol) {
  using mcp::A2AVersion, mcp::Protocol;
  // Keyed by route name. A new route in the example needs an entry here, or the test stops at that
  // route.
  const std::map<std::string, mcp::RouteProtocol> want = {
      {"mcp-approval", {Protocol::kMCP, A2AVersion::kNone}},
      {"mcp", {Protocol::kMCP, A2AVersion::kNone}},
      {"a2a", {Protocol::kA2A, A2AVersion::k10}},
      {"rest", {Protocol::kREST, A2AVersion::kNone}}};
  std::set<std::string> seen;
  for (const Value* route : routes_) {
    std::string name = Str(Field(route, "name"));
    ASSERT_TRUE(want.count(name)) << "route without expectation: " << name;
    seen.insert(name);
    const Value* md = Field(route, "metadata");
    // Checked first, so that a missing or misspelled namespace is reported as such and not as a
    // wrong protocol.
    ASSERT_NE(Path(md, {"filter_metadata", "tarsel.ai.observation"}), nullptr)
        << name << " names no protocol";
    envoy::service::ext_proc::v3::ProcessingRequest req;
    (*req.mutable_attributes())["xds.route_metadata"] = md->struct_value();
    mcp::RouteProtocol got = mcp::SelectedProtocol(req);
    // Compares names in place of enum values so that a failure prints readable text.
    EXPECT_EQ(mcp::ProtocolName(got.protocol),
              mcp::ProtocolName(want.at(name).protocol))
        << name;
    EXPECT_EQ(mcp::A2AVersionName(got.version),
              mcp::A2AVersionName(want.at(name).version))
        << name;
  }
  // Every name in `seen` was found in `want`, so equal sizes mean that no expected route is
  // missing from the example.
  EXPECT_EQ(seen.size(), want.size());
}

TEST_F(EnvoyBootstrap, ExtProcFilterAsTheGatewayExpects) {
  // Before the router, which would otherwise send the request on first.
  ASSERT_GE(filters_.size(), 2u);
  // With at least two filters the front and the back are different entries. Others may stand
  // between them.
  EXPECT_EQ(Str(Field(filters_.back(), "name")), "envoy.filters.http.router");
  EXPECT_EQ(Str(Field(filters_.front(), "name")),
            "envoy.filters.http.ext_proc");

  const Value* mode = Field(ext_proc_, "processing_mode");
  EXPECT_EQ(Str(Field(mode, "request_header_mode")), "SEND");
  EXPECT_EQ(Str(Field(mode, "response_header_mode")), "SEND");
  // Buffered, so that the gateway has the whole request body to judge before the request goes
  // upstream.
  EXPECT_EQ(Str(Field(mode, "request_body_mode")), "BUFFERED");
  // Streamed, because an event stream may stay open for a long time, and buffering would hold its
  // events back until it ended.
  EXPECT_EQ(Str(Field(mode, "response_body_mode")), "STREAMED");
  // The gateway's own override would switch the response body off.
  ASSERT_NE(Field(ext_proc_, "allow_mode_override"), nullptr);
  // The assertion above also rejects leaving the field out, so the example has to state the
  // choice.
  EXPECT_FALSE(Field(ext_proc_, "allow_mode_override")->bool_value());
  // Absent or false both mean fail closed in Envoy: when the gateway cannot be reached, requests
  // fail and do not pass unchecked.
  const Value* fail_open = Field(ext_proc_, "failure_mode_allow");
  EXPECT_TRUE(fail_open == nullptr || !fail_open->bool_value());
  // This limit applies to each message, so it can be set without bounding the stream, unlike the
  // gRPC timeout checked next.
  EXPECT_FALSE(Str(Field(ext_proc_, "message_timeout")).empty());
  EXPECT_EQ(Path(ext_proc_, {"grpc_service", "timeout"}), nullptr)
      << "a stream deadline would cut long event streams";

  // Envoy sends only the attributes listed here; without this one the gateway would have no route
  // metadata from which to select a protocol.
  EXPECT_TRUE(
      Contains(Field(ext_proc_, "request_attributes"), "xds.route_metadata"));
  // The namespace is needed in both directions: forwarding lets the gateway see metadata that is
  // already set, receiving lets Envoy accept what the gateway returns.
  const std::string next_hop(hop::kNamespace);
  EXPECT_TRUE(Contains(
      Path(ext_proc_, {"metadata_options", "forwarding_namespaces", "untyped"}),
      next_hop));
  EXPECT_TRUE(Contains(
      Path(ext_proc_, {"metadata_options", "receiving_namespaces", "untyped"}),
      next_hop));
}

// The policy rides under the metadata key the gateway reads, names the
// gateway's header names and decides what its comment says.
TEST_F(EnvoyBootstrap, ExpectedHeadersPolicyIsTheGatewaysOwn) {
  const mcp::Config cfg = mcp::DefaultConfig();
  const Value* md = Find(Path(ext_proc_, {"grpc_service", "initial_metadata"}),
                         "key", cfg.expected_headers_metadata);
  ASSERT_NE(md, nullptr) << "no metadata named "
                         << cfg.expected_headers_metadata;
  auto doc = mcp::DecodePolicy(Str(Field(md, "value")), cfg, log::Logger());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // A successful result can still hold a null document, which the loop below would dereference.
  ASSERT_NE(*doc, nullptr);
  for (const auto& path : (*doc)->paths)
    for (const auto& rule : path.headers)
      EXPECT_TRUE(rule.name == cfg.method_header ||
                  rule.name == cfg.tool_header || rule.name == cfg.hitl_header)
          << "header the gateway never stamps: " << rule.name;
  // Borrowed from `doc`, which must outlive the calls below.
  const auto* policy = doc->get();
  // The first and third cases differ only in the tool name, the first and fourth only in the
  // method. Together they show that both must match: delete_repo needs approval when called, but
  // not under tools/list.
  EXPECT_TRUE(mcp::ShouldInsertHITL(policy, cfg, "/mcp", "github", "tools/call",
                                    "delete_repo"));
  EXPECT_TRUE(mcp::ShouldInsertHITL(policy, cfg, "/mcp", "", "tools/call",
                                    "drop_table"));
  EXPECT_FALSE(mcp::ShouldInsertHITL(policy, cfg, "/mcp", "github",
                                     "tools/call", "create_issue"));
  EXPECT_FALSE(mcp::ShouldInsertHITL(policy, cfg, "/mcp", "github",
                                     "tools/list", "delete_repo"));

  // The approval route matches the header the gateway stamps.
  const Value* approval = nullptr;
  for (const Value* r : routes_)
    if (Str(Field(r, "name")) == "mcp-approval") approval = r;
  ASSERT_NE(approval, nullptr);
  // Reads the first header matcher of the route, so the approval header has to stay first in that
  // list.
  EXPECT_EQ(
      Str(Field(Items(Path(approval, {"match", "headers"})).at(0), "name")),
      cfg.hitl_header);
}

TEST_F(EnvoyBootstrap, GatewayClusterIsHealthCheckedGrpcOverTheSocket) {
  const Value* cluster = GatewayCluster();
  ASSERT_NE(cluster, nullptr);
  const Value* endpoint =
      Items(Field(Items(Path(cluster, {"load_assignment", "endpoints"})).at(0),
                  "lb_endpoints"))
          .at(0);
  // The path is written out here, while GatewayListensWhereEnvoyDials compares the start commands
  // with whatever Envoy dials. Moving the socket means changing this line along with the examples.
  EXPECT_EQ(Str(Path(endpoint, {"endpoint", "address", "pipe", "path"})),
            "/run/tarsel/extproc.sock");
  EXPECT_NE(
      Path(cluster, {"typed_extension_protocol_options",
                     "envoy.extensions.upstreams.http.v3.HttpProtocolOptions",
                     "explicit_http_config", "http2_protocol_options"}),
      nullptr)
      << "gRPC needs HTTP/2";
  const Value* check = Items(Field(cluster, "health_checks")).at(0);
  // The name comes from the generated service, so the health check asks about the very service
  // that Envoy calls. An empty name would ask about the server as a whole.
  EXPECT_EQ(
      Str(Path(check, {"grpc_health_check", "service_name"})),
      envoy::service::ext_proc::v3::ExternalProcessor::service_full_name());
}

// Each exchange holds one request on the gateway cluster for its whole life,
// so Envoy's concurrency cap there must leave room above the level at which
// the in-flight alert fires (Envoy's default of 1,024 did not).
TEST_F(EnvoyBootstrap, GatewayClusterAdmitsMoreStreamsThanTheInFlightAlert) {
  // Zero stands for an alert that was not found, which the assertion after the loops rejects;
  // otherwise the limits would be compared with nothing.
  double alert_at = 0;
  for (const Value& doc : Load("prometheus/rules.yaml"))
    for (const Value* group : Items(Field(&doc, "groups")))
      for (const Value* rule : Items(Field(group, "rules")))
        if (Str(Field(rule, "alert")) == "TarselGatewayInFlightSaturated") {
          // The match refers into `expr`, so the string has to be a named variable that outlives
          // it. The pattern takes the digits after a greater-than sign and one space: a threshold
          // written as > 800 gives 800.
          std::smatch m;
          const std::string expr = Str(Field(rule, "expr"));
          ASSERT_TRUE(std::regex_search(expr, m, std::regex(R"(> (\d+))")))
              << expr;
          alert_at = std::stod(m[1]);
        }
  ASSERT_GT(alert_at, 0);
  const Value* limits = nullptr;
  // A threshold without a priority applies to Envoy's default priority, so the test is for not
  // being HIGH and not for being named DEFAULT.
  for (const Value* t :
       Items(Path(GatewayCluster(), {"circuit_breakers", "thresholds"})))
    if (Str(Field(t, "priority")) != "HIGH") limits = t;
  ASSERT_NE(limits, nullptr) << "no circuit breaker for the default priority";
  // Both caps count: one limits the requests in progress, the other those still waiting for a
  // connection.
  for (const char* key : {"max_requests", "max_pending_requests"}) {
    const Value* v = Field(limits, key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_GT(v->number_value(), alert_at) << key;
  }
}

// A route without a timeout serves event streams that may stay silent for
// minutes; the stream idle timeout (the connection manager's, 5 minutes
// unless set, or the route's own) must not cut them.
TEST_F(EnvoyBootstrap, RoutesWithoutTimeoutHaveNoStreamIdleTimeout) {
  const std::string hcm_idle = Str(Field(hcm_, "stream_idle_timeout"));
  int unbounded = 0;
  for (const Value* r : routes_) {
    const Value* action = Field(r, "route");
    // Only an explicit 0s switches the route timeout off. A route that leaves it out gets Envoy's
    // default of 15 seconds and is skipped here.
    if (Str(Field(action, "timeout")) != "0s") continue;
    ++unbounded;
    const Value* idle = Field(action, "idle_timeout");
    // The route's own value wins over the connection manager's. With 0s on the manager, a route
    // without a value passes and one with 300s fails; a value set in neither place fails too.
    EXPECT_EQ(idle != nullptr ? Str(idle) : hcm_idle, "0s")
        << Str(Field(r, "name"));
  }
  // Keeps the test from passing because the loop found hardly any route to check.
  EXPECT_GE(unbounded, 3);
}

// Every example starts the gateway on the socket Envoy dials.
TEST(DeployExamples, GatewayListensWhereEnvoyDials) {
  std::vector<Value> envoy = Load("envoy/envoy.yaml");
  ASSERT_EQ(envoy.size(), 1u);
  std::string dialed;
  for (const Value* c :
       Items(Path(&envoy[0], {"static_resources", "clusters"})))
    if (Str(Field(c, "name")) == "tarsel_mcp_gateway")
      dialed = Str(Path(
          Items(Field(Items(Path(c, {"load_assignment", "endpoints"})).at(0),
                      "lb_endpoints"))
              .at(0),
          {"endpoint", "address", "pipe", "path"}));
  // Without this, a manifest lacking the flag would pass below, since FlagValue returns an empty
  // string for it and that would equal an empty `dialed`.
  ASSERT_FALSE(dialed.empty());

  std::string unit = ReadFile(kDeploy + "/systemd/tarsel-mcp-gateway.service");
  // The trailing space stops a longer path that merely begins with the dialed one from matching,
  // so the unit must have a space after the path.
  EXPECT_NE(unit.find("--socket " + dialed + " "), std::string::npos)
      << "systemd unit";
  for (const char* file :
       {"kubernetes/gateway.yaml", "kubernetes/gateway-otlp.yaml"}) {
    const Value* pod = nullptr;
    // Declared inside the loop and before its use because `pod` points into it; a temporary would
    // leave that pointer dangling.
    std::vector<Value> docs = Load(file);
    for (const Value& d : docs)
      if (Str(Field(&d, "kind")) == "Deployment")
        pod = Path(&d, {"spec", "template", "spec"});
    ASSERT_NE(pod, nullptr) << file;
    const Value* gw = Find(Field(pod, "initContainers"), "name", "gateway");
    ASSERT_NE(gw, nullptr) << file;
    EXPECT_EQ(FlagValue(Field(gw, "args"), "--socket"), dialed) << file;
  }
}

// The Pod: the socket directory is an emptyDir both containers mount, the
// probes and the scrape use the gateway's admin port and paths, and the
// observability document is one the gateway accepts.
TEST(DeployExamples, KubernetesPodWiresProbesSocketAndTelemetry) {
  const std::string admin_port = DefaultAdminPort();
  ASSERT_FALSE(admin_port.empty());
  for (const char* file :
       {"kubernetes/gateway.yaml", "kubernetes/gateway-otlp.yaml"}) {
    SCOPED_TRACE(file);
    const Value* tmpl = nullptr;
    std::vector<Value> docs = Load(file);
    for (const Value& d : docs)
      if (Str(Field(&d, "kind")) == "Deployment")
        tmpl = Path(&d, {"spec", "template"});
    ASSERT_NE(tmpl, nullptr);
    const Value* pod = Field(tmpl, "spec");
    const Value* gw = Find(Field(pod, "initContainers"), "name", "gateway");
    const Value* envoy = Find(Field(pod, "containers"), "name", "envoy");
    ASSERT_NE(gw, nullptr);
    ASSERT_NE(envoy, nullptr);
    // An init container with this policy starts before Envoy and keeps running beside it. Without
    // the policy the Pod would wait for the gateway to exit before starting Envoy.
    EXPECT_EQ(Str(Field(gw, "restartPolicy")), "Always") << "native sidecar";

    std::string socket = FlagValue(Field(gw, "args"), "--socket");
    // Cuts at the last slash: /run/tarsel/extproc.sock gives /run/tarsel. The mountPath must equal
    // that directory, so a mount of its parent is not recognised.
    std::string dir = socket.substr(0, socket.rfind('/'));
    const Value* volume = nullptr;
    for (const Value* c : {gw, envoy}) {
      const Value* mount = Find(Field(c, "volumeMounts"), "mountPath", dir);
      ASSERT_NE(mount, nullptr) << "socket directory not mounted";
      volume = Find(Field(pod, "volumes"), "name", Str(Field(mount, "name")));
    }
    ASSERT_NE(Field(volume, "emptyDir"), nullptr);

    const Value* port = Find(Field(gw, "ports"), "name", "admin");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(Field(port, "containerPort")->number_value(),
              std::stod(admin_port));
    // The probes name the port, so its number stands only in the port entry checked above.
    // Liveness has its own path because its failure restarts the container, while a failing
    // readiness probe only marks the Pod unready. The startup probe holds Envoy back until the
    // gateway is ready.
    for (auto [probe, path] : {std::pair{"livenessProbe", "/healthz"},
                               std::pair{"readinessProbe", "/readyz"},
                               std::pair{"startupProbe", "/readyz"}}) {
      EXPECT_EQ(Str(Path(gw, {probe, "httpGet", "path"})), path) << probe;
      EXPECT_EQ(Str(Path(gw, {probe, "httpGet", "port"})), "admin") << probe;
    }
    // Only the presence of the requests is checked; the amounts are free to change.
    EXPECT_NE(Path(gw, {"resources", "requests", "cpu"}), nullptr);
    EXPECT_NE(Path(gw, {"resources", "requests", "memory"}), nullptr);

    // Envoy reads its configuration from a mounted ConfigMap.
    std::string config = FlagValue(Field(envoy, "args"), "-c");
    // The directory part of the -c argument must be a mountPath of the Envoy container, and the
    // volume of that name must come from a ConfigMap.
    const Value* mount = Find(Field(envoy, "volumeMounts"), "mountPath",
                              config.substr(0, config.rfind('/')));
    ASSERT_NE(mount, nullptr);
    EXPECT_NE(
        Field(Find(Field(pod, "volumes"), "name", Str(Field(mount, "name"))),
              "configMap"),
        nullptr);

    // The result has two levels: an error for a document the gateway rejects, and success without
    // a value when nothing is configured. The plain manifest expects the latter, the OTLP one a
    // value.
    auto obs = config::ParseConfig(
        FlagValue(Field(gw, "args"), "--observability-json"));
    ASSERT_TRUE(obs.ok()) << obs.error().message();
    const Value* annotations = Path(tmpl, {"metadata", "annotations"});
    if (std::string(file).find("otlp") != std::string::npos) {
      ASSERT_TRUE(obs->has_value());
      EXPECT_TRUE((*obs)->metrics && (*obs)->metrics->otlp);
      EXPECT_TRUE((*obs)->tracing && (*obs)->tracing->enabled);
      // Probes need the admin port, which a scrape port of 0 would close.
      EXPECT_FALSE((*obs)->metrics->prometheus);
    } else {
      EXPECT_FALSE(obs->has_value());
      // Annotation values are strings in Kubernetes, so they are compared as text, the port
      // included. With no observability document the gateway uses its defaults, hence the default
      // admin port.
      EXPECT_EQ(Str(Field(annotations, "prometheus.io/scrape")), "true");
      EXPECT_EQ(Str(Field(annotations, "prometheus.io/port")), admin_port);
      EXPECT_EQ(Str(Field(annotations, "prometheus.io/path")), "/metrics");
      EXPECT_EQ(Str(Field(annotations, "prometheus.io/job")),
                "tarsel-mcp-gateway");
    }
  }
}

// Metric names in `text`, with Grafana's protocol variable and the
// name-matcher alternation expanded to the four protocols.
std::set<std::string> MetricNames(const std::string& text) {
  std::set<std::string> out;
  // The word boundary keeps out names with a longer prefix, such as the recorded
  // job_protocol:tarsel_gateway_ series, which Prometheus computes and the gateway does not
  // export. A bare prefix ending in an underscore, such as gateway_mcp_, is not taken either.
  static const std::regex kName(
      R"(\b((gateway|process|cpp)_[a-z0-9_]*[a-z0-9]|up)\b)");
  for (const char* p : {"mcp", "a2a", "rest", "unknown"}) {
    // Each pass rewrites the whole text for one protocol, so gateway_${protocol}_requests_total
    // yields four names over the four passes. Names without a protocol turn up in every pass, and
    // the set keeps one of each.
    std::string t = std::regex_replace(
        text, std::regex(R"(\$\{protocol\}|\(mcp\|a2a\|rest\|unknown\))"), p);
    for (std::sregex_iterator it(t.begin(), t.end(), kName), end; it != end;
         ++it)
      out.insert((*it)[1]);
  }
  out.erase("up");  // Prometheus' own
  return out;
}

// The dashboard's queries, with Grafana's variables given plain values.
std::vector<std::string> DashboardQueries() {
  // The expressions are returned as written in the JSON; DashboardQueriesParse and MetricNames
  // each replace the variables they need. Their order is not fixed, since protobuf maps iterate in
  // no set order.
  Value dash;
  auto st = google::protobuf::util::JsonStringToMessage(
      ReadFile(kDeploy + "/grafana/tarsel-mcp-gateway.json"), &dash);
  EXPECT_TRUE(st.ok()) << st.ToString();
  std::vector<std::string> out;
  // Collects string members called expr at any depth, so panels nested in rows are found too. It
  // is a std::function because the lambda has to call itself by name.
  std::function<void(const Value&)> walk = [&](const Value& v) {
    if (v.has_struct_value()) {
      for (const auto& [k, f] : v.struct_value().fields()) {
        if (k == "expr" && f.has_string_value())
          out.push_back(f.string_value());
        walk(f);
      }
    }
    if (v.has_list_value())
      for (const auto& i : v.list_value().values()) walk(i);
  };
  walk(dash);
  return out;
}

// The dashboard's queries are valid PromQL: promtool checks them as the
// expressions of recording rules.
TEST(DeployExamples, DashboardQueriesParse) {
  std::vector<std::string> queries = DashboardQueries();
  // A floor on the count, so that a dashboard from which nothing is extracted cannot pass.
  ASSERT_GT(queries.size(), 10u);
  std::string path = TempPath("dashboard_rules.yaml");
  {
    // The enclosing block closes and flushes the file before promtool reads it.
    std::ofstream out(path);
    out << "groups:\n- name: dashboard\n  rules:\n";
    int i = 0;
    for (std::string q : queries) {
      // Each variable gets a value that fits its place: a protocol inside a metric name, a
      // duration as a range, and a pattern for the job and instance matchers. A dollar sign left
      // over means a variable not handled here.
      q = std::regex_replace(q, std::regex(R"(\$\{protocol\})"), "mcp");
      q = std::regex_replace(q, std::regex(R"(\$__rate_interval)"), "1m");
      q = std::regex_replace(q, std::regex(R"(\$(job|instance))"), ".*");
      ASSERT_EQ(q.find('$'), std::string::npos) << "unknown variable: " << q;
      std::string quoted;
      // Inside a YAML single-quoted string only the quote itself needs escaping, by doubling: a'b
      // becomes a''b. Double quotes and backslashes in the PromQL stay as they are.
      for (char c : q)
        quoted += (c == '\'') ? std::string("''") : std::string(1, c);
      out << "  - record: q" << i++ << "\n    expr: '" << quoted << "'\n";
    }
  }
  std::string cmd = std::string(TARSEL_PROMTOOL) + " check rules " + path;
  // The result is a wait status, not an exit code, so the check below first asks whether the
  // command exited normally and then for its code.
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  std::remove(path.c_str());
}

// Returns the raw response, status line and headers included, or an empty string when the
// connection fails.
std::string Scrape(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // Under HTTP/1.0 without keep-alive the server closes the connection after its answer, which
    // is what ends the read loop below.
    std::string req = "GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  close(fd);
  return out;
}

// Every series the rules, their tests and the dashboard read is one the
// real binary exports, once a stream of each protocol has finished.
TEST(DeployExamples, RulesAndDashboardReadExportedSeries) {
  int port = FreePort();
  // With the conventions' opt-in, so that its series (a classified MCP
  // request) are there for the dashboard's conventions row too.
  GatewayProcess gw(
      {"--addr", "127.0.0.1:0", "--observability-json",
       R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(port) + "}}}"},
      {{"OTEL_SEMCONV_STABILITY_OPT_IN", "gen_ai_latest_experimental"}});
  std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // The last route names none of the three protocols, which makes the series for unknown appear.
  for (auto [protocol, version] :
       {std::pair{"mcp", ""}, std::pair{"a2a", "1.0"}, std::pair{"rest", ""},
        std::pair{"other", ""}}) {
    auto headers = Headers({{":path", "/x"}, {":method", "POST"}});
    SetRoute(headers, protocol, version);
    Exchange ex = RunExchange(
        channel,
        {headers, Body(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")});
    ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  }
  std::set<std::string> exported;
  std::string text = Scrape(port);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Cuts the line at the first brace or space, so both name{label="x"} 1 and name 1 give the
    // name. The HTTP header lines also end up in the set, without harm, as it is only searched for
    // metric names.
    exported.insert(line.substr(0, line.find_first_of("{ ")));
  }
  // Stops here with the scraped text if the scrape failed, before every name below is reported as
  // missing.
  ASSERT_TRUE(exported.count("gateway_mcp_requests_total")) << text;

  // The rules' own unit tests are included, so they cannot feed the rules a series that the
  // gateway does not export.
  std::string rules = ReadFile(kDeploy + "/prometheus/rules.yaml") +
                      ReadFile(kDeploy + "/prometheus/rules_test.yaml");
  std::string dashboard;
  // The line break keeps the end of one query from joining the start of the next into a false
  // name.
  for (const auto& q : DashboardQueries()) dashboard += q + "\n";
  for (const auto& [what, names] :
       {std::pair{"rules", MetricNames(rules)},
        std::pair{"dashboard", MetricNames(dashboard)}}) {
    // Guards against a pattern that no longer matches the files, which would leave the loop below
    // with nothing to check.
    EXPECT_GT(names.size(), 5u) << what;
    for (const auto& name : names)
      EXPECT_TRUE(exported.count(name))
          << what << " reads " << name << ", which the gateway does not export";
  }
  // Gives up the client's connection before the signal, so that it is not still held while the
  // gateway shuts down; the gateway must then exit with status 0.
  channel.reset();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
