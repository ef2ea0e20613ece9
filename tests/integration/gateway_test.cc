// The real binary, talked to by a real gRPC client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "support/gateway_process.h"

namespace tarsel::testing {
namespace {

// The tool name carries a github__ prefix that the gateway drops: for this body the stamped
// x-mcp-tool is create_issue, and that shorter name is what the ^create_ policies further down
// have to match.
const char kToolsCall[] = R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                          R"("params":{"name":"github__create_issue"}})";

// Copies the repeated field into a vector so that a test compares the whole list, order included.
// An answer without a header mutation gives an empty vector, since protobuf getters fall back to
// default messages.
std::vector<std::string> Removed(const ep::ProcessingResponse& r) {
  const auto& m = r.request_headers().response().header_mutation();
  return {m.remove_headers().begin(), m.remove_headers().end()};
}

// Takes raw_value and not value, so a header set through the other field would appear here with an
// empty string. As with Removed, a missing mutation reads as an empty list, which
// FailClosedBodiesStampNothing compares against.
std::vector<std::pair<std::string, std::string>> Stamped(
    const ep::ProcessingResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h :
       r.request_body().response().header_mutation().set_headers())
    out.emplace_back(h.header().key(), h.header().raw_value());
  return out;
}

// Runs each test twice, with the parameter true for a Unix socket and false for TCP. A fresh
// gateway is started per test, so log line counts begin at zero and a policy warning cannot come
// from an earlier test.
class GatewayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> args{"--log-level", "debug"};
    if (GetParam()) {
      socket_ = TempPath("gw.sock");
      // Both flags are passed on purpose: StartedLineNamesTheListener expects the network to be
      // unix here, so the socket has to win over the address.
      args.insert(args.end(), {"--socket", socket_, "--addr", "127.0.0.1:0"});
    } else {
      // Port 0 lets the kernel pick a free port; the address to dial is then known only from
      // WaitStarted.
      args.insert(args.end(), {"--addr", "127.0.0.1:0"});
    }
    gw_ = std::make_unique<GatewayProcess>(args);
    target_ = gw_->WaitStarted();
    // A fatal failure here skips the test body, but gtest still runs TearDown, which copes with a
    // null channel_ and needs gw_ to be set already.
    ASSERT_FALSE(target_.empty());
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  // Adds a graceful stop to the end of every test in the fixture. The gateway waits for open
  // streams, so a test body has to finish its own before it returns, or the wait for status 0
  // fails.
  void TearDown() override {
    channel_.reset();
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->Wait(), 0);
    if (!socket_.empty()) {
      struct stat st;
      // A nonzero result from stat is the wanted one: the path no longer resolves once the gateway
      // has exited.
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
  // The closing quote is left out of the needle so that anything may follow +ent in the version.
  EXPECT_NE(line->find("\"version\":\"1.0.0+ent"), std::string::npos);
  EXPECT_NE(line->find("\"child_managed\":false"), std::string::npos);
}

TEST_P(GatewayTest, McpToolCallIsStrippedAndStamped) {
  // The forged header is given in mixed case, while the removal below is expected in lower case.
  auto headers = Headers({{":path", "/mcp"}, {"X-MCP-Tool", "evil"}});
  Exchange ex = RunExchange(channel_, {headers, Body(kToolsCall)});
  ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  ASSERT_EQ(ex.responses.size(), 2u);
  EXPECT_EQ(Removed(ex.responses[0]), std::vector<std::string>{"x-mcp-tool"});
  // The tool call can only be decoded from a complete body, so the answer to the headers has to
  // switch the body mode for this stream to buffered.
  EXPECT_EQ(
      ex.responses[0].mode_override().request_body_mode(),
      envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::BUFFERED);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(Stamped(ex.responses[1]),
            (std::vector<Pair>{{"x-mcp-method", "tools/call"},
                               {"x-mcp-tool", "create_issue"}}));
  // Envoy may have picked a route before the body was read; clearing the cache lets it choose
  // again with the stamped headers in view.
  EXPECT_TRUE(ex.responses[1].request_body().response().clear_route_cache());
  // Debug lines carry the interceptor's component.
  EXPECT_TRUE(gw_->WaitForLine("\"msg\":\"request-body phase\""));
}

TEST_P(GatewayTest, OtherRoutesAreStrippedButNotBuffered) {
  for (const char* protocol : {"rest", "a2a", "bogus"}) {
    auto headers = Headers({{":path", "/api"}, {"x-mcp-method", "x"}});
    // The last of the three protocols is an unknown word, which must be handled like the known
    // ones that are not MCP. The body is a valid tool call, so only the route can be the reason
    // that nothing is stamped.
    SetRoute(headers, protocol, "1.0");
    Exchange ex = RunExchange(channel_, {headers, Body(kToolsCall)});
    ASSERT_TRUE(ex.status.ok());
    ASSERT_EQ(ex.responses.size(), 2u);
    EXPECT_EQ(Removed(ex.responses[0]),
              std::vector<std::string>{"x-mcp-method"});
    // Presence is tested with the has_ methods because the plain getters would return a default
    // message and hide the difference between an absent override and an empty one.
    EXPECT_FALSE(ex.responses[0].has_mode_override()) << protocol;
    EXPECT_TRUE(ex.responses[1].has_request_body());
    EXPECT_FALSE(ex.responses[1].request_body().has_response()) << protocol;
  }
}

TEST_P(GatewayTest, FailClosedBodiesStampNothing) {
  // These include an array, truncated JSON, a bare null, a method that is not a string and a
  // JSON-RPC response without a method. None of them ends the stream: its status stays OK, no
  // header is set, and the route cache is cleared all the same.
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
  // Calling the mutable_ accessor is enough to select the phase in the request's oneof, even with
  // no headers added; an untouched message would belong to no phase.
  rh.mutable_response_headers();
  rb.mutable_response_body()->set_body("{}");
  Exchange ex = RunExchange(
      channel_, {Headers({{":path", "/mcp"}}), Body(kToolsCall), rh, rb});
  ASSERT_EQ(ex.responses.size(), 4u);
  EXPECT_TRUE(ex.responses[2].has_response_headers());
  EXPECT_TRUE(ex.responses[3].has_response_body());
}

// Counts matching lines, not occurrences, among the output read so far. Callers wait for a related
// line or a finished exchange first, since a line still in the pipe would be missed.
int CountLines(GatewayProcess& gw, const std::string& needle) {
  int n = 0;
  for (const auto& l : gw.StdoutLines())
    n += l.find(needle) != std::string::npos;
  return n;
}

TEST_P(GatewayTest, MessageOver4MiBEndsOnlyThatStream) {
  // Past 16 MiB the transport's own limit used to end the stream like a
  // cancellation, without the line.
  int failed = 0;
  // The two sizes lie on either side of the 16 MiB mark, so both ways of overrunning are covered.
  for (size_t size : {size_t{5} << 20, size_t{17} << 20}) {
    SCOPED_TRACE(size);
    ep::ProcessingRequest body = Body(std::string(size, 'x'));
    Exchange ex = RunExchange(channel_, {Headers({{":path", "/mcp"}}), body});
    EXPECT_EQ(ex.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    ++failed;
    // The log reports the size of the whole protobuf message, which is a few bytes more than the
    // 5,242,880 or 17,825,792 bytes of body text, so the expected number comes from ByteSizeLong
    // and not from size.
    std::string expected =
        "larger than max (" + std::to_string(body.ByteSizeLong()) + " vs.";
    EXPECT_TRUE(gw_->WaitForLine(expected));
    // The wait above ensures that this round's line has been read, so the count is exactly 1 after
    // the first size and 2 after the second; a second line for the same stream would break it.
    EXPECT_EQ(CountLines(*gw_, "\"msg\":\"stream recv failed\""), failed);
  }
  // A body just under the limit still passes, and so do later streams.
  Exchange ok = RunExchange(channel_, {Headers({{":path", "/mcp"}}),
                                       Body(std::string((4 << 20) - 64, ' '))});
  // The body is 4,194,240 spaces: the 64 bytes left over make room for the protobuf fields around
  // it. Spaces hold no tool call, so only the status is checked.
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(CountLines(*gw_, "stream recv failed"), failed);
}

TEST_P(GatewayTest, StreamPastItsDeadlineIsAFailureNotACancellation) {
  auto stub = ep::ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  // The deadline is absolute and starts running here, so the first write and read below must fit
  // into the 300 ms as well.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(300));
  auto stream = stub->Process(&ctx);
  ep::ProcessingResponse resp;
  ASSERT_TRUE(stream->Write(Headers({{":path", "/mcp"}})));
  ASSERT_TRUE(stream->Read(&resp));
  // Neither closed nor reset: the stream runs into its deadline.
  EXPECT_FALSE(stream->Read(&resp));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto line = gw_->WaitForLine("\"msg\":\"stream recv failed\"");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("DeadlineExceeded"), std::string::npos) << *line;
}

// A policy of `rules` padding rules for other headers, then the three rules
// that ask for the HITL header on create_ tools.
std::string LargePolicy(int rules, const std::string& tool_rule) {
  std::string doc = R"({"paths":[{"path":"/mcp","headers":[)";
  for (int i = 0; i < rules; ++i) {
    doc += R"({"name":"x-padding-)" + std::to_string(i) +
           R"(","exact":"some value the requests never carry"},)";
  }
  // tool_rule is spliced in as raw JSON, so it has to be one complete object without a trailing
  // comma.
  doc += R"({"name":"x-mcp-method","exact":"tools/call"},)" + tool_rule +
         R"(,{"name":"x-mcp-hitl","present":true}]}]})";
  return doc;
}

