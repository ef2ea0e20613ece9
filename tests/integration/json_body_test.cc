// Valid JSON that clients really send, with lone surrogate escapes and
// numbers beyond any double, through the real binary: a body or document
// refused here would let the call reach the upstream without our headers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway_process.h"

namespace tarsel::testing {
namespace {

using Pair = std::pair<std::string, std::string>;

// Asks for the HITL header on tools/call of create_ tools. `extra` goes into
// the rule list's object, where no member reads it.
std::string Policy(const std::string& extra = "") {
  return R"({"paths":[{"path":"/mcp",)" + extra +
         R"("headers":[{"name":"x-mcp-method","exact":"tools/call"},)"
         R"({"name":"x-mcp-tool","regex":"^create_"},)"
         R"({"name":"x-mcp-hitl","present":true}]}]})";
}

std::string ToolsCall(const std::string& arguments,
                      const std::string& id = "7") {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"github__create_issue",)"
         R"("arguments":)" +
         arguments + "}}";
}

std::vector<Pair> Stamped(const ep::ProcessingResponse& r) {
  std::vector<Pair> out;
  for (const auto& h :
       r.request_body().response().header_mutation().set_headers())
    out.emplace_back(h.header().key(), h.header().raw_value());
  return out;
}

const std::vector<Pair> kAllThree{{"x-mcp-method", "tools/call"},
                                  {"x-mcp-tool", "create_issue"},
                                  {"x-mcp-hitl", "true"}};

class JsonBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No admin endpoint: other test binaries may hold its port.
    gw_ = std::make_unique<GatewayProcess>(std::vector<std::string>{
        "--addr", "127.0.0.1:0", "--observability-json",
        R"({"Metrics":{"Enabled":false}})"});
    target_ = gw_->WaitStarted();
    ASSERT_FALSE(target_.empty());
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    channel_.reset();
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->Wait(), 0);
  }

  std::vector<Pair> Stamp(const std::string& body,
                          const std::string& policy = Policy()) {
    Exchange ex =
        RunExchange(channel_, {Headers({{":path", "/mcp"}}), Body(body)},
                    {{"x-tarsel-mcp-expected-headers", policy}});
    EXPECT_TRUE(ex.status.ok()) << ex.status.error_message();
    if (ex.responses.size() != 2) {
      ADD_FAILURE() << "responses: " << ex.responses.size();
      return {};
    }
    return Stamped(ex.responses[1]);
  }

  std::unique_ptr<GatewayProcess> gw_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(JsonBodyTest, CutStringsAndHugeNumbersInArgumentsAreStamped) {
  const std::string digits400 = "9" + std::string(399, '1');
  const std::string bodies[] = {
      ToolsCall(R"({"title":"\ud83d"})"),
      ToolsCall(R"({"title":"\udc00x"})"),
      ToolsCall(R"({"title":"\ud800\u0041"})"),
      ToolsCall(R"({"title":"ok","labels":["\ud83d\ud83d\ude00"]})"),
      ToolsCall(R"({"n":1e400})"),
      ToolsCall(R"({"n":-1e-400})"),
      ToolsCall(R"({"n":)" + digits400 + "}"),
      ToolsCall(R"({"n":[-)" + digits400 + R"(.5e-99999]})"),
      // The id is read (as raw text) and may carry them as well.
      ToolsCall(R"({})", R"("\ud83d")"),
      ToolsCall(R"({})", "1e400"),
  };
  for (const std::string& body : bodies) {
    EXPECT_EQ(Stamp(body), kAllThree) << body;
  }
  // The same call still counts as unparseable when it is not JSON.
  EXPECT_TRUE(Stamp(ToolsCall(R"({"n":01})")).empty());
  EXPECT_TRUE(Stamp(ToolsCall(R"({"s":"\ud83"})")).empty());
  EXPECT_TRUE(gw_->WaitForLine("cannot parse MCP JSON-RPC"));
}

TEST_F(JsonBodyTest, PolicyWithCutStringsAndHugeNumbersIsHonoured) {
  const std::string body = ToolsCall(R"({"title":"x"})");
  for (const std::string& extra :
       {std::string(R"("note":"\udc00",)"), std::string(R"("weight":1e400,)"),
        std::string(R"("weight":-1e-400,)"),
        R"("weight":)" + std::string(400, '7') + ","}) {
    EXPECT_EQ(Stamp(body, Policy(extra)), kAllThree) << extra;
  }
}

TEST(JsonDocument, SampleRatioThatUnderflowsIsZero) {
  GatewayProcess gw(
      {"--addr", "127.0.0.1:0", "--observability-json",
       R"({"Metrics":{"Enabled":false},"Tracing":{"Enabled":true,)"
       R"("SampleRatio":1e-400,"OTLP":{"Endpoint":"127.0.0.1:1",)"
       R"("Insecure":true}}})"});
  ASSERT_FALSE(gw.WaitStarted().empty());
  auto line = gw.WaitForLine("\"msg\":\"tracing enabled\"");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"sample_ratio\":0,"), std::string::npos) << *line;
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);

  // Beyond the double range it is still refused at start-up.
  GatewayProcess bad({"--addr", "127.0.0.1:0", "--observability-json",
                      R"({"Tracing":{"SampleRatio":1e400}})"});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_TRUE(
      bad.WaitForLine("\"msg\":\"invalid observability configuration\""));
}

}  // namespace
}  // namespace tarsel::testing
