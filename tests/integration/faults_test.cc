// Faults around the real binary: a collector that is down, refuses or
// hangs; clients that reset their streams at every phase or drop the
// connection; messages at the receive limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/gateway_process.h"
#include "support/loopback.h"
#include "telemetry/otlp_receiver.h"

namespace tarsel::testing {
namespace {

using tarsel::testing::ConnectLoopback;
using tarsel::testing::FreePort;
using tarsel::testing::HttpGet;

using std::chrono::steady_clock;
using Mode = telemetry::testing::OtlpReceiver::Mode;

const char kToolsCall[] = R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                          R"("params":{"name":"github__create_issue"}})";

// A credential as an operator would hand it to the exporters.
const char kSecret[] = "s3cr3t-7f0c2a9e";

int CountLines(GatewayProcess& gw, const std::string& needle) {
  int n = 0;
  for (const std::string& l : gw.StdoutLines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

std::string AllOutput(GatewayProcess& gw) {
  std::string out;
  for (const auto& lines : {gw.StdoutLines(), gw.StderrLines()})
    for (const std::string& l : lines) out += l + "\n";
  return out;
}

ep::ProcessingRequest ResponseHeaders() {
  ep::ProcessingRequest req;
  auto* h = req.mutable_response_headers()->mutable_headers()->add_headers();
  h->set_key(":status");
  h->set_raw_value("200");
  return req;
}

ep::ProcessingRequest ResponseBody() {
  ep::ProcessingRequest req;
  req.mutable_response_body()->set_body(
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})");
  req.mutable_response_body()->set_end_of_stream(true);
  return req;
}

// Every phase of one MCP exchange.
std::vector<ep::ProcessingRequest> FullExchange() {
  return {Headers({{":path", "/mcp"}, {"x-mcp-tool", "forged"}}),
          Body(kToolsCall), ResponseHeaders(), ResponseBody()};
}

// The tool call was stamped: the client's header removed, method and tool
// set.
void ExpectServed(const Exchange& ex) {
  ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  ASSERT_EQ(ex.responses.size(), 4u);
  EXPECT_EQ(ex.responses[0]
                .request_headers()
                .response()
                .header_mutation()
                .remove_headers_size(),
            1);
  EXPECT_EQ(ex.responses[1]
                .request_body()
                .response()
                .header_mutation()
                .set_headers_size(),
            2);
}

// Whatever the collector does, streams are served as usual, the process
// stops within its 5 seconds of telemetry shutdown, and the credential
// given for the collector shows up in no log line.
TEST(CollectorFaults, StreamsAndShutdownDoNotDependOnTheCollector) {
  struct Case {
    const char* name;
    bool down;
    Mode mode;
  };
  const Case cases[] = {
      {"accepting", false, Mode::kAccept},
      {"down", true, Mode::kAccept},
      {"refusing", false, Mode::kInvalid},
      {"unavailable", false, Mode::kUnavailable},
      {"hanging", false, Mode::kHang},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    telemetry::testing::OtlpReceiver receiver;
    receiver.set_mode(tc.mode);
    std::string endpoint = tc.down ? "127.0.0.1:" + std::to_string(FreePort())
                                   : receiver.endpoint();
    std::string doc = R"({"Metrics":{"Prometheus":{"Port":0},"OTLP":{)"
                      R"("Endpoint":")" +
                      endpoint +
                      R"(","Insecure":true}},"Tracing":{"Enabled":true,)"
                      R"("SampleRatio":1,"OTLP":{"Endpoint":")" +
                      endpoint + R"(","Insecure":true}}})";
    GatewayProcess gw(
        {"--addr", "127.0.0.1:0", "--log-level", "debug",
         "--observability-json", doc},
        {{"OTEL_EXPORTER_OTLP_HEADERS", std::string("authorization=Bearer%20") +
                                            kSecret + ",x-api-key=" + kSecret},
         {"OTEL_METRIC_EXPORT_INTERVAL", "100"},
         {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
    std::string target = gw.WaitStarted();
    ASSERT_FALSE(target.empty());
    auto channel =
        grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    for (int i = 0; i < 20; ++i) {
      Exchange ex = RunExchange(channel, FullExchange());
      ASSERT_NO_FATAL_FAILURE(ExpectServed(ex)) << i;
    }

    auto t0 = steady_clock::now();
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(std::chrono::seconds(30)), 0);
    // 5 seconds for the telemetry shutdown; the rest is slack for a busy
    // machine, far below what an exporter without a deadline would take.
    EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(9));
    ASSERT_TRUE(gw.WaitOutputClosed());

    if (!tc.down) {
      // The exporters did try, so the fault was met.
      EXPECT_GT(receiver.calls(), 0);
      auto md = receiver.last_metadata();
      auto auth = md.find("authorization");
      ASSERT_NE(auth, md.end());
      EXPECT_EQ(auth->second, std::string("Bearer ") + kSecret);
    }
    if (tc.mode == Mode::kAccept && !tc.down) {
      EXPECT_FALSE(receiver.spans().empty());
      EXPECT_FALSE(receiver.metrics().empty());
      // The credential travels as a header, never as telemetry data.
      for (const auto& req : receiver.spans())
        EXPECT_EQ(req.SerializeAsString().find(kSecret), std::string::npos);
      for (const auto& req : receiver.metrics())
        EXPECT_EQ(req.SerializeAsString().find(kSecret), std::string::npos);
    }
    std::string out = AllOutput(gw);
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    EXPECT_EQ(CountLines(gw, "\"level\":\"ERROR\""), 0) << out;
  }
}