TEST_P(GatewayTest, LargePoliciesInMetadataAreHonoured) {
  // The skip happens in the test body, after SetUp, so TearDown still checks that the gateway
  // stops cleanly.
  if (const char* t = std::getenv("TARSEL_TEST_TRANSPORT");
      t != nullptr && std::string_view(t) == "nghttp2") {
    GTEST_SKIP() << "libnghttp2 refuses a header field over 64 KiB "
                    "(NGHTTP2_HD_MAX_NV, fixed in the library)";
  }
  const std::string tool = R"({"name":"x-mcp-tool","regex":"^create_"})";
  // A padding rule takes 68 characters plus its number's digits, so the policies come to roughly
  // 21 KB and 215 KB, one below and one above 64 KiB.
  for (int rules : {300, 3000}) {
    std::string policy = LargePolicy(rules, tool);
    SCOPED_TRACE(policy.size());
    // Two streams with the same text: both are honoured.
    for (int stream = 0; stream < 2; ++stream) {
      Exchange ex = RunExchange(
          channel_, {Headers({{":path", "/mcp"}}), Body(kToolsCall)},
          {{"x-tarsel-mcp-expected-headers", policy}});
      ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
      ASSERT_EQ(ex.responses.size(), 2u);
      auto stamped = Stamped(ex.responses[1]);
      // The stamp appears because the method is tools/call and create_issue matches ^create_. The
      // padding rules, which no request satisfies, must not prevent it.
      EXPECT_NE(
          std::find(stamped.begin(), stamped.end(),
                    std::pair<std::string, std::string>{"x-mcp-hitl", "true"}),
          stamped.end());
    }
  }
}

