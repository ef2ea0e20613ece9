// The stream loop served in-process, with an observer standing in for the
// observation so that faults and stream ends can be seen from inside.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/listen.h"
#include "extproc/server_builder.h"
#include "support/gateway_process.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;
using tarsel::testing::Body;
using tarsel::testing::Headers;
using tarsel::testing::TempPath;

// A Unix-socket relay between the test's client and the server that tells
// when the server's transport has taken in a client's reset: it follows the
// reset with a PING of its own and waits for the server's acknowledgement,
// which the transport sends once it has read every frame before it.
class ResetRelay {
 public:
  explicit ResetRelay(const std::string& upstream)
      : path_(TempPath("relay.sock")), upstream_(upstream) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path_);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 1) != 0) {
      ADD_FAILURE() << "relay cannot listen on " << path_;
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ResetRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    for (int fd : {client_.load(), server_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : {listen_, client_.load(), server_.load()})
      if (fd >= 0) close(fd);
    unlink(path_.c_str());
  }

  std::string target() const { return "unix:" + path_; }

  // Watches for the client's next reset.
  void Arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    passed_ = false;
  }
  // Waits until the server has read that reset; false after 30 s.
  bool WaitResetRead() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return passed_; });
  }

 private:
  static constexpr char kOpaque[] = "tarselrl";  // the relay's PING payload

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    return a;
  }

  static void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n =
          ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Accept() {
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(upstream_);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    client_ = c;
    server_ = s;
    pumps_.emplace_back([this] { Pump(client_, server_, 24, true); });
    pumps_.emplace_back([this] { Pump(server_, client_, 0, false); });
  }

  // Passes bytes from `from` to `to` in whole HTTP/2 frames, after a
  // preface of `preface` bytes.
  void Pump(int from, int to, size_t preface, bool from_client) {
    std::string in;
    char buf[16384];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) {
      in.append(buf, n);
      for (;;) {
        size_t len = preface;
        if (preface == 0) {
          if (in.size() < 9) break;
          len = 9 + ((size_t(uint8_t(in[0])) << 16) |
                     (size_t(uint8_t(in[1])) << 8) | uint8_t(in[2]));
        }
        if (in.size() < len) break;
        std::string frame = in.substr(0, len);
        in.erase(0, len);
        if (preface > 0) {
          preface = 0;
          WriteAll(to, frame);
          continue;
        }
        if (from_client) {
          WriteAll(to, frame);
          std::lock_guard<std::mutex> lock(mu_);
          if (armed_ && frame[3] == 3) {  // RST_STREAM
            armed_ = false;
            WriteAll(to, std::string("\0\0\x08\x06\0\0\0\0\0", 9) + kOpaque);
          }
        } else if (frame[3] == 6 && (frame[4] & 1) &&
                   frame.compare(9, 8, kOpaque) == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          passed_ = true;  // the acknowledgement of the relay's own PING
          changed_.notify_all();
        } else {
          WriteAll(to, frame);
        }
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string path_, upstream_;
  int listen_ = -1;
  std::atomic<int> client_{-1}, server_{-1};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool passed_ = false;
};

struct Seen {
  std::atomic<int> finishes{0};
  std::atomic<int> canceled{0};
  std::atomic<int> recv_failures{0};
  std::atomic<int> send_failures{0};
  std::atomic<int> holds{0};  // answers held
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
  // Stands in for the observation: counts what the loop reports, faults on
  // a body of "boom", and can hold an answer.
  class Observer final : public StreamObserver {
   public:
    explicit Observer(StreamTest* t) : t_(t) {}
    void OnMessage(const ep::ProcessingRequest& req,
                   const ep::ProcessingResponse&, const MCPBody*) override {
      if (req.has_request_body() && req.request_body().body() == "boom")
        throw std::runtime_error("boom");
      // Holds the answer, on the stream's own thread, until the client's
      // reset has been read.
      if (t_->hold_answer_.exchange(false)) {
        t_->seen_.Count(t_->seen_.holds);
        t_->answer_held_ = t_->relay_->WaitResetRead();
      }
    }
    void OnReceiveFailure(bool canceled) override {
      if (canceled) t_->seen_.canceled++;
      t_->seen_.Count(t_->seen_.recv_failures);
    }
    void OnSendFailure() override { t_->seen_.Count(t_->seen_.send_failures); }
    void OnFinish() override { t_->seen_.Count(t_->seen_.finishes); }

   private:
    StreamTest* t_;
  };
  class Observers final : public StreamObserverFactory {
   public:
    explicit Observers(StreamTest* t) : t_(t) {}
    StreamObserverPtr NewObserver(const RouteProtocol&,
                                  std::chrono::steady_clock::time_point,
                                  log::Logger&) override {
      return std::make_unique<Observer>(t_);
    }

   private:
    StreamTest* t_;
  };

  void SetUp() override {
    observers_ = std::make_unique<Observers>(this);
    service_ = std::make_unique<Service>(Config{}, log::Logger(),
                                         ServiceLimits{}, observers_.get());
    auto server = BuildServer(*service_);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    path_ = TempPath("stream.sock");
    auto lis = cmd::Listen(path_, "");
    ASSERT_TRUE(lis.ok()) << lis.error().message();
    listener_ = std::move(*lis);
    serving_ =
        std::thread([this] { (void)server_.server->Serve(listener_->fd()); });
    channel_ = grpc::CreateChannel("unix:" + path_,
                                   grpc::InsecureChannelCredentials());
    stub_ = ep::ExternalProcessor::NewStub(channel_);
  }
  void TearDown() override {
    channel_.reset();
    stub_.reset();
    server_.server->GracefulStop();
    serving_.join();
    listener_->Close();
  }

  // Waits until `n` answers have been held.
  bool WaitHolds(int n) {
    std::unique_lock<std::mutex> lock(seen_.mu);
    return seen_.changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return seen_.holds.load() >= n; });
  }

  // Waits until `n` streams have finished.
  bool WaitFinishes(int n) {
    std::unique_lock<std::mutex> lock(seen_.mu);
    return seen_.changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return seen_.finishes.load() >= n; });
  }

  std::unique_ptr<Observers> observers_;
  std::unique_ptr<Service> service_;
  ExtProcServer server_;
  cmd::ListenerPtr listener_;
  std::string path_;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ep::ExternalProcessor::Stub> stub_;
  Seen seen_;
  // Set, the next answer waits for relay_ to report a reset read.
  std::atomic<bool> hold_answer_{false};
  std::atomic<bool> answer_held_{false};
  std::unique_ptr<ResetRelay> relay_;
};

