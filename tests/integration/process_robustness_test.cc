// What the environment does to the real binary must never end it at once:
// a log reader that goes away, a hang-up, OTLP headers gRPC would refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/loopback.h"
#include "telemetry/otlp_receiver.h"

namespace tarsel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<ep::ProcessingRequest> McpPing() {
  ep::ProcessingRequest headers =
      Headers({{":method", "POST"}, {":path", "/mcp"}});
  SetRoute(headers, "mcp");
  return {headers, Body(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")};
}

// Waits until `pid` has ended or `limit` passes; its wait status, or -1.
int WaitPid(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    if (Clock::now() >= until) return -1;
    poll(nullptr, 0, 20);
  }
}

// Starts the gateway with `args` (after the binary), its standard output
// `out` and standard error /dev/null, as a service manager would: default
// signal dispositions and no blocked signals.
pid_t Spawn(std::vector<std::string> args, int out) {
  args.insert(args.begin(), TARSEL_GATEWAY_BIN);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(devnull, 2);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(devnull);
  return pid;
}

// Reads `fd` until the gateway's "started" line; its ext_proc address, or ""
// (with what was read in `seen`).
std::string ReadStarted(int fd, std::string& seen) {
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    const size_t at = seen.find("\"msg\":\"started\"");
    if (at == std::string::npos) continue;
    const std::string key = "\"address\":\"";
    const size_t a = seen.find(key, at);
    if (a == std::string::npos) continue;
    return seen.substr(a + key.size(),
                       seen.find('"', a + key.size()) - a - key.size());
  }
  return "";
}

std::vector<std::string> DebugArgs(int admin) {
  return {
      "--addr",
      "127.0.0.1:0",
      "--log-level",
      "debug",
      "--observability-json",
      R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(admin) + "}}}"};
}

// Kills the gateway when a failed assertion leaves the test early.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Ends the gateway with SIGTERM; expects exit status 0.
void ExpectCleanExit(pid_t pid) {
  kill(pid, SIGTERM);
  const int st = WaitPid(pid, 30s);
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

// The reader of standard output goes away (a log shipper restarting, a
// dying "| tee"): the next lines fail to write, and the gateway serves on.
TEST(ProcessRobustness, ClosedStdoutNeverEndsTheProcess) {
  const int admin = FreePort();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = Spawn(DebugArgs(admin), out[1]);
  ASSERT_GE(pid, 0);
  KillOnExit guard{pid};
  close(out[1]);

  // Read until the gateway is up, then go away.
  std::string seen;
  const std::string target = ReadStarted(out[0], seen);
  close(out[0]);
  ASSERT_FALSE(target.empty()) << seen;

  // Every exchange logs at debug level, now into a pipe without a reader.
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  for (int i = 0; i < 3; ++i) {
    Exchange ex = RunExchange(channel, McpPing());
    EXPECT_TRUE(ex.status.ok()) << i << ": " << ex.status.error_message();
    EXPECT_EQ(ex.responses.size(), 2u) << i;
  }
  EXPECT_NE(HttpGet(admin, "/healthz"), "");
  EXPECT_EQ(WaitPid(pid, 0ms), -1) << "the gateway ended";
  ExpectCleanExit(pid);
  guard.pid = -1;
}

// The reader of standard output stops reading but keeps the pipe open (a
// stuck log shipper): log lines that do not fit are dropped, streams and
// probes go on, and the process still ends in time.
TEST(ProcessRobustness, StuckStdoutReaderHoldsUpNoStream) {
  const int admin = FreePort();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);  // full after a few exchanges
  std::vector<std::string> args = DebugArgs(admin);
  args.insert(args.end(), {"--log-buffer", "64KiB"});
  const pid_t pid = Spawn(args, out[1]);
  ASSERT_GE(pid, 0);
  KillOnExit guard{pid};
  close(out[1]);
  std::string seen;
  const std::string target = ReadStarted(out[0], seen);
  ASSERT_FALSE(target.empty()) << seen;

  // Each exchange writes debug lines: the pipe fills within a few, the log
  // queue within some hundreds. Each exchange has 10 s; a stream thread
  // blocked on the pipe would never finish one.
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  for (int i = 0; i < 500; ++i) {
    Exchange ex = RunExchange(channel, McpPing());
    ASSERT_TRUE(ex.status.ok()) << i << ": " << ex.status.error_message();
    if (i % 100 == 0) {
      EXPECT_NE(HttpGet(admin, "/healthz"), "") << i;
    }
  }
  // Reading again, the lines left out are counted, once what was queued
  // before them has been written; after that, lines are kept again.
  std::promise<void> counted;
  std::thread reader([&] {
    bool told = false;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<size_t>(n));
      if (!told && seen.find(R"("msg":"log lines dropped","dropped":)") !=
                       std::string::npos) {
        told = true;
        counted.set_value();
      }
    }
  });
  EXPECT_EQ(counted.get_future().wait_for(30s), std::future_status::ready);
  ExpectCleanExit(pid);
  guard.pid = -1;
  reader.join();
  close(out[0]);
  EXPECT_NE(seen.find(R"("msg":"shutting down")"), std::string::npos);
}

