// The expected-headers policy and the next-hop checks through the real
// binary.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/gateway_process.h"

namespace tarsel::testing {
namespace {

// The first two entries are conditions on the call and the third asks for x-mcp-hitl. The tests
// rely on the regex seeing the tool name without its server prefix: github__create_issue is tried
// as create_issue, while the full name would fail ^create_.
const char kPolicy[] = R"({"paths":[{"path":"/mcp","headers":[)"
                       R"({"name":"x-mcp-method","exact":"tools/call"},)"
                       R"({"name":"x-mcp-tool","regex":"^create_"},)"
                       R"({"name":"x-mcp-hitl","present":true}]}]})";

// Both arguments are spliced in without JSON escaping, so they must hold no quotes or backslashes.
std::string Call(const std::string& tool,
                 const std::string& method = "tools/call") {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method +
         R"(","params":{"name":")" + tool + R"("}})";
}

// Unset protobuf messages read as defaults, so an immediate or empty response gives an empty map
// rather than an error. If a key is set twice, the later value wins.
std::map<std::string, std::string> Stamped(const ep::ProcessingResponse& r) {
  std::map<std::string, std::string> out;
  for (const auto& h :
       r.request_body().response().header_mutation().set_headers())
    out[h.header().key()] = h.header().raw_value();
  return out;
}

class NextHopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, and WaitStarted returns the address to dial.
    // Metrics are off so that no admin port is needed, which another test binary might hold.
    gw_ = std::make_unique<GatewayProcess>(std::vector<std::string>{
        "--addr", "127.0.0.1:0", "--observability-json",
        R"({"Metrics":{"Enabled":false}})"});
    std::string target = gw_->WaitStarted();
    // A fatal failure here skips the test body, but TearDown still runs; gw_ is already set by
    // then and resetting an empty channel_ does nothing.
    ASSERT_FALSE(target.empty());
    channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    channel_.reset();
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->Wait(), 0);
  }
  // Sends a headers message and then a body message on one stream, and returns the answer to the
  // second. This member hides the namespace's Body helper, which is why the call below is
  // qualified.
  ep::ProcessingResponse Body(
      const std::string& body,
      const std::vector<std::pair<std::string, std::string>>& headers =
          {{":path", "/mcp"}},
      const std::string& policy = kPolicy,
      ep::ProcessingRequest* body_req = nullptr) {
    ep::ProcessingRequest b = tarsel::testing::Body(body);
    if (body_req) {
      // The caller's request keeps its metadata context and only gains the body, so the next-hop
      // metadata travels with the body message. The caller's object is changed.
      body_req->mutable_request_body()->set_body(body);
      b = *body_req;
    }
    Exchange ex = RunExchange(channel_, {Headers(headers), b},
                              {{"x-tarsel-mcp-expected-headers", policy}});
    EXPECT_TRUE(ex.status.ok()) << ex.status.error_message();
    // Two messages should bring two answers. Any other count gives a default response, in which
    // has_immediate_response() and has_dynamic_metadata() are both false.
    return ex.responses.size() == 2 ? ex.responses[1]
                                    : ep::ProcessingResponse();
  }

  std::unique_ptr<GatewayProcess> gw_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(NextHopTest, PolicyStampsHITLForMatchingToolCall) {
  auto r = Body(Call("github__create_issue"));
  EXPECT_EQ(Stamped(r)["x-mcp-hitl"], "true");
  EXPECT_EQ(Stamped(r)["x-mcp-tool"], "create_issue");
  // Query cut before the path comparison; other paths and methods do not
  // match.
  EXPECT_EQ(Stamped(Body(Call("create_x"), {{":path", "/mcp?x=1"}}))
                .count("x-mcp-hitl"),
            1u);
  // The path comparison is case-sensitive.
  EXPECT_EQ(
      Stamped(Body(Call("create_x"), {{":path", "/MCP"}})).count("x-mcp-hitl"),
      0u);
  // The tool name fits the regex here, so the method alone withholds the header.
  EXPECT_EQ(Stamped(Body(Call("create_x", "tools/list"))).count("x-mcp-hitl"),
            0u);
}

