// The stream loop: one state machine per ext_proc stream on the server's
// completion queues, strictly one receive, one handle and one send at a time.
// A stream has one operation outstanding at a time, so it is its own tag and
// only its queue's thread touches it.
#include <chrono>

#include "core/extproc/interceptors.h"
#include "core/extproc/server.h"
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

// Requests for new streams each queue keeps posted, so that a burst of new
// streams is not held back by one accept at a time.
constexpr int kAcceptsPerQueue = 16;

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using tarsel::extproc::Outcome;
using tarsel::extproc::Queue;
using tarsel::extproc::RunStreamChain;
using ReadEvent = tarsel::extproc::StreamReader::Event;

class Stream final : public tarsel::extproc::QueueTag {
 public:
  // Posts the request for the next stream on `queue`.
  static void Accept(Interceptor* ic, Queue& queue) {
    auto* s = new Stream(ic, queue);
    ic->RequestProcess(&s->ctx_, &s->io_, queue.cq(), queue.cq(), s->Tag());
  }

  void Proceed(bool ok) override {
    switch (phase_) {
      case State::kAccepting:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        Accept(ic_, hold_.queue());
        Run([&] { return Start(); });
        return;
      case State::kReading:
        Run([&] { return OnRead(reader_.event(), reader_.size()); });
        return;
      case State::kWriting:
        Run([&] { return OnWriteDone(ok); });
        return;
      case State::kFinishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { kAccepting, kReading, kWriting, kFinishing };

  Stream(Interceptor* ic, Queue& queue)
      : hold_(queue),
        ic_(ic),
        logger_(ic->logger()),
        io_(&ctx_),
        reader_(kMaxMessageBytes) {}

  // Runs one piece of the loop inside the server's stream chain.
  template <typename F>
  void Run(F&& f) {
    Outcome out = RunStreamChain(kProcessMethod, [&] { return Guarded(f); });
    if (out.done) {
      phase_ = State::kFinishing;
      io_.Finish(out.status, Tag());
    }
  }

  // On a fault the stream finisher still runs before the fault travels on to
  // the recovery interceptor.
  template <typename F>
  Outcome Guarded(F&& f) {
    try {
      return f();
    } catch (...) {
      RunFinisher();
      throw;
    }
  }

  Outcome Start() {
    state_.expected = ic_->parseExpectedHeaders(ctx_);
    state_.logger = logger_;
    start_ = std::chrono::steady_clock::now();
    return Read();
  }

  Outcome Read() {
    phase_ = State::kReading;
    if (reader_.Read(ctx_.c_call(), &req_, Tag())) return Outcome::Continue();
    return OnRead(ReadEvent::kFailed, 0);
  }

  Outcome OnRead(ReadEvent event, size_t size) {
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
  }

  Outcome OnWriteDone(bool ok) {
    if (ok) return Read();
    StreamView view = View();
    if (ic_->hooks().sendFailure) ic_->hooks().sendFailure(view);
    Error err = Error::New("stream closed before the response was sent");
    logger_.Error("stream send failed", {{"error", err}});
    return End(
        grpc::Status(grpc::StatusCode::INTERNAL, "send: " + err.message()));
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
    phase_ = State::kWriting;
    io_.Write(resp_, Tag());
    return Outcome::Continue();
  }

  // The stream failed before its end was read. The core call does not say
  // why. At its deadline it is the deadline, a failure like any other; the
  // client enforces the same deadline and may reset the stream a moment
  // before this side's timer fires, so a failure within kDeadlineSlack of
  // the deadline counts as the deadline too. Otherwise the peer or its
  // transport went away.
  Outcome Failed() {
    if (ctx_.deadline() <= std::chrono::system_clock::now() + kDeadlineSlack) {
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

  // First, so that it goes last: the call below still posts on the queue
  // while it is destroyed.
  Queue::Hold hold_;
  Interceptor* ic_;
  State phase_ = State::kAccepting;
  log::Logger logger_;
  streamState state_;
  std::string protocol_;
  std::string version_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<StreamObservation> observation_;
  ProcessingRequest req_;
  ProcessingResponse resp_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<ProcessingResponse, ProcessingRequest> io_;
  tarsel::extproc::StreamReader reader_;
  bool finished_ = false;
};

}  // namespace

void Interceptor::Start(tarsel::extproc::Queue& queue) {
  for (int i = 0; i < kAcceptsPerQueue; ++i) Stream::Accept(this, queue);
}

bool isStreamCanceled(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::CANCELLED) return true;
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         status.error_message().find("transport is closing") !=
             std::string::npos;
}

}  // namespace tarsel::mcp
