// The stream loop: one state machine per ext_proc stream on the server's
// completion queues, strictly one handle at a time. The read of the next
// message is posted together with the write of a response, so that it is
// already waiting when the proxy half-closes the stream: a reset that follows
// the half-close at once, as a proxy's close does, then finds the half-close
// read rather than failing a read posted after it. A message is handled only
// once both have completed. All completions of a stream come out of its
// queue, on that queue's one thread, so the stream needs no lock.
#include <google/protobuf/arena.h>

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

// The request arena's first block, kept inside the stream: a message of a few
// dozen headers fits, so that most messages are parsed without a malloc.
constexpr size_t kArenaBlockBytes = 4096;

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

  // The accept, a write or the finish completed.
  void Proceed(bool ok) override {
    switch (phase_) {
      case State::kAccepting:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        phase_ = State::kServing;
        ic_->idleRelease().StreamStarted();
        Accept(ic_, hold_.queue());
        Run([&] { return Start(); });
        return;
      case State::kServing:
        writing_ = false;
        write_ok_ = ok;
        Advance();
        return;
      case State::kFinishing: {
        tarsel::extproc::IdleRelease& idle = ic_->idleRelease();
        delete this;
        idle.StreamEnded();
        return;
      }
    }
  }

 private:
  enum class State { kAccepting, kServing, kFinishing };

  // Whether the proxy has nothing more to send once `req` is answered with
  // `resp`: the response side has ended, or the exchange was answered here.
  static bool EndsExchange(const ProcessingRequest& req,
                           const ProcessingResponse& resp) {
    if (resp.has_immediate_response()) return true;
    switch (req.request_case()) {
      case ProcessingRequest::kResponseHeaders:
        return req.response_headers().end_of_stream();
      case ProcessingRequest::kResponseBody:
        return req.response_body().end_of_stream();
      case ProcessingRequest::kResponseTrailers:
        return true;
      default:
        return false;
    }
  }

  // The read's tag, apart from the stream's own since a read and a write may
  // be outstanding at once.
  struct ReadTag final : tarsel::extproc::QueueTag {
    explicit ReadTag(Stream* s) : stream(s) {}
    void Proceed(bool) override {
      stream->reading_ = false;
      stream->Advance();
    }
    Stream* stream;
  };

  Stream(Interceptor* ic, Queue& queue)
      : hold_(queue),
        ic_(ic),
        logger_(ic->logger()),
        io_(&ctx_),
        reader_(kMaxMessageBytes),
        read_tag_(this) {}

  static google::protobuf::ArenaOptions ArenaOptions(char* block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kArenaBlockBytes;
    o.start_block_size = kArenaBlockBytes;
    return o;
  }

  // Goes on once the last write and the next read have both completed.
  void Advance() {
    if (reading_ || writing_) return;
    Run([&] {
      if (!write_ok_) {
        // The answer may have reached a client that then reset the stream
        // before the write was reported done: the read fails with it, and
        // that is the client leaving. At the deadline it stays a failed send.
        bool reset =
            read_start_failed_ || reader_.event() == ReadEvent::kFailed;
        if (reset && exchange_done_) return End(grpc::Status::OK);
        if (reset && ctx_.deadline() >
                         std::chrono::system_clock::now() + kDeadlineSlack) {
          return Canceled();
        }
        return SendFailed();
      }
      if (read_start_failed_) return OnRead(ReadEvent::kFailed, 0);
      return OnRead(reader_.event(), reader_.size());
    });
  }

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
    if (!StartRead()) return OnRead(ReadEvent::kFailed, 0);
    return Outcome::Continue();
  }

  // Posts the read of the next message; false when the stream has failed.
  bool StartRead() {
    // The message handled last and its response are no longer needed once
    // the next read is posted: the write has serialised the response and the
    // observation keeps copies. Building both in an emptied arena costs a few
    // block allocations instead of one or more per header, and dropping them
    // is one reset instead of freeing every field.
    arena_.Reset();
    req_ = google::protobuf::Arena::CreateMessage<ProcessingRequest>(&arena_);
    read_start_failed_ = !reader_.Read(ctx_.c_call(), req_, read_tag_.Tag());
    reading_ = !read_start_failed_;
    return !read_start_failed_;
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

  Outcome SendFailed() {
    StreamView view = View();
    if (ic_->hooks().sendFailure) ic_->hooks().sendFailure(view);
    Error err = Error::New("stream closed before the response was sent");
    logger_.Error("stream send failed", {{"error", err}});
    return End(
        grpc::Status(grpc::StatusCode::INTERNAL, "send: " + err.message()));
  }

  Outcome Received() {
    if (protocol_.empty()) {
      RouteProtocol p = selectedProtocol(*req_);
      protocol_ = std::move(p.protocol);
      version_ = std::move(p.version);
    }
    const ProcessingRequest& req = *req_;
    resp_ = google::protobuf::Arena::CreateMessage<ProcessingResponse>(&arena_);
    ic_->handle(req, state_, protocol_ == "mcp", *resp_);
    exchange_done_ = exchange_done_ || EndsExchange(req, *resp_);
    if (ic_->hooks().step) {
      StreamView view = View();
      ic_->hooks().step(req, *resp_, view);
      state_.logger = logger_;
    }
    writing_ = true;
    io_.Write(*resp_, Tag());
    // A read that cannot start is taken up once the write has completed.
    StartRead();
    return Outcome::Continue();
  }

  // The stream failed before its end was read. The core call does not say
  // why. Once the exchange is over it is the proxy's close: a half-close and
  // a reset that reached this side in one transport read come out of the core
  // as the reset alone. At its deadline it is the deadline, a failure like any
  // other; the client enforces the same deadline and may reset the stream a
  // moment before this side's timer fires, so a failure within kDeadlineSlack
  // of the deadline counts as the deadline too. Otherwise the peer or its
  // transport went away.
  Outcome Failed() {
    if (exchange_done_) return End(grpc::Status::OK);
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
  alignas(std::max_align_t) char arena_block_[kArenaBlockBytes];
  google::protobuf::Arena arena_{ArenaOptions(arena_block_)};
  ProcessingRequest* req_ = nullptr;    // on arena_
  ProcessingResponse* resp_ = nullptr;  // on arena_
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<ProcessingResponse, ProcessingRequest> io_;
  tarsel::extproc::StreamReader reader_;
  ReadTag read_tag_;
  bool reading_ = false;
  bool writing_ = false;
  bool write_ok_ = true;
  bool read_start_failed_ = false;
  bool finished_ = false;
  bool exchange_done_ = false;
};

}  // namespace

void Interceptor::Start(tarsel::extproc::Queue& queue) {
  idleRelease_.Start();
  for (int i = 0; i < kAcceptsPerQueue; ++i) Stream::Accept(this, queue);
}

bool isStreamCanceled(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::CANCELLED) return true;
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         status.error_message().find("transport is closing") !=
             std::string::npos;
}

}  // namespace tarsel::mcp