TEST_P(GatewayTest, PatternsPastTheBudgetAreReportedOncePerPolicy) {
  if (const char* t = std::getenv("TARSEL_TEST_TRANSPORT");
      t != nullptr && std::string_view(t) == "nghttp2") {
    GTEST_SKIP() << "libnghttp2 refuses a header field over 64 KiB "
                    "(NGHTTP2_HD_MAX_NV, fixed in the library)";
  }
  // An alternation of 3,000 unrelated tool names (RE2 factors common
  // prefixes, so they are pseudo-random) compiles past the matching budget.
  std::string names;
  // A linear congruential generator with a fixed seed gives the same names on every run; unsigned
  // arithmetic wraps by definition. The first step gives 1103527590, whose upper half is 16838,
  // and 16838 % 26 is 16, the letter q. The upper bits are used because the low ones repeat after
  // short periods.
  unsigned x = 1;
  for (int i = 0; i < 3000; ++i) {
    names += i ? "|create_tool_" : "create_tool_";
    for (int k = 0; k < 10; ++k) {
      x = x * 1103515245u + 12345u;
      names += static_cast<char>('a' + (x >> 16) % 26);
    }
  }
  // The inner parentheses belong to the pattern, not to the raw string delimiters: the result is
  // ^(create_tool_...|create_tool_...)$. With 22 characters per name and 2,999 bars, the names
  // alone take 68,999 bytes, which is why this test is skipped on the same transport as the one
  // above.
  std::string policy =
      LargePolicy(1, R"({"name":"x-mcp-tool","regex":"^()" + names + R"()$"})");
  for (int stream = 0; stream < 2; ++stream) {
    Exchange ex =
        RunExchange(channel_, {Headers({{":path", "/mcp"}}), Body(kToolsCall)},
                    {{"x-tarsel-mcp-expected-headers", policy}});
    ASSERT_TRUE(ex.status.ok()) << ex.status.error_message();
  }
  auto line = gw_->WaitForLine("over the matching budget");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(line->find("\"path\":\"/mcp\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"header\":\"x-mcp-tool\""), std::string::npos);
  EXPECT_EQ(line->find("create_tool_"), std::string::npos)
      << "the document itself is not logged";
  // Served a third time, after the first two streams ended.
  Exchange ex =
      RunExchange(channel_, {Headers({{":path", "/mcp"}}), Body(kToolsCall)},
                  {{"x-tarsel-mcp-expected-headers", policy}});
  ASSERT_TRUE(ex.status.ok());
  // Three streams have carried the policy by now, the last one after the others were over, so a
  // warning remembered only per stream or only while a stream is open would be counted more than
  // once.
  EXPECT_EQ(CountLines(*gw_, "over the matching budget"), 1);
}

