// The stream loop: one gRPC callback reactor per ext_proc stream, strictly
// one receive, one handle and one send at a time.
#include <chrono>

#include "core/extproc/interceptors.h"
#include "core/extproc/stream_reader.h"
#include "mcp/interceptor.h"
#include "mcp/protocol.h"

namespace tarsel::mcp {
namespace {

constexpr char kProcessMethod[] =
    "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

// Largest request message accepted, as gRPC's default receive limit. The
// transport sets no limit of its own, so that the stream loop sees every
// oversized message, answers RESOURCE_EXHAUSTED and logs it like any receive
// failure.
constexpr size_t kMaxMessageBytes = 4 << 20;

// How close to its deadline a failed stream counts as past it.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(250);

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using tarsel::extproc::Outcome;
using tarsel::extproc::RunStreamChain;

// One ext_proc stream: strictly one receive, one handle, one send at a time.
class StreamReactor final
    : public grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse>,
      private tarsel::extproc::StreamReader::Receiver {
  using ReadEvent = tarsel::extproc::StreamReader::Event;

 public:
  StreamReactor(const Interceptor* ic, grpc::CallbackServerContext* ctx)
      : ic_(ic),
        ctx_(ctx),
        logger_(ic->logger()),
        reader_(this, kMaxMessageBytes) {
    Outcome out = RunStreamChain(kProcessMethod, [&] {
      return Guarded([&] {
        state_.expected = ic_->parseExpectedHeaders(*ctx_);
        state_.logger = logger_;
        start_ = std::chrono::steady_clock::now();
        reader_.Read(ctx_->c_call(), &req_);
        return Outcome::Continue();
      });
    });
    if (out.done) Finish(out.status);
  }

  void OnRead(ReadEvent event, size_t size) override {
    Outcome out = RunStreamChain(kProcessMethod, [&] {
      return Guarded([&] {
        switch (event) {
          case ReadEvent::kMessage:
            return Received();
          case ReadEvent::kEndOfStream:
            return End(grpc::Status::OK);
          case ReadEvent::kFailed:
            return Failed();
          case ReadEvent::kTooLarge:
            return RecvError(grpc::Status(
                grpc::StatusCode::RESOURCE_EXHAUSTED,
                "Received message larger than max (" + std::to_string(size) +
                    " vs. " + std::to_string(kMaxMessageBytes) + ")"));
          case ReadEvent::kBadMessage:
            return RecvError(grpc::Status(grpc::StatusCode::INTERNAL,
                                          "cannot parse the received message"));
        }
        return End(grpc::Status::OK);
      });
    });
    if (out.done) Finish(out.status);
  }

  void OnWriteDone(bool ok) override {
    Outcome out = RunStreamChain(kProcessMethod, [&] {
      return Guarded([&] {
        if (ok) {
          reader_.Read(ctx_->c_call(), &req_);
          return Outcome::Continue();
        }
        // The answer may have reached a client that then reset the stream
        // before the write was reported done: that is the client leaving,
        // as it would be on the next read. At the deadline it stays a failed
        // send.
        if (ctx_->IsCancelled() &&
            ctx_->deadline() >
                std::chrono::system_clock::now() + kDeadlineSlack)
          return Canceled();
        StreamView view = View();
        if (ic_->hooks().sendFailure) ic_->hooks().sendFailure(view);
        Error err = Error::New("stream closed before the response was sent");
        logger_.Error("stream send failed", {{"error", err}});
        return End(
            grpc::Status(grpc::StatusCode::INTERNAL, "send: " + err.message()));
      });
    });
    if (out.done) Finish(out.status);
  }

  void OnDone() override { delete this; }

 private:
  // Runs a piece of the loop; on a fault the stream finisher still runs
  // before the fault travels on to the recovery interceptor.
  template <typename F>
  Outcome Guarded(F&& f) {
    try {
      return f();
    } catch (...) {
      RunFinisher();
      throw;
    }
  }

  Outcome Received() {
    if (protocol_.empty()) {
      RouteProtocol p = selectedProtocol(req_);
      protocol_ = std::move(p.protocol);
      version_ = std::move(p.version);
    }
    resp_ = ic_->handle(req_, state_, protocol_ == "mcp");
    if (ic_->hooks().step) {
      StreamView view = View();
      ic_->hooks().step(req_, resp_, view);
      state_.logger = logger_;
    }
    StartWrite(&resp_);
    return Outcome::Continue();
  }

  // The stream failed before its end was read. The core call does not say
  // why. At its deadline it is the deadline, a failure like any other; the
  // client enforces the same deadline and may reset the stream a moment
  // before this side's timer fires, so a failure within kDeadlineSlack of
  // the deadline counts as the deadline too. Otherwise the peer or its
  // transport went away.
  Outcome Failed() {
    if (ctx_->deadline() <= std::chrono::system_clock::now() + kDeadlineSlack) {
      return RecvError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                    "Deadline Exceeded"));
    }
    return Canceled();
  }

  // A cancellation ends the stream without error and without a log line.
  Outcome Canceled() {
    StreamView view = View();
    if (ic_->hooks().recvFailure) ic_->hooks().recvFailure(true, view);
    return End(grpc::Status::OK);
  }

  Outcome RecvError(grpc::Status status) {
    StreamView view = View();
    if (ic_->hooks().recvFailure) ic_->hooks().recvFailure(false, view);
    std::string text =
        std::string(tarsel::extproc::CodeName(status.error_code())) + ": " +
        status.error_message();
    logger_.Error("stream recv failed", {{"error", text}});
    return End(std::move(status));
  }

  Outcome End(grpc::Status status) {
    RunFinisher();
    return Outcome::Finish(std::move(status));
  }

  void RunFinisher() {
    if (finished_) return;
    finished_ = true;
    if (ic_->hooks().finish) {
      StreamView view = View();
      ic_->hooks().finish(view);
    }
  }

  StreamView View() {
    return StreamView{protocol_, version_, start_,
                      state_,    logger_,  observation_};
  }

  const Interceptor* ic_;
  grpc::CallbackServerContext* ctx_;
  log::Logger logger_;
  streamState state_;
  std::string protocol_;
  std::string version_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<StreamObservation> observation_;
  ProcessingRequest req_;
  ProcessingResponse resp_;
  tarsel::extproc::StreamReader reader_;
  bool finished_ = false;
};

}  // namespace

grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse>*
Interceptor::Process(grpc::CallbackServerContext* ctx) {
  return new StreamReactor(this, ctx);
}

bool isStreamCanceled(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::CANCELLED) return true;
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         status.error_message().find("transport is closing") !=
             std::string::npos;
}

}  // namespace tarsel::mcp