TEST_F(NextHopTest, ClientHITLComesBackOnlyWhenThePolicyAllows) {
  // The client's "no" comes back as "true": its presence counts, not its value. The same
  // tools/list call without the header got no stamp in the test above.
  auto allowed = Body(Call("create_x", "tools/list"),
                      {{":path", "/mcp"}, {"x-mcp-hitl", "no"}});
  EXPECT_EQ(Stamped(allowed)["x-mcp-hitl"], "true");
  auto refused =
      Body(Call("delete_repo"), {{":path", "/mcp"}, {"x-mcp-hitl", "yes"}});
  // delete_repo fails ^create_, so the client's own header does not bring the stamp back.
  EXPECT_EQ(Stamped(refused).count("x-mcp-hitl"), 0u);
  // Without a policy nothing is ever stamped back.
  auto none =
      Body(Call("create_x"), {{":path", "/mcp"}, {"x-mcp-hitl", "1"}}, "   ");
  // A policy of blanks only counts as no policy, even for a call that kPolicy would match.
  EXPECT_EQ(Stamped(none).count("x-mcp-hitl"), 0u);
  // A policy that is not JSON is dropped with a warning.
  auto broken = Body(Call("create_x"), {{":path", "/mcp"}}, "{nope");
  EXPECT_EQ(Stamped(broken).count("x-mcp-hitl"), 0u);
  EXPECT_TRUE(gw_->WaitForLine("cannot parse expected-headers metadata"));
}

TEST_F(NextHopTest, DestinationChecks) {
  // The part before the double underscore names the destination, here a/b, and the slash makes it
  // invalid.
  auto slash = Body(Call("a/b__x"));
  ASSERT_TRUE(slash.has_immediate_response());
  EXPECT_EQ(slash.immediate_response().status().code(), 403);
  EXPECT_EQ(slash.immediate_response().body(), "MCP destination is invalid");

  ep::ProcessingRequest broken;
  // Indexing the protobuf map inserts an empty struct under the key, which is then filled in
  // place. The destination is a string here, where the accepted form below is a struct.
  auto& bad = (*broken.mutable_metadata_context()
                    ->mutable_filter_metadata())["tarsel.oauth.next_hop"];
  (*bad.mutable_fields())["destination"].set_string_value("x");
  (*bad.mutable_fields())["extra"].set_string_value("y");
  auto denied = Body(Call("github__x"), {{":path", "/mcp"}}, kPolicy, &broken);
  ASSERT_TRUE(denied.has_immediate_response());
  EXPECT_EQ(denied.immediate_response().body(),
            "trusted next-hop metadata is invalid");
  EXPECT_TRUE(gw_->WaitForLine("invalid trusted next-hop metadata"));

  ep::ProcessingRequest good;
  auto& hop = (*good.mutable_metadata_context()
                    ->mutable_filter_metadata())["tarsel.oauth.next_hop"];
  auto& dest = *(*hop.mutable_fields())["destination"].mutable_struct_value();
  (*dest.mutable_fields())["service"].set_string_value("other");
  (*dest.mutable_fields())["namespace"].set_string_value("ns1");
  (*dest.mutable_fields())["partition"].set_string_value("p1");
  auto ok = Body(Call("github__x"), {{":path", "/mcp"}}, kPolicy, &good);
  ASSERT_FALSE(ok.has_immediate_response());
  ASSERT_TRUE(ok.has_dynamic_metadata());
  // The service comes from the tool's prefix, github, and not from the metadata's "other";
  // namespace and partition are taken from the metadata.
  std::string dump = ok.dynamic_metadata().ShortDebugString();
  EXPECT_NE(dump.find("github"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ns1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("p1"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("other"), std::string::npos) << dump;

  // With no next-hop metadata, the destination is filled in with "default".
  auto plain = Body(Call("github__x"));
  std::string canonical = plain.dynamic_metadata().ShortDebugString();
  EXPECT_NE(canonical.find("default"), std::string::npos) << canonical;
}

}  // namespace
}  // namespace tarsel::testing
