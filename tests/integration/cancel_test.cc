// Clients that reset their ext_proc stream without half-closing it, as a
// proxy does when its downstream client goes away, through the real binary:
// each such stream is counted "canceled" in its completion line, whichever
// client library sent the reset and at whichever phase. gRPC C++ and grpc-js
// send their cancel differently (grpc-js sends a half-close together with
// the reset), so both are driven.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/loopback.h"

namespace tarsel::testing {
namespace {

// Streams per phase and client: a wrong classification is not a rare race,
// but a few streams show one that is.
constexpr int kStreams = 10;

ep::ProcessingRequest Routed(ep::ProcessingRequest req,
                             const std::string& protocol,
                             const std::string& version = "") {
  SetRoute(req, protocol, version);
  return req;
}

ep::ProcessingRequest EventStreamHeaders() {
  ep::ProcessingRequest req;
  auto* headers = req.mutable_response_headers()->mutable_headers();
  for (auto [k, v] : {std::pair{":status", "200"},
                      std::pair{"content-type", "text/event-stream"}}) {
    auto* h = headers->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}

ep::ProcessingRequest EventChunk() {
  ep::ProcessingRequest req;
  req.mutable_response_body()->set_body(
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":"
      "\"notifications/progress\",\"params\":{\"progress\":1}}\n\n");
  return req;
}

struct Phase {
  const char* name;
  const char* protocol;                     // of the completion lines
  std::vector<ep::ProcessingRequest> sent;  // each answered before the reset
  bool canceled;  // whether the reset comes before the exchange is over
};

std::vector<Phase> Phases() {
  const std::string tools_call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
      R"("params":{"name":"github__create_issue"}})";
  const std::string a2a_stream =
      R"({"jsonrpc":"2.0","id":1,"method":"message/stream","params":)"
      R"({"message":{"role":"user","messageId":"m1","parts":[)"
      R"({"kind":"text","text":"hi"}]}}})";
  return {
      {"rest: after the request headers",
       "rest",
       {Routed(Headers({{":method", "GET"}, {":path", "/items"}}), "rest")},
       true},
      {"mcp: with the request body still expected",
       "mcp",
       {Headers({{":method", "POST"}, {":path", "/mcp"}})},
       true},
      {"a2a: after the response headers of an event stream",
       "a2a",
       {Routed(Headers({{":method", "POST"}, {":path", "/a2a"}}), "a2a", "0.2"),
        Body(a2a_stream), EventStreamHeaders()},
       true},
      // The phase handler told the proxy not to send the response body, but
      // a proxy that does not admit that sends it anyway.
      {"mcp: inside an event stream",
       "mcp",
       {Headers({{":method", "POST"}, {":path", "/mcp"}}), Body(tools_call),
        EventStreamHeaders(), EventChunk()},
       true},
      // Told not to send the response body, the proxy has nothing more to
      // send once the response headers are answered: its close is a normal
      // end.
      {"mcp: after the answered response headers",
       "mcp",
       {Headers({{":method", "POST"}, {":path", "/mcp"}}), Body(tools_call),
        EventStreamHeaders()},
       false},
  };
}

// Runs kStreams streams against `target`, each sending `sent` and then
// resetting; adds a failure when the client sees anything unexpected.
using Client = std::function<void(const std::string& target,
                                  const std::vector<ep::ProcessingRequest>&)>;

void CppClient(const std::string& target,
               const std::vector<ep::ProcessingRequest>& sent) {
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = ep::ExternalProcessor::NewStub(channel);
  for (int i = 0; i < kStreams; ++i) {
    grpc::ClientContext ctx;
    auto stream = stub->Process(&ctx);
    for (const auto& req : sent) {
      ASSERT_TRUE(stream->Write(req));
      ep::ProcessingResponse resp;
      ASSERT_TRUE(stream->Read(&resp));
    }
    ctx.TryCancel();
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

bool HaveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

void JsClient(const std::string& target,
              const std::vector<ep::ProcessingRequest>& sent) {
  std::string doc = R"({"target":")" + target + R"(","streams":)" +
                    std::to_string(kStreams) + R"(,"messages":[)";
  for (size_t i = 0; i < sent.size(); ++i)
    doc += (i ? ",\"" : "\"") + Hex(sent[i].SerializeAsString()) + "\"";
  doc += "]}";
  std::string input = TempPath("cancel.json");
  std::ofstream(input) << doc;
  const std::string dir = std::string(TARSEL_TESTS_DIR) + "/js";
  const std::string cmd = "cd '" + dir +
                          "' && timeout 120 node cancel_client.js < '" + input +
                          "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  unlink(input.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << out << "(the client's packages come from scripts/deps.sh)";
  EXPECT_EQ(out, "canceled " + std::to_string(kStreams) + "\n");
}

// Completion lines by protocol and outcome.
std::map<std::string, int> Completions(GatewayProcess& gw) {
  std::map<std::string, int> n;
  auto field = [](const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return std::string("?");
    at += key.size() + 4;
    return line.substr(at, line.find('"', at) - at);
  };
  for (const std::string& l : gw.StdoutLines()) {
    if (l.find("\"msg\":\"gateway observation completed\"") ==
        std::string::npos)
      continue;
    ++n[field(l, "protocol") + "/" + field(l, "outcome")];
  }
  return n;
}

void ExpectOutcomes(const Client& client,
                    const std::vector<std::string>& flags = {}) {
  for (const Phase& phase : Phases()) {
    SCOPED_TRACE(phase.name);
    const std::string doc = R"({"Metrics":{"Prometheus":{"Port":)" +
                            std::to_string(FreePort()) + "}}}";
    std::vector<std::string> args = {
        "--addr", "127.0.0.1:0",          "--log-level",
        "debug",  "--observability-json", doc};
    args.insert(args.end(), flags.begin(), flags.end());
    GatewayProcess gw(args);
    const std::string target = gw.WaitStarted();
    ASSERT_FALSE(target.empty());
    client(target, phase.sent);
    // The graceful stop waits for every stream, so once the process is gone
    // every completion line is in.
    gw.Signal(SIGTERM);
    ASSERT_EQ(gw.Wait(), 0);
    ASSERT_TRUE(gw.WaitOutputClosed());
    std::map<std::string, int> seen = Completions(gw);
    const std::string canceled = std::string(phase.protocol) + "/canceled";
    int total = 0;
    for (const auto& [key, n] : seen) total += n;
    EXPECT_EQ(total, kStreams);
    EXPECT_EQ(seen[canceled], phase.canceled ? kStreams : 0)
        << ::testing::PrintToString(seen);
    for (const std::string& l : gw.StdoutLines())
      EXPECT_EQ(l.find("\"level\":\"ERROR\""), std::string::npos) << l;
  }
}

TEST(ClientResets, GrpcCppTryCancelIsCanceledAtEveryPhase) {
  ExpectOutcomes(CppClient);
}

TEST(ClientResets, GrpcJsCancelIsCanceledAtEveryPhase) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed (scripts/deps.sh)";
  // grpc-js half-closes and resets a moment apart: the grace tells that
  // from an early end.
  ExpectOutcomes(JsClient, {"--reset-grace", "100ms"});
}

}  // namespace
}  // namespace tarsel::testing
