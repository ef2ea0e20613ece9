// Ten thousand streams held open at once through the real binary, each
// stopped in the middle of its exchange, then all brought to their end.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/loopback.h"

namespace tarsel::testing {
namespace {

constexpr int kStreams = 10000;
// Streams are spread over several connections, as a proxy's would be; each
// channel gets its own connection.
constexpr int kChannels = 8;
constexpr size_t kBodyBytes = 2048;

// A tools/call whose tool name is unique to the stream, padded to 2 KiB, so
// that an answer landing on the wrong stream shows.
std::string ToolsCall(int i) {
  std::string head =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
      R"(,"method":"tools/call","params":{"name":"github__tool_)" +
      std::to_string(i) + R"(","arguments":{"pad":")";
  std::string tail = R"("}}})";
  return head + std::string(kBodyBytes - head.size() - tail.size(), 'x') + tail;
}

// The sum of the samples of `metric` (with labels) in a Prometheus text.
double Sample(const std::string& text, const std::string& metric) {
  double sum = 0;
  size_t pos = 0;
  const std::string prefix = "\n" + metric + "{";
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    size_t end = text.find('\n', pos + 1);
    size_t space = text.rfind(' ', end);
    sum += std::strtod(text.c_str() + space + 1, nullptr);
    pos = end;
  }
  return sum;
}

// Counts streams that have settled in each half of the run.
class Settled {
 public:
  void Opened() { Count(opened_); }
  void Finished() { Count(finished_); }
  // Waits until `count` streams have opened (or failed to) and returns true,
  // or returns false after `timeout`.
  bool WaitOpened(int count, std::chrono::seconds timeout) {
    return WaitFor(opened_, count, timeout);
  }
  bool WaitFinished(int count, std::chrono::seconds timeout) {
    return WaitFor(finished_, count, timeout);
  }

 private:
  void Count(int& n) {
    std::lock_guard lock(mu_);
    ++n;
    cv_.notify_all();
  }
  bool WaitFor(const int& n, int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n >= count; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0, finished_ = 0;
};

// One stream on the shared completion queue. Open: start the call, send the
// request headers and read their answer, send the body. Complete: read the
// body's answer, half-close, take the status. Runs on the queue's thread,
// apart from Open and Complete: the test calls Complete only once the stream
// has reported itself open, when it has no operation outstanding.
class Stream {
 public:
  enum Op { kStart, kWrite, kRead, kWritesDone, kFinish, kOps };
  struct Tag {
    Stream* stream;
    Op op;
  };

  Stream(Settled& run, int index) : run_(run), index_(index) {
    for (int op = 0; op < kOps; ++op) tags_[op] = Tag{this, Op(op)};
  }

  void Open(ep::ExternalProcessor::Stub& stub, grpc::CompletionQueue& cq,
            std::chrono::system_clock::time_point deadline) {
    headers_ = Headers({{":path", "/mcp"}});
    body_ = Body(ToolsCall(index_));
    context_.set_deadline(deadline);
    call_ = stub.PrepareAsyncProcess(&context_, &cq);
    call_->StartCall(&tags_[kStart]);
  }
  void Complete() { call_->Read(&response_, &tags_[kRead]); }
  void Cancel() { context_.TryCancel(); }
  bool opened() const { return opened_.load(); }

  void Proceed(Op op, bool ok);

  std::string failure;  // why the stream failed; empty while it has not
  std::string tool;     // the tool header stamped by the body's answer
  grpc::Status status;

 private:
  void Fail(std::string why);