// Works for both reflection versions because their generated types share the same member names.
// Each request is answered before the next is written. A failed read adds nothing to the list, so
// it shows up in the caller's expectations and not here.
template <typename Stub, typename Req, typename Resp>
std::vector<std::string> ListServices(
    const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = Stub::NewStub(ch);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  Req req;
  // The request kind is a oneof, and setting this field is what selects the listing.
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
  // The stream is closed in order so that it does not hold up the gateway's exit in TearDown.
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

// Pins the exit statuses: 2 for a bad command line, 0 for help, 1 when valid flags lead to a
// failed start. Each block has its own process and scope.
TEST(GatewayLifecycle, ExitStatuses) {
  {
    GatewayProcess gw({"--nope"});
    EXPECT_EQ(gw.Wait(), 2);
    // The exit can be seen before the last output has been read.
    ASSERT_TRUE(gw.WaitOutputClosed());
    auto err = gw.StderrLines();
    ASSERT_FALSE(err.empty());
    EXPECT_NE(err[0].find("-nope"), std::string::npos);
  }
  {
    GatewayProcess gw({"-help"});
    EXPECT_EQ(gw.Wait(), 0);
    ASSERT_TRUE(gw.WaitOutputClosed());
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
    // The path is quoted inside a message that is itself a JSON string, so its quotes appear in
    // the log with a backslash before them.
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

// The start-up cleanup of a stale socket must apply to sockets only. Any other file at the path
// makes the start fail with status 1, and its content is read back to show that it was neither
// removed nor truncated.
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

// Uses lstat, so a symbolic link is not followed, and a regular file at the path also counts as no
// socket.
bool SocketExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits until no socket is left at `path`, woken by the directory's unlink
// events; false after 10 seconds.
bool WaitSocketRemoved(const std::string& path) {
  // The descriptor is nonblocking so that the loop emptying the event queue ends when nothing is
  // left instead of hanging.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  std::string dir = path.substr(0, path.rfind('/'));
  // Deletions are reported on the directory, so that is what gets watched, and path must contain a
  // slash. If the watch cannot be set, the loop is skipped and the result is a single look at the
  // path.
  bool watching =
      inotify_add_watch(fd, dir.c_str(), IN_DELETE | IN_MOVED_FROM) >= 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Watching first, then looking, so that a removal in between still wakes
  // the poll.
  while (watching && SocketExists(path)) {
    // Rounds up, since truncation would turn a remaining 0.4 ms into 0 and give up before the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    alignas(inotify_event) char events[4096];
    // The events are read only to empty the queue; the loop condition looks at the path itself. An
    // event for another file in the directory therefore costs one more look and does not extend
    // the deadline.
    while (read(fd, events, sizeof events) > 0) {
    }
  }
  close(fd);
  // Looks once more however the loop ended, so a removal right at the timeout still counts.
  return !SocketExists(path);
}

TEST(GatewayLifecycle, ReplacementSocketSurvivesTheOldProcess) {
  // A replacement binds the path while the old process drains a stream, or
  // even before the old one begins to stop; either way the old process
  // leaves the replacement's socket file alone.
  for (bool replace_before_stop : {false, true}) {
    SCOPED_TRACE(replace_before_stop);
    std::string path = TempPath("replaced.sock");
    // No admin endpoint: the two processes would contend for its port.
    const std::vector<std::string> args{"--socket", path,
                                        "--observability-json",
                                        R"({"Metrics":{"Enabled":false}})"};
    GatewayProcess old_gw(args);
    ASSERT_EQ(old_gw.WaitStarted(), "unix:" + path);
    auto old_channel =
        grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
    auto stub = ep::ExternalProcessor::NewStub(old_channel);
    grpc::ClientContext ctx;
    auto stream = stub->Process(&ctx);
    ep::ProcessingResponse resp;
    ASSERT_TRUE(stream->Write(Headers({{":path", "/mcp"}})));
    // The answer proves that the old process has accepted the stream. Without it, the signal could
    // arrive first and there would be nothing to drain.
    ASSERT_TRUE(stream->Read(&resp));

    std::unique_ptr<GatewayProcess> new_gw;
    if (replace_before_stop) {
      // The new process takes over the path while the old one is still listening. The open stream
      // is unaffected, because a connected Unix socket no longer depends on its file.
      new_gw = std::make_unique<GatewayProcess>(args);
      ASSERT_FALSE(new_gw->WaitStarted().empty());
    }
    old_gw.Signal(SIGTERM);
    ASSERT_TRUE(old_gw.WaitForLine("\"msg\":\"shutting down\""));
    if (!replace_before_stop) {
      // The file goes with the listener, not with the last stream.
      EXPECT_TRUE(WaitSocketRemoved(path)) << "socket file kept while draining";
      new_gw = std::make_unique<GatewayProcess>(args);
      ASSERT_FALSE(new_gw->WaitStarted().empty());
    }
    // The old process drains its stream and exits.
    ASSERT_TRUE(stream->Write(Body(kToolsCall)));
    ASSERT_TRUE(stream->Read(&resp));
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_EQ(old_gw.Wait(), 0);

    EXPECT_TRUE(SocketExists(path)) << "replacement's socket removed";
    auto channel =
        grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
    // The old process has exited by now, so an OK status can come only from the replacement.
    Exchange ex = RunExchange(channel, {Headers({{":path", "/mcp"}})});
    EXPECT_TRUE(ex.status.ok()) << ex.status.error_message();
    channel.reset();
    new_gw->Signal(SIGTERM);
    EXPECT_EQ(new_gw->Wait(), 0);
    // The replacement does remove the file at its own stop, since that socket is the one it bound.
    EXPECT_FALSE(SocketExists(path));
  }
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
  // Reading the first answer makes sure that the stream is open inside the gateway before the
  // signal is sent.
  ASSERT_TRUE(stream->Read(&resp));

  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForLine("\"msg\":\"shutting down\""));
  gw.Signal(SIGTERM);  // swallowed while shutting down
  // Wait gives -1 when the time runs out with the process still alive. That covers the second
  // SIGTERM too, which would have killed the process under the default signal action.
  EXPECT_EQ(gw.Wait(std::chrono::milliseconds(500)), -1)
      << "exited with a stream still open";
  // The open stream is still served.
  ASSERT_TRUE(stream->Write(Body(kToolsCall)));
  ASSERT_TRUE(stream->Read(&resp));
  // The two headers are the method and the tool, so the stream gets full processing during the
  // shutdown and not merely an empty answer.
  EXPECT_EQ(resp.request_body().response().header_mutation().set_headers_size(),
            2);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  // Once its last stream has finished, the process leaves by itself with status 0, without a
  // further signal.
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