// A hang-up ends the process in order, like SIGTERM: a stream in flight
// runs to its end and the exit status is 0.
TEST(ProcessRobustness, HangUpDrainsStreamsInFlight) {
  GatewayProcess gw({"--addr", "127.0.0.1:0"});
  const std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = ep::ExternalProcessor::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto stream = stub->Process(&ctx);
  const std::vector<ep::ProcessingRequest> requests = McpPing();
  ep::ProcessingResponse resp;
  ASSERT_TRUE(stream->Write(requests[0]));
  ASSERT_TRUE(stream->Read(&resp));

  gw.Signal(SIGHUP);
  ASSERT_TRUE(gw.WaitForLine("\"msg\":\"shutting down\""))
      << "SIGHUP did not begin the shutdown";
  // A second hang-up while draining changes nothing.
  gw.Signal(SIGHUP);
  ASSERT_TRUE(stream->Write(requests[1]));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_TRUE(resp.has_request_body());
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(gw.Wait(), 0);
}

// OTLP headers that gRPC would refuse (it aborts the process over them at
// the first export) are dropped and reported by position; the good ones
// still reach the collector with every export, and the gateway serves on.
TEST(ProcessRobustness, OtlpHeadersGrpcWouldRefuseAreDroppedNotFatal) {
  telemetry::testing::OtlpReceiver receiver;
  const std::string endpoint = receiver.endpoint();
  const std::string doc =
      R"({"Metrics":{"OTLP":{"Endpoint":")" + endpoint +
      R"(","Insecure":true}},"Tracing":{"Enabled":true,"SampleRatio":1,)"
      R"("OTLP":{"Endpoint":")" +
      endpoint + R"(","Insecure":true}}})";
  GatewayProcess gw(
      {"--addr", "127.0.0.1:0", "--observability-json", doc},
      {{"OTEL_EXPORTER_OTLP_HEADERS",
        "x-good=one,bad key=s3cr3t,x=a%0As3cr3t,x-tenant=Zürich-s3cr3t,"
        "grpc-x=s3cr3t,bad:key=s3cr3t,x-also=two"},
       {"OTEL_METRIC_EXPORT_INTERVAL", "100"},
       {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
  const std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty()) << "start-up failed";
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Exchange ex = RunExchange(channel, McpPing());
  ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();

  // Both signals export, repeatedly, with the good headers.
  const auto until = Clock::now() + 30s;
  while ((receiver.spans().empty() || receiver.metrics().size() < 3) &&
         Clock::now() < until) {
    poll(nullptr, 0, 20);
  }
  EXPECT_FALSE(receiver.spans().empty()) << "no span exported";
  EXPECT_GE(receiver.metrics().size(), 3u) << "metrics not exported";
  const auto md = receiver.last_metadata();
  ASSERT_EQ(md.count("x-good"), 1u);
  EXPECT_EQ(md.find("x-good")->second, "one");
  ASSERT_EQ(md.count("x-also"), 1u);
  EXPECT_EQ(md.find("x-also")->second, "two");
  EXPECT_EQ(md.count("x-tenant"), 0u);
  EXPECT_EQ(gw.Wait(0ms), -1) << "the gateway ended";

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  ASSERT_TRUE(gw.WaitOutputClosed());
  // Each dropped member is reported once per signal, by position only.
  int reported = 0;
  for (const std::string& line : gw.StdoutLines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (line.find("OTEL_EXPORTER_OTLP_HEADERS: member ") != std::string::npos)
      ++reported;
  }
  EXPECT_EQ(reported, 2 * 5);
}

}  // namespace
}  // namespace tarsel::testing