// Cancels the stream after `sent` requests of the full exchange, with the
// answer to the last one read or not.
void ResetAfter(const std::shared_ptr<grpc::Channel>& channel, size_t sent,
                bool read_last) {
  auto stub = ep::ExternalProcessor::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  std::vector<ep::ProcessingRequest> reqs = FullExchange();
  for (size_t i = 0; i < sent; ++i) {
    ASSERT_TRUE(stream->Write(reqs[i])) << i;
    ep::ProcessingResponse resp;
    if (i + 1 < sent || read_last) {
      ASSERT_TRUE(stream->Read(&resp)) << i;
    }
  }
  ctx.TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A client that resets its stream at any phase ends only that stream: no
// error line, its observation is closed as canceled, other streams are
// served, and a graceful stop finds nothing left open.
TEST(ClientFaults, ResetAtEveryPhaseEndsOnlyThatStream) {
  int port = FreePort();
  std::string doc =
      R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(port) + "}}}";
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--log-level", "debug",
                     "--observability-json", doc});
  std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(gw.WaitForLine("admin endpoint listening"));
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());

  const size_t phases = FullExchange().size();
  // The gateway declines the response body of an MCP route, so the exchange
  // is over once the response headers (the third phase) are answered.
  const size_t last = 3;
  int resets = 0, served = 0;
  // Streams whose first request the gateway has answered, so surely
  // observed, and whose exchange was not over: a reset after the answer to
  // the last phase is the proxy's ordinary close.
  int observed_resets = 0;
  // Streams whose exchange was surely over at the reset, and the one with no
  // message at all.
  int not_canceled = 0;
  for (size_t sent = 0; sent <= phases; ++sent) {
    for (bool read_last : {false, true}) {
      if (sent == 0 && read_last) continue;
      SCOPED_TRACE(std::to_string(sent) + (read_last ? " read" : " unread"));
      ASSERT_NO_FATAL_FAILURE(ResetAfter(channel, sent, read_last));
      ++resets;
      if ((sent > 1 || read_last) && sent < last) ++observed_resets;
      if (sent == 0 || (sent == last && read_last) || sent > last)
        ++not_canceled;
      // The stream beside it is unaffected.
      ASSERT_NO_FATAL_FAILURE(
          ExpectServed(RunExchange(channel, FullExchange())));
      ++served;
    }
  }

  // Connections dropped at the transport: a partial preface, a preface and
  // garbage, a connection closed at once.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  int grpc_port = std::stoi(target.substr(target.rfind(':') + 1));
  for (std::string bytes : {preface.substr(0, 10),
                            preface + std::string(64, '\xff'), std::string()}) {
    int fd = ConnectLoopback(grpc_port);
    ASSERT_GE(fd, 0);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectServed(RunExchange(channel, FullExchange())));
  ++served;
  EXPECT_NE(HttpGet(port, "/healthz"), "");

  // The graceful stop waits for every stream, so once the process is gone
  // every stream's end has been seen and logged.
  channel.reset();
  gw.Signal(SIGTERM);
  ASSERT_EQ(gw.Wait(), 0) << "a reset stream was left open";
  ASSERT_TRUE(gw.WaitOutputClosed());
  std::string out = AllOutput(gw);
  EXPECT_EQ(out.find("stream recv failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("stream send failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
  const int canceled = CountLines(gw, "\"outcome\":\"canceled\"");
  EXPECT_GE(canceled, observed_resets) << out;
  EXPECT_LE(canceled, resets - not_canceled) << out;
  // Streams not canceled: those served, those reset once their exchange was
  // over, and the one reset right after its last phase was sent when the
  // gateway had answered that phase before the reset arrived.
  const int ended = CountLines(gw, "gateway observation completed") - canceled;
  EXPECT_GE(ended, served + not_canceled - 1) << out;
  EXPECT_LE(ended, served + not_canceled) << out;
}

// A body that makes the request message exactly `size` bytes long.
ep::ProcessingRequest BodyOfMessageSize(size_t size) {
  std::string body = kToolsCall;
  ep::ProcessingRequest req = Body(body);
  while (req.ByteSizeLong() != size) {
    size_t now = req.ByteSizeLong();
    if (now < size)
      body.append(size - now, ' ');
    else
      body.resize(body.size() - 1);
    req = Body(body);
  }
  return req;
}

// The received-message limit is 4 MiB: a message of exactly that size is
// processed like any other, one byte more ends that stream alone with
// RESOURCE_EXHAUSTED and one line.
TEST(MessageLimits, FourMiBPassesAndOneByteMoreFails) {
  GatewayProcess gw({"--addr", "127.0.0.1:0"});
  std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  const size_t kLimit = size_t{4} << 20;

  ep::ProcessingRequest exact = BodyOfMessageSize(kLimit);
  ASSERT_EQ(exact.ByteSizeLong(), kLimit);
  Exchange ok = RunExchange(channel, {Headers({{":path", "/mcp"}}), exact});
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  ASSERT_EQ(ok.responses.size(), 2u);
  // Decoded despite its size: the tool call is stamped.
  EXPECT_EQ(ok.responses[1]
                .request_body()
                .response()
                .header_mutation()
                .set_headers_size(),
            2);

  ep::ProcessingRequest over = BodyOfMessageSize(kLimit + 1);
  Exchange bad = RunExchange(channel, {Headers({{":path", "/mcp"}}), over});
  EXPECT_EQ(bad.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_TRUE(gw.WaitForLine("\"msg\":\"stream recv failed\""));
  EXPECT_TRUE(gw.WaitForLine("larger than max (" + std::to_string(kLimit + 1) +
                             " vs."));

  ExpectServed(RunExchange(channel, FullExchange()));
  EXPECT_EQ(CountLines(gw, "\"msg\":\"stream recv failed\""), 1);
  channel.reset();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
