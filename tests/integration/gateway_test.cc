// The real binary, talked to by a real gRPC client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "support/gateway_process.h"

namespace tarsel::testing {
namespace {

const char kToolsCall[] = R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                          R"("params":{"name":"github__create_issue"}})";

std::vector<std::string> Removed(const ep::ProcessingResponse& r) {
  const auto& m = r.request_headers().response().header_mutation();
  return {m.remove_headers().begin(), m.remove_headers().end()};
}

std::vector<std::pair<std::string, std::string>> Stamped(
    const ep::ProcessingResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h :
       r.request_body().response().header_mutation().set_headers())
    out.emplace_back(h.header().key(), h.header().raw_value());
  return out;
}

class GatewayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> args{"--log-level", "debug"};
    if (GetParam()) {
      socket_ = TempPath("gw.sock");
      args.insert(args.end(), {"--socket", socket_, "--addr", "127.0.0.1:0"});
    } else {
      args.insert(args.end(), {"--addr", "127.0.0.1:0"});
    }
    gw_ = std::make_unique<GatewayProcess>(args);
    target_ = gw_->WaitStarted();
    ASSERT_FALSE(target_.empty());
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    channel_.reset();
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->Wait(), 0);
    if (!socket_.empty()) {
      struct stat st;
      EXPECT_NE(stat(socket_.c_str(), &st), 0) << "socket file left behind";
    }
  }

  std::string socket_;
  std::unique_ptr<GatewayProcess> gw_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_P(GatewayTest, StartedLineNamesTheListener) {
  auto line = gw_->WaitForLine("\"msg\":\"started\"");
  ASSERT_TRUE(line);
  EXPECT_NE(
      line->find(GetParam() ? "\"network\":\"unix\"" : "\"network\":\"tcp\""),
      std::string::npos);
  EXPECT_NE(line->find("\"version\":\"1.0.0+ent"), std::string::npos);
  EXPECT_NE(line->find("\"child_managed\":false"), std::string::npos);
}

TEST_P(GatewayTest, McpToolCallIsStrippedAndStamped) {
  auto headers = Headers({{":path", "/mcp"}, {"X-MCP-Tool", "evil"}});
  Exchange ex = RunExchange(channel_, {headers, Body(kToolsCall)});
  ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  ASSERT_EQ(ex.responses.size(), 2u);
  EXPECT_EQ(Removed(ex.responses[0]), std::vector<std::string>{"x-mcp-tool"});
  EXPECT_EQ(
      ex.responses[0].mode_override().request_body_mode(),
      envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::BUFFERED);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(Stamped(ex.responses[1]),
            (std::vector<Pair>{{"x-mcp-method", "tools/call"},
                               {"x-mcp-tool", "create_issue"}}));
  EXPECT_TRUE(ex.responses[1].request_body().response().clear_route_cache());
  // Debug lines carry the interceptor's component.
  EXPECT_TRUE(gw_->WaitForLine("\"msg\":\"request-body phase\""));
}

TEST_P(GatewayTest, OtherRoutesAreStrippedButNotBuffered) {
  for (const char* protocol : {"rest", "a2a", "bogus"}) {
    auto headers = Headers({{":path", "/api"}, {"x-mcp-method", "x"}});
    SetRoute(headers, protocol, "1.0");
    Exchange ex = RunExchange(channel_, {headers, Body(kToolsCall)});
    ASSERT_TRUE(ex.status.ok());
    ASSERT_EQ(ex.responses.size(), 2u);
    EXPECT_EQ(Removed(ex.responses[0]),
              std::vector<std::string>{"x-mcp-method"});
    EXPECT_FALSE(ex.responses[0].has_mode_override()) << protocol;
    EXPECT_TRUE(ex.responses[1].has_request_body());
    EXPECT_FALSE(ex.responses[1].request_body().has_response()) << protocol;
  }
}

TEST_P(GatewayTest, FailClosedBodiesStampNothing) {
  for (const char* body : {"", "[]", "{", "null", R"({"method":1})",
                           R"({"jsonrpc":"2.0","id":1,"result":{}})"}) {
    Exchange ex =
        RunExchange(channel_, {Headers({{":path", "/mcp"}}), Body(body)});
    ASSERT_TRUE(ex.status.ok());
    ASSERT_EQ(ex.responses.size(), 2u);
    EXPECT_TRUE(Stamped(ex.responses[1]).empty()) << body;
    EXPECT_TRUE(ex.responses[1].request_body().response().clear_route_cache());
  }
}

TEST_P(GatewayTest, ResponsePhasesAreAnsweredInKind) {
  ep::ProcessingRequest rh, rb;
  rh.mutable_response_headers();
  rb.mutable_response_body()->set_body("{}");
  Exchange ex = RunExchange(
      channel_, {Headers({{":path", "/mcp"}}), Body(kToolsCall), rh, rb});
  ASSERT_EQ(ex.responses.size(), 4u);
  EXPECT_TRUE(ex.responses[2].has_response_headers());
  EXPECT_TRUE(ex.responses[3].has_response_body());
}