TEST_F(StreamTest, FaultEndsOnlyItsOwnStream) {
  // The recovery line goes to standard error; capture it.
  std::string err_path = TempPath("stderr");
  int saved = dup(2);
  FILE* f = fopen(err_path.c_str(), "w+");
  dup2(fileno(f), 2);

  auto ex = tarsel::testing::RunExchange(
      channel_, {Headers({{":path", "/mcp"}}), Body("boom")});
  auto next = tarsel::testing::RunExchange(
      channel_, {Headers({{":path", "/mcp"}}), Body(R"({"method":"m"})")});

  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(f);
  std::ifstream in(err_path);
  std::string err_text((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
  unlink(err_path.c_str());

  EXPECT_EQ(ex.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ex.status.error_message(), "recovered: boom");
  EXPECT_NE(err_text.find("ERROR ext_proc stream panic recovered"),
            std::string::npos)
      << err_text;
  EXPECT_NE(err_text.find(
                "method=/envoy.service.ext_proc.v3.ExternalProcessor/Process"),
            std::string::npos);
  EXPECT_NE(err_text.find("panic=boom"), std::string::npos);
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
  // Once the proxy has sent the last phase of the exchange, its half-close
  // and reset are its ordinary close, even when they reach the server before
  // the answer has gone out: gRPC then reports only the reset, and the
  // answer's write fails. A refusal the proxy never got is a failed send; a
  // stream still open at its deadline fails with it, over or not. Holding
  // the answer until the reset has been read makes that race happen every
  // time; a case with `held` false closes only after reading the answer.
  relay_ = std::make_unique<ResetRelay>(path_);
  auto stub = ep::ExternalProcessor::NewStub(grpc::CreateChannel(
      relay_->target(), grpc::InsecureChannelCredentials()));
  ep::ProcessingRequest last_body = Body("{}");
  last_body.mutable_response_body()->CopyFrom(last_body.request_body());
  last_body.mutable_response_body()->set_end_of_stream(true);
  ep::ProcessingRequest trailers;
  trailers.mutable_response_trailers();
  // On an MCP route the answer to the request headers declines the response
  // body: the response headers are the last phase.
  ep::ProcessingRequest response_headers;
  response_headers.mutable_response_headers()->mutable_headers();
  // A destination that is no service name: answered with a 403 at once.
  ep::ProcessingRequest denied =
      Body(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
           R"("params":{"name":"a/b__t"}})");
  const ep::ProcessingRequest headers = Headers({{":path", "/mcp"}});
  struct Case {
    const char* name;
    std::vector<ep::ProcessingRequest> messages;
    bool held;        // the last message goes with the close
    bool deadline;    // the client waits for its deadline instead of closing
    int send_failed;  // per stream
    int recv_failed;
  };
  const std::vector<Case> cases = {
      {"last response body", {headers, last_body}, true, false, 0, 0},
      {"response trailers", {headers, trailers}, true, false, 0, 0},
      {"declined response body",
       {headers, response_headers},
       true,
       false,
       0,
       0},
      {"denied, answer read", {headers, denied}, false, false, 0, 0},
      {"denied, answer lost", {headers, denied}, true, false, 1, 0},
      {"deadline after the last answer",
       {headers, trailers},
       false,
       true,
       0,
       1},
  };
  constexpr int kRounds = 5;
  int streams = 0, holds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int canceled = seen_.canceled, recv = seen_.recv_failures,
              send = seen_.send_failures;
    for (int i = 0; i < kRounds; ++i) {
      grpc::ClientContext ctx;
      if (c.deadline) {
        ctx.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(300));
      }
      auto stream = stub->Process(&ctx);
      ep::ProcessingResponse resp;
      for (size_t m = 0; m + 1 < c.messages.size(); ++m) {
        ASSERT_TRUE(stream->Write(c.messages[m]));
        ASSERT_TRUE(stream->Read(&resp));
      }
      if (c.held) {
        relay_->Arm();
        hold_answer_ = true;
      }
      ASSERT_TRUE(stream->Write(c.messages.back()));
      // The close goes out once the server is answering the last message.
      if (c.held) {
        ASSERT_TRUE(WaitHolds(++holds));
      }
      if (!c.held) {
        ASSERT_TRUE(stream->Read(&resp));
      }
      if (c.deadline) {
        EXPECT_FALSE(stream->Read(&resp));
      } else {
        stream->WritesDone();
        ctx.TryCancel();
      }
      stream->Finish();
      ASSERT_TRUE(WaitFinishes(++streams));
      if (c.held) {
        ASSERT_TRUE(answer_held_.exchange(false)) << "reset unread";
      }
    }
    EXPECT_EQ(seen_.canceled - canceled, 0);
    EXPECT_EQ(seen_.recv_failures - recv, c.recv_failed * kRounds);
    EXPECT_EQ(seen_.send_failures - send, c.send_failed * kRounds);
  }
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
