// The stream loop served in-process, with hooks standing in for the
// observation so that faults and stream ends can be seen from inside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/listen.h"
#include "mcp/interceptor.h"
#include "support/gateway_process.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;
using tarsel::testing::Body;
using tarsel::testing::Headers;
using tarsel::testing::TempPath;

struct Seen {
  std::atomic<int> finishes{0};
  std::atomic<int> canceled{0};
  std::atomic<int> recvFailures{0};
  std::atomic<int> sendFailures{0};
  // Signalled after every count above changes.
  std::mutex mu;
  std::condition_variable changed;

  void Count(std::atomic<int>& n) {
    n++;
    std::lock_guard<std::mutex> lock(mu);
    changed.notify_all();
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ic_ = NewInterceptor(Config{}, log::Logger(), nullptr);
    ObservationHooks hooks;
    hooks.step = [](const ep::ProcessingRequest& req,
                    const ep::ProcessingResponse&, StreamView&) {
      if (req.has_request_body() && req.request_body().body() == "boom")
        throw std::runtime_error("boom");
    };
    hooks.recvFailure = [this](bool canceled, StreamView&) {
      if (canceled) seen_.canceled++;
      seen_.Count(seen_.recvFailures);
    };
    hooks.sendFailure = [this](StreamView&) {
      seen_.Count(seen_.sendFailures);
    };
    hooks.finish = [this](StreamView&) { seen_.Count(seen_.finishes); };
    ic_->setHooks(hooks);
    auto server = ic_->Register();
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    path_ = TempPath("stream.sock");
    auto lis = cmd::listen(path_, "");
    ASSERT_TRUE(lis.ok()) << lis.error().message();
    listener_ = std::move(*lis);
    serving_ = std::thread([this] { (void)server_->Serve(listener_->fd()); });
    channel_ = grpc::CreateChannel("unix:" + path_,
                                   grpc::InsecureChannelCredentials());
    stub_ = ep::ExternalProcessor::NewStub(channel_);
  }
  void TearDown() override {
    channel_.reset();
    stub_.reset();
    server_->GracefulStop();
    serving_.join();
    listener_->Close();
  }

  // Waits until `n` streams have finished.
  bool WaitFinishes(int n) {
    std::unique_lock<std::mutex> lock(seen_.mu);
    return seen_.changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return seen_.finishes.load() >= n; });
  }

  std::shared_ptr<Interceptor> ic_;
  std::unique_ptr<tarsel::extproc::GrpcServer> server_;
  cmd::ListenerPtr listener_;
  std::string path_;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ep::ExternalProcessor::Stub> stub_;
  Seen seen_;
};

TEST_F(StreamTest, FaultEndsOnlyItsOwnStream) {
  // The recovery line goes to standard error; capture it.
  std::string errPath = TempPath("stderr");
  int saved = dup(2);
  FILE* f = fopen(errPath.c_str(), "w+");
  dup2(fileno(f), 2);

  auto ex = tarsel::testing::RunExchange(
      channel_, {Headers({{":path", "/mcp"}}), Body("boom")});
  auto next = tarsel::testing::RunExchange(
      channel_, {Headers({{":path", "/mcp"}}), Body(R"({"method":"m"})")});

  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(f);
  std::ifstream in(errPath);
  std::string errText((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  unlink(errPath.c_str());

  EXPECT_EQ(ex.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ex.status.error_message(), "recovered: boom");
  EXPECT_NE(errText.find("ERROR ext_proc stream panic recovered"),
            std::string::npos)
      << errText;
  EXPECT_NE(errText.find(
                "method=/envoy.service.ext_proc.v3.ExternalProcessor/Process"),
            std::string::npos);
  EXPECT_NE(errText.find("panic=boom"), std::string::npos);
  EXPECT_TRUE(next.status.ok());
  ASSERT_EQ(next.responses.size(), 2u);
  ASSERT_TRUE(WaitFinishes(2));
  EXPECT_EQ(seen_.finishes.load(), 2) << "the finisher runs once per stream";
}

TEST_F(StreamTest, HalfCloseThenResetIsANormalEnd) {
  // A proxy ends every stream by half-closing it and resetting it at once.
  constexpr int kStreams = 20;
  for (int i = 0; i < kStreams; ++i) {
    grpc::ClientContext ctx;
    auto stream = stub_->Process(&ctx);
    ep::ProcessingResponse resp;
    ASSERT_TRUE(stream->Write(Headers({{":path", "/mcp"}})));
    ASSERT_TRUE(stream->Read(&resp));
    // The proxy's close: half-close, then reset. The reset goes out once
    // the half-close has been read: when both reach the server in one
    // transport read, gRPC reports only the reset.
    stream->WritesDone();
    ASSERT_TRUE(WaitFinishes(i + 1));
    ctx.TryCancel();
    stream->Finish();
  }
  EXPECT_EQ(seen_.canceled.load(), 0);
}

TEST_F(StreamTest, CloseAfterTheLastPhaseIsANormalEnd) {
  // Half-close and reset back to back: both may reach the server in one
  // transport read, where gRPC reports only the reset. Once the proxy has
  // sent the last phase of the exchange, or been answered at once, that is
  // still its ordinary close.
  ep::ProcessingRequest lastBody = Body("{}");
  lastBody.mutable_response_body()->CopyFrom(lastBody.request_body());
  lastBody.mutable_response_body()->set_end_of_stream(true);
  ep::ProcessingRequest trailers;
  trailers.mutable_response_trailers();
  // A destination that is no service name: answered with a 403 at once.
  ep::ProcessingRequest denied =
      Body(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
           R"("params":{"name":"a/b__t"}})");
  struct Case {
    const char* name;
    std::vector<ep::ProcessingRequest> messages;
  };
  const std::vector<Case> cases = {
      {"last response body", {Headers({{":path", "/mcp"}}), lastBody}},
      {"response trailers", {Headers({{":path", "/mcp"}}), trailers}},
      {"denied", {Headers({{":path", "/mcp"}}), denied}},
  };
  constexpr int kRounds = 50;
  int streams = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < kRounds; ++i) {
      grpc::ClientContext ctx;
      auto stream = stub_->Process(&ctx);
      ep::ProcessingResponse resp;
      for (const auto& m : c.messages) {
        ASSERT_TRUE(stream->Write(m)) << c.name;
        ASSERT_TRUE(stream->Read(&resp)) << c.name;
      }
      if (std::string(c.name) == "denied") {
        ASSERT_TRUE(resp.has_immediate_response());
      }
      stream->WritesDone();
      ctx.TryCancel();
      stream->Finish();
      ++streams;
    }
  }
  ASSERT_TRUE(WaitFinishes(streams));
  EXPECT_EQ(seen_.canceled.load(), 0);
  EXPECT_EQ(seen_.recvFailures.load(), 0);
}

TEST_F(StreamTest, ResetWithoutHalfCloseIsACancellation) {
  constexpr int kStreams = 20;
  for (int i = 0; i < kStreams; ++i) {
    grpc::ClientContext ctx;
    auto stream = stub_->Process(&ctx);
    ep::ProcessingResponse resp;
    ASSERT_TRUE(stream->Write(Headers({{":path", "/mcp"}})));
    ASSERT_TRUE(stream->Read(&resp));
    ctx.TryCancel();
    stream->Finish();
  }
  ASSERT_TRUE(WaitFinishes(kStreams));
  EXPECT_EQ(seen_.canceled.load(), kStreams);
}

}  // namespace
}  // namespace tarsel::mcp
