// The admin endpoint and the telemetry start-up through the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/gateway_process.h"
#include "support/loopback.h"
#include "telemetry/otlp_receiver.h"

namespace tarsel::testing {
namespace {

using tarsel::testing::FreePort;

namespace http = boost::beast::http;
using Reply = http::response<http::string_body>;

// One GET on a connection of its own; nullopt when the connection is refused
// or the answer is not complete within 5 seconds.
std::optional<Reply> Get(int port, const std::string& target,
                         const std::string& accept = "") {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!accept.empty()) req += "Accept: " + accept + "\r\n";
  req += "Connection: close\r\n\r\n";
  const std::string got = tarsel::testing::SendAndRead(port, req);
  if (got.empty()) return std::nullopt;
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(got), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

std::string Scrape(const std::string& doc) {
  return R"({"Metrics":{"Prometheus":{"Port":)" + doc + "}}}";
}

// Runs promtool on a scrape body; returns its findings, empty when clean.
// "check metrics" reads only the text format; OpenMetrics goes through the
// strict parser of promtool's block import, which wants sample timestamps.
std::string Promtool(const std::string& body, bool open_metrics = false) {
  std::string path = TempPath("scrape.txt");
  std::string out = path + ".out";
  std::string blocks = path + ".blocks";
  std::string cmd = "promtool check metrics < " + path;
  if (open_metrics) {
    std::string stamped;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      stamped += line;
      if (!line.starts_with("#")) stamped += " 1700000000";
      stamped += "\n";
    }
    { std::ofstream(path) << stamped; }
    cmd = "promtool tsdb create-blocks-from openmetrics " + path + " " + blocks;
  } else {
    std::ofstream(path) << body;
  }
  int rc = std::system((cmd + " > " + out + " 2>&1").c_str());
  std::system(("rm -rf " + blocks).c_str());
  std::ifstream in(out);
  std::string findings((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
  unlink(path.c_str());
  unlink(out.c_str());
  if (WEXITSTATUS(rc) != 0 && findings.empty()) findings = "promtool failed";
  return WEXITSTATUS(rc) == 0 ? "" : findings;
}

int CountIn(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const std::string& l : lines)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// Asks "/readyz" until it answers 200 or 10 seconds pass; the last answer.
std::optional<Reply> WaitReady(int port) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<Reply> res;
  for (;;) {
    res = Get(port, "/readyz");
    if ((res && res->result_int() == 200) ||
        std::chrono::steady_clock::now() >= until)
      return res;
    poll(nullptr, 0, 20);
  }
}

TEST(AdminEndpoint, ProbesAndScrape) {
  int port = FreePort();
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--observability-json",
                     Scrape(std::to_string(port))});
  ASSERT_FALSE(gw.WaitStarted().empty());
  ASSERT_TRUE(gw.WaitForLine("admin endpoint listening"));
  std::optional<Reply> health = Get(port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);
  EXPECT_EQ(health->body(), "ok\n");
  // "started" and "admin endpoint listening" may come before the serving
  // task has begun: readiness is an event to wait for, as a probe would.
  std::optional<Reply> ready = WaitReady(port);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->result_int(), 200u);
  EXPECT_EQ(ready->body(), "ready\n");
  // An absolute-form target routes on its path.
  std::optional<Reply> absolute =
      Get(port, "http://127.0.0.1:" + std::to_string(port) + "/healthz");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->result_int(), 200u);
  EXPECT_EQ(absolute->body(), "ok\n");
  std::optional<Reply> slash = Get(port, "/healthz/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->result_int(), 404u);

  std::optional<Reply> text = Get(port, "/metrics");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->result_int(), 200u);
  EXPECT_NE(text->body().find("process_resident_memory_bytes"),
            std::string::npos);
  EXPECT_NE(text->body().find("target_info{"), std::string::npos);
  EXPECT_NE(text->body().find("service_name=\"tarsel-mcp-gateway\""),
            std::string::npos);
  EXPECT_EQ(Promtool(text->body()), "");

  std::optional<Reply> open =
      Get(port, "/metrics", "application/openmetrics-text; version=1.0.0");
  ASSERT_TRUE(open);
  EXPECT_NE(std::string((*open)[http::field::content_type]).find("openmetrics"),
            std::string::npos);
  EXPECT_EQ(Promtool(open->body(), true), "");

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

TEST(AdminEndpoint, PortInUseKeepsExtProcServing) {
  int port = FreePort();
  int blocker = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  int off = 0;
  setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  GatewayProcess gw({"--addr", "127.0.0.1:0", "--observability-json",
                     Scrape(std::to_string(port))});
  std::string target = gw.WaitStarted();
  ASSERT_TRUE(gw.WaitForLine(
      "\"msg\":\"admin endpoint unavailable; metrics will not be scrapable\""));
  int errors = 0;
  for (const auto& l : gw.StdoutLines())
    errors += l.find("\"level\":\"ERROR\"") != std::string::npos;
  EXPECT_EQ(errors, 2);
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Exchange ex = RunExchange(channel, {Headers({{":path", "/mcp"}})});
  EXPECT_TRUE(ex.status.ok());
  channel.reset();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  close(blocker);
}