  Settled& run_;
  const int index_;
  Tag tags_[kOps];
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<ep::ProcessingRequest,
                                                ep::ProcessingResponse>>
      call_;
  ep::ProcessingRequest headers_, body_;
  ep::ProcessingResponse response_;
  int answers_ = 0;
  bool headers_written_ = false;
  std::atomic<bool> opened_{false};
};

void Stream::Fail(std::string why) {
  if (!failure.empty()) return;  // the call is already finishing
  failure = std::move(why);
  if (!opened_.load()) run_.Opened();
  call_->Finish(&status, &tags_[kFinish]);
}

void Stream::Proceed(Op op, bool ok) {
  if (op == kFinish) {
    run_.Finished();
    return;
  }
  if (!ok) {
    Fail("operation " + std::to_string(op) + " failed after " +
         std::to_string(answers_) + " answers");
    return;
  }
  if (!failure.empty()) return;
  switch (op) {
    case kStart:
      call_->Write(headers_, &tags_[kWrite]);
      call_->Read(&response_, &tags_[kRead]);
      return;
    case kWrite:
      if (!headers_written_) {
        headers_written_ = true;
        if (answers_ == 1) call_->Write(body_, &tags_[kWrite]);
        return;
      }
      // The body is out; its answer stays unread until the test goes on.
      opened_.store(true);
      run_.Opened();
      return;
    case kRead:
      if (++answers_ == 1) {
        if (!response_.has_request_headers() ||
            !response_.has_mode_override()) {
          Fail("unexpected headers answer: " + response_.ShortDebugString());
          return;
        }
        if (headers_written_) call_->Write(body_, &tags_[kWrite]);
        return;
      }
      for (const auto& h :
           response_.request_body().response().header_mutation().set_headers())
        if (h.header().key() == "x-mcp-tool") tool = h.header().raw_value();
      call_->WritesDone(&tags_[kWritesDone]);
      return;
    case kWritesDone:
      call_->Finish(&status, &tags_[kFinish]);
      return;
    case kFinish:
    case kOps:
      return;
  }
}

TEST(ManyStreams, TenThousandHeldOpenThenCompleted) {
  const int admin = FreePort();
  // Each connection carries kStreams / kChannels streams at once, above the
  // default cap per connection.
  GatewayProcess gw(
      {"--socket", TempPath("many.sock"), "--observability-json",
       R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(admin) + "}}}",
       "--max-streams-per-connection", std::to_string(kStreams / kChannels)});
  const std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());

  auto cq = std::make_unique<grpc::CompletionQueue>();
  std::vector<std::unique_ptr<ep::ExternalProcessor::Stub>> stubs;
  for (int i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(ep::ExternalProcessor::NewStub(grpc::CreateCustomChannel(
        target, grpc::InsecureChannelCredentials(), args)));
  }
  // A bound on the whole run, so that a stuck stream fails the test rather
  // than hanging it.
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::seconds(200);
  Settled run;
  std::vector<std::unique_ptr<Stream>> streams;
  streams.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Stream>(run, i));
    streams.back()->Open(*stubs[i % kChannels], *cq, deadline);
  }
  // Started only now: what Open wrote then reaches the poller through the
  // thread's start, an ordering ThreadSanitizer sees (the queue's own
  // hand-over happens inside uninstrumented gRPC).
  std::thread poller([cq = cq.get()] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
      auto* t = static_cast<Stream::Tag*>(tag);
      t->stream->Proceed(t->op, ok);
    }
  });
  const bool all_open = run.WaitOpened(kStreams, std::chrono::seconds(150));
  EXPECT_TRUE(all_open) << "streams did not all open in time";
  if (all_open) {
    // Every stream is open on the gateway's side too.
    EXPECT_EQ(
        Sample(HttpGet(admin, "/metrics"), "gateway_mcp_requests_in_flight"),
        kStreams);
  } else {
    for (auto& s : streams) s->Cancel();
  }
  for (auto& s : streams)
    if (s->opened()) s->Complete();
  if (!run.WaitFinished(kStreams, std::chrono::seconds(230))) {
    // Calls still pending on the queue: leave them and their thread be.
    poller.detach();
    for (auto& s : streams) static_cast<void>(s.release());
    static_cast<void>(cq.release());
    FAIL() << "streams did not all end in time";
  }

  int failed = 0;
  for (int i = 0; i < kStreams; ++i) {
    const Stream& s = *streams[i];
    bool good = s.failure.empty() && s.status.ok() &&
                s.tool == "tool_" + std::to_string(i);
    if (!good && ++failed <= 5) {
      ADD_FAILURE() << "stream " << i << ": " << s.failure << " status "
                    << s.status.error_code() << " " << s.status.error_message()
                    << " tool '" << s.tool << "'";
    }
  }
  EXPECT_EQ(failed, 0);
  std::string metrics = HttpGet(admin, "/metrics");
  EXPECT_EQ(Sample(metrics, "gateway_mcp_requests_total"), kStreams);
  EXPECT_EQ(Sample(metrics, "gateway_mcp_requests_in_flight"), 0);

  stubs.clear();
  cq->Shutdown();
  poller.join();
  streams.clear();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
  ASSERT_TRUE(gw.WaitOutputClosed());
  for (const std::string& line : gw.StdoutLines())
    EXPECT_EQ(line.find("\"level\":\"ERROR\""), std::string::npos) << line;
  for (const std::string& line : gw.StderrLines())
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarsel::testing