TEST_P(GatewayTest, MessageOver4MiBEndsOnlyThatStream) {
  Exchange ex = RunExchange(channel_, {Headers({{":path", "/mcp"}}),
                                       Body(std::string(5 << 20, 'x'))});
  EXPECT_EQ(ex.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(gw_->WaitForLine("\"msg\":\"stream recv failed\""));
  // A body just under the limit still passes, and so do later streams.
  Exchange ok = RunExchange(channel_, {Headers({{":path", "/mcp"}}),
                                       Body(std::string((4 << 20) - 64, ' '))});
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  int recvFailed = 0;
  for (const auto& l : gw_->StdoutLines())
    recvFailed += l.find("stream recv failed") != std::string::npos;
  EXPECT_EQ(recvFailed, 1);
}

template <typename Stub, typename Req, typename Resp>
std::vector<std::string> ListServices(
    const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = Stub::NewStub(ch);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  Req req;
  req.set_list_services("");
  stream->Write(req);
  Resp resp;
  std::vector<std::string> names;
  if (stream->Read(&resp)) {
    for (const auto& s : resp.list_services_response().service())
      names.push_back(s.name());
  }
  // The service's file is served too.
  Req file;
  file.set_file_containing_symbol(
      "envoy.service.ext_proc.v3.ExternalProcessor");
  stream->Write(file);
  if (stream->Read(&resp) &&
      resp.file_descriptor_response().file_descriptor_proto_size() > 0)
    names.push_back("<file>");
  stream->WritesDone();
  stream->Finish();
  return names;
}

TEST_P(GatewayTest, ReflectionListsTheServiceInBothVersions) {
  namespace v1 = grpc::reflection::v1;
  namespace v1a = grpc::reflection::v1alpha;
  for (const auto& names :
       {ListServices<v1::ServerReflection, v1::ServerReflectionRequest,
                     v1::ServerReflectionResponse>(channel_),
        ListServices<v1a::ServerReflection, v1a::ServerReflectionRequest,
                     v1a::ServerReflectionResponse>(channel_)}) {
    EXPECT_NE(std::find(names.begin(), names.end(),
                        "envoy.service.ext_proc.v3.ExternalProcessor"),
              names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "<file>"), names.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Listeners, GatewayTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Unix" : "TCP";
                         });

TEST(GatewayLifecycle, ExitStatuses) {
  {
    GatewayProcess gw({"--nope"});
    EXPECT_EQ(gw.Wait(), 2);
    auto err = gw.StderrLines();
    ASSERT_FALSE(err.empty());
    EXPECT_NE(err[0].find("-nope"), std::string::npos);
  }
  {
    GatewayProcess gw({"-help"});
    EXPECT_EQ(gw.Wait(), 0);
    EXPECT_FALSE(gw.StderrLines().empty());
  }
  {
    GatewayProcess gw({"--addr"});  // flag without its value
    EXPECT_EQ(gw.Wait(), 2);
  }
  {
    std::string path = "/nonexistent-dir-tarsel/gw.sock";
    GatewayProcess gw({"--socket", path});
    EXPECT_EQ(gw.Wait(), 1);
    auto line = gw.WaitForLine("\"msg\":\"failed to listen\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("listen unix \\\"" + path + "\\\""), std::string::npos)
        << *line;
    EXPECT_NE(line->find("\"socket\":\"" + path + "\""), std::string::npos);
  }
  {
    GatewayProcess gw({"--observability-json", "{not json"});
    EXPECT_EQ(gw.Wait(), 1);
    EXPECT_TRUE(
        gw.WaitForLine("\"msg\":\"invalid observability configuration\""));
  }
}

TEST(GatewayLifecycle, RegularFileAtSocketPathIsLeftAlone) {
  std::string path = TempPath("not-a-socket");
  { std::ofstream(path) << "operator data"; }
  GatewayProcess gw({"--socket", path});
  EXPECT_EQ(gw.Wait(), 1);
  auto line = gw.WaitForLine("failed to listen");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("remove stale socket"), std::string::npos);
  EXPECT_NE(line->find("not a socket"), std::string::npos);
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "operator data");
  unlink(path.c_str());
}

TEST(GatewayLifecycle, SigtermWaitsForOpenStream) {
  GatewayProcess gw({"--addr", "127.0.0.1:0"});
  std::string target = gw.WaitStarted();
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = ep::ExternalProcessor::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ep::ProcessingResponse resp;
  ASSERT_TRUE(stream->Write(Headers({{":path", "/mcp"}})));
  ASSERT_TRUE(stream->Read(&resp));

  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForLine("\"msg\":\"shutting down\""));
  gw.Signal(SIGTERM);  // swallowed while shutting down
  EXPECT_EQ(gw.Wait(std::chrono::milliseconds(500)), -1)
      << "exited with a stream still open";
  // The open stream is still served.
  ASSERT_TRUE(stream->Write(Body(kToolsCall)));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.request_body().response().header_mutation().set_headers_size(),
            2);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