TEST(AdminEndpoint, NoEndpointWhenMetricsAreOffOrPortIsZero) {
  int port = FreePort();
  for (const std::string& doc :
       {R"({"Metrics":{"Enabled":false,"Prometheus":{"Port":)" +
            std::to_string(port) + "}}}",
        Scrape("0")}) {
    GatewayProcess gw({"--addr", "127.0.0.1:0", "--observability-json", doc});
    ASSERT_FALSE(gw.WaitStarted().empty()) << doc;
    EXPECT_FALSE(gw.WaitForLine("admin endpoint listening",
                                std::chrono::milliseconds(300)));
    EXPECT_FALSE(Get(port, "/healthz")) << doc;
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(), 0);
  }
}

// Binds a loopback port and keeps it, so that anyone else's bind of it
// fails; returns the port, or -1.
int HoldPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(*fd, 1) != 0)
    return -1;
  socklen_t len = sizeof sa;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// The document names free ports for both listeners, and the test holds
// them: had the gateway tried to bind either before reading the document
// through, its bind would have failed and been logged.
TEST(AdminEndpoint, InvalidDocumentStopsBeforeAnyPortIsBound) {
  int admin_fd, grpc_fd;
  int admin_port = HoldPort(&admin_fd);
  int grpc_port = HoldPort(&grpc_fd);
  ASSERT_GT(admin_port, 0);
  ASSERT_GT(grpc_port, 0);
  std::string sock = TempPath("never.sock");
  for (const std::string& listener :
       {std::string("--addr=127.0.0.1:") + std::to_string(grpc_port),
        "--socket=" + sock}) {
    SCOPED_TRACE(listener);
    // Valid up to its last member, whose type is wrong.
    GatewayProcess gw({listener, "--observability-json",
                       R"({"Metrics":{"Prometheus":{"Port":)" +
                           std::to_string(admin_port) +
                           R"(}},"Tracing":{"SampleRatio":"all"}})"});
    EXPECT_EQ(gw.Wait(), 1);
    auto line = gw.WaitForLine("invalid observability configuration");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("SampleRatio"), std::string::npos) << *line;
    std::vector<std::string> errors;
    for (const std::string& l : gw.StdoutLines())
      if (l.find("\"level\":\"ERROR\"") != std::string::npos)
        errors.push_back(l);
    // The one ERROR is the document's: no bind was tried.
    EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(gw.StderrLines(), std::vector<std::string>{});
    EXPECT_EQ(access(sock.c_str(), F_OK), -1);
  }
  // Still ours: nobody took them over.
  for (int port : {admin_port, grpc_port}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  close(admin_fd);
  close(grpc_fd);
}

// Both pipelines push to the receiver: a stream's span, the metrics of the
// last push at shutdown, and nothing fails on the way out.
TEST(Telemetry, OtlpPipelinesStartAndStopCleanly) {
  telemetry::testing::OtlpReceiver receiver;
  std::string doc =
      R"({"Metrics":{"Prometheus":{"Port":0},"OTLP":{"Endpoint":")" +
      receiver.endpoint() +
      R"(","Insecure":true}},"Tracing":{"Enabled":true,"SampleRatio":1,"OTLP":{"Endpoint":")" +
      receiver.endpoint() + R"(","Insecure":true}}})";
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--observability-json", doc});
  std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  EXPECT_TRUE(gw.WaitForLine("\"msg\":\"tracing enabled\""));
  EXPECT_TRUE(gw.WaitForLine("\"msg\":\"otlp metrics push enabled\""));
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Exchange ex = RunExchange(
      channel, {Headers({{":path", "/mcp"}}),
                Body(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")});
  ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  // Metrics are pushed when the process stops, if not before.
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  EXPECT_TRUE(gw.WaitForLine("\"msg\":\"shutting down\""));
  ASSERT_TRUE(gw.WaitOutputClosed());  // every line in before counting
  // No scrape port: no admin endpoint.
  EXPECT_EQ(CountIn(gw.StdoutLines(), "admin endpoint listening"), 0);
  EXPECT_EQ(CountIn(gw.StdoutLines(), "telemetry shutdown failed"), 0);
  EXPECT_EQ(CountIn(gw.StdoutLines(), "telemetry export error"), 0);

  std::vector<std::string> span_names;
  for (const auto& req : receiver.spans())
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) span_names.push_back(s.name());
  EXPECT_EQ(span_names, std::vector<std::string>{"mcp tools/list"});

  bool counted = false;
  for (const auto& req : receiver.metrics())
    for (const auto& rm : req.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics())
          if (m.name() == "gateway.mcp.requests")
            for (const auto& p : m.sum().data_points())
              counted = counted || p.as_int() == 1;
  EXPECT_TRUE(counted) << "no push counted the stream";
}

}  // namespace
}  // namespace tarsel::testing
