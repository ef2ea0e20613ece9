// The stream loop: one state machine per ext_proc stream on the server's
// completion queues, strictly one handle at a time. The read of the next
// message is posted together with the write of a response, so that it is
// already waiting when the proxy half-closes the stream: a reset that follows
// the half-close at once, as a proxy's close does, then finds the half-close
// read rather than failing a read posted after it. A message is handled only
// once both have completed. All completions of a stream come out of its
// queue, on that queue's one thread, so the stream needs no lock.
//
// A reset is told apart from a normal end by the server context. Clients
// cancel with a half-close and a reset: a proxy sends both at once, grpc-js
// one event-loop turn apart. gRPC reports the pair as an end of stream or as
// a failed read, whichever way the transport read them. A stream that ends
// before its exchange is over may therefore hold its status for the reset
// grace (ServiceLimits::reset_grace, off by default): the context's
// notice that the call is over comes within it when the client reset the
// stream.
#include "extproc/stream_loop.h"

#include <google/protobuf/arena.h>
#include <grpcpp/alarm.h>

#include <chrono>
#include <optional>

#include "core/grpc/interceptors.h"
#include "core/grpc/server.h"
#include "core/grpc/stream_reader.h"
#include "extproc/protocol.h"
#include "extproc/service.h"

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

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using tarsel::grpc_server::Outcome;
using tarsel::grpc_server::Queue;
using tarsel::grpc_server::RunStreamChain;
using ReadEvent = tarsel::grpc_server::StreamReader::Event;

class Stream final : public tarsel::grpc_server::QueueTag {
 public:
  // Posts the request for the next stream on `queue`.
  static void Accept(Service* service, Queue& queue) {
    auto* s = new Stream(service, queue);
    // Asked for before the call is requested, as gRPC requires. It comes
    // once the call is over (after the finish, or earlier on a reset), and
    // never for a call that was not accepted.
    s->ctx_.AsyncNotifyWhenDone(s->done_tag_.Tag());
    service->RequestProcess(&s->ctx_, &s->io_, queue.cq(), queue.cq(),
                            s->Tag());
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
        service_->idleRelease().StreamStarted();
        Accept(service_, hold_.queue());
        Run([&] { return Start(); });
        return;
      case State::kServing:
        writing_ = false;
        write_ok_ = ok;
        Advance();
        return;
      case State::kLingering:  // nothing of the stream's own is outstanding
        return;
      case State::kFinishing:
        finish_back_ = true;
        Release();
        return;
    }
  }

 private:
  enum class State { kAccepting, kServing, kLingering, kFinishing };

  // Whether the proxy has nothing more to send once `req` is answered with
  // `resp`: the response side has ended, the exchange was answered here, or
  // the response headers were answered after the proxy was told to send
  // neither the response body nor trailers. The phase handler tells it so on
  // MCP routes (a mode override with the response body mode NONE). A proxy
  // that does not admit overrides sends the body anyway, and the exchange
  // goes on with it.
  bool EndsExchange(const ProcessingRequest& req,
                    const ProcessingResponse& resp) {
    using Mode = envoy::extensions::filters::http::ext_proc::v3::ProcessingMode;
    if (resp.has_mode_override()) {
      const Mode& mode = resp.mode_override();
      response_skipped_ = mode.response_body_mode() == Mode::NONE &&
                          mode.response_trailer_mode() != Mode::SEND;
    }
    if (resp.has_immediate_response()) return true;
    switch (req.request_case()) {
      case ProcessingRequest::kResponseHeaders:
        return req.response_headers().end_of_stream() || response_skipped_;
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
  struct ReadTag final : tarsel::grpc_server::QueueTag {
    explicit ReadTag(Stream* s) : stream(s) {}
    void Proceed(bool) override {
      stream->reading_ = false;
      stream->Advance();
    }
    Stream* stream;
  };

  // The server context's notice that the call is over: before the finish
  // only for a call the client reset.
  struct DoneTag final : tarsel::grpc_server::QueueTag {
    explicit DoneTag(Stream* s) : stream(s) {}
    void Proceed(bool) override {
      stream->done_ = true;
      if (stream->phase_ == State::kLingering) {
        stream->grace_->Cancel();
        stream->Run([&] { return stream->Linger(); });
        return;
      }
      stream->Release();
    }
    Stream* stream;
  };

  // The end of the reset grace, or its cancellation.
  struct GraceTag final : tarsel::grpc_server::QueueTag {
    explicit GraceTag(Stream* s) : stream(s) {}
    void Proceed(bool) override {
      stream->grace_back_ = true;
      if (stream->phase_ == State::kLingering) {
        stream->Run([&] { return stream->Linger(); });
        return;
      }
      stream->Release();
    }
    Stream* stream;
  };

  Stream(Service* service, Queue& queue)
      : hold_(queue),
        service_(service),
        logger_(service->handler().logger()),
        io_(&ctx_),
        reader_(kMaxMessageBytes),
        read_tag_(this),
        done_tag_(this),
        grace_tag_(this) {}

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
        // after the last phase that is the proxy's close. At the deadline it
        // stays a failed send, and so does a refusal: the proxy needs it to
        // answer its client.
        bool reset =
            read_start_failed_ || reader_.event() == ReadEvent::kFailed;
        if (!reset || NearDeadline() || answered_immediately_) {
          return SendFailed();
        }
        if (exchange_done_) return End(grpc::Status::OK);
        return Canceled();
      }
      if (read_start_failed_) return OnRead(ReadEvent::kFailed, 0);
      return OnRead(reader_.event(), reader_.size());
    });
  }

  // Whether a failure now counts as the stream's deadline: the client
  // enforces the same deadline and may reset the stream a moment before this
  // side's timer fires.
  bool NearDeadline() const {
    return ctx_.deadline() <= std::chrono::system_clock::now() + kDeadlineSlack;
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
    state_.expected = ExpectedHeaders();
    state_.logger = logger_;
    start_ = std::chrono::steady_clock::now();
    if (StreamObserverFactory* observers = service_->observers())
      observer_ = observers->NewObserver(protocol_, version_, start_, logger_);
    if (!StartRead()) return OnRead(ReadEvent::kFailed, 0);
    return Outcome::Continue();
  }

  // The policy from the stream's metadata, or null.
  std::shared_ptr<const expectedHeadersEnvelope> ExpectedHeaders() const {
    const PhaseHandler& handler = service_->handler();
    const auto& md = ctx_.client_metadata();
    // lower_bound: the first of several values under the key.
    auto it = md.lower_bound(handler.policyKey());
    if (it == md.end() || it->first != handler.policyKey()) return nullptr;
    return handler.policy(
        std::string_view(it->second.data(), it->second.size()));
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
        if (exchange_done_) return End(grpc::Status::OK);
        return Linger();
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
    if (observer_) observer_->OnSendFailure();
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
    // The request body is decoded once, by the handler; the observer reads
    // that decode.
    std::optional<mcpBody> body;
    service_->handler().handle(req, state_, protocol_ == "mcp", *resp_,
                               observer_ ? &body : nullptr);
    // The last message answered decides: one more after an answer that
    // seemed to end the exchange shows that the proxy had more to send.
    exchange_done_ = EndsExchange(req, *resp_);
    answered_immediately_ = resp_->has_immediate_response();
    if (observer_) {
      observer_->OnMessage(req, *resp_, body ? &*body : nullptr);
      state_.logger = logger_;
    }
    writing_ = true;
    io_.Write(*resp_, Tag());
    // A read that cannot start is taken up once the write has completed.
    StartRead();
    return Outcome::Continue();
  }

  // The stream failed before its end was read. The core call does not say
  // why. At its deadline it is the deadline, a failure like any other.
  // Otherwise, once the exchange is over it is the proxy's close: a
  // half-close and a reset that reached this side in one transport read come
  // out of the core as the reset alone. Before that the peer or its
  // transport went away.
  Outcome Failed() {
    if (NearDeadline()) {
      return RecvError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                    "Deadline Exceeded"));
    }
    if (exchange_done_) return End(grpc::Status::OK);
    return Canceled();
  }

  // A cancellation ends the stream without error and without a log line.
  Outcome Canceled() {
    if (observer_) observer_->OnReceiveFailure(true);
    return End(grpc::Status::OK);
  }

  Outcome RecvError(grpc::Status status) {
    if (observer_) observer_->OnReceiveFailure(false);
    std::string text =
        std::string(tarsel::grpc_server::CodeName(status.error_code())) + ": " +
        status.error_message();
    logger_.Error("stream recv failed", {{"error", text}});
    return End(std::move(status));
  }

  Outcome End(grpc::Status status) {
    RunFinisher();
    return Outcome::Finish(std::move(status));
  }

  // The client half-closed before the exchange was over: the end of a
  // cancel when a reset follows, which the server context then reports, or
  // an early end. Called again when the context's notice or the end of the
  // grace has come.
  Outcome Linger() {
    if (done_) {
      // Before the finish the notice means a reset, at the deadline the
      // deadline's own.
      if (NearDeadline()) {
        return RecvError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                      "Deadline Exceeded"));
      }
      return Canceled();
    }
    if (phase_ == State::kLingering) return End(grpc::Status::OK);
    // Only streams half-closed early wait: a proxy ends an exchange that is
    // over, or resets at once.
    const std::chrono::milliseconds grace = service_->limits().reset_grace;
    if (grace.count() == 0) return End(grpc::Status::OK);
    phase_ = State::kLingering;
    grace_.emplace();
    grace_->Set(hold_.queue().cq(), std::chrono::system_clock::now() + grace,
                grace_tag_.Tag());
    return Outcome::Continue();
  }

  // Deletes the stream once the finish, the context's notice and the grace
  // (when one was set) are all back: the one point where it ends.
  void Release() {
    if (!finish_back_ || !done_ || (grace_ && !grace_back_)) return;
    tarsel::grpc_server::IdleRelease& idle = service_->idleRelease();
    delete this;
    idle.StreamEnded();
  }

  void RunFinisher() {
    if (finished_) return;
    finished_ = true;
    if (observer_) observer_->OnFinish();
  }

  // First, so that it goes last: the call below still posts on the queue
  // while it is destroyed.
  Queue::Hold hold_;
  Service* service_;
  State phase_ = State::kAccepting;
  log::Logger logger_;
  streamState state_;
  std::string protocol_;
  std::string version_;
  std::chrono::steady_clock::time_point start_;
  StreamObserverPtr observer_;  // null when nothing observes
  alignas(std::max_align_t) char arena_block_[kArenaBlockBytes];
  google::protobuf::Arena arena_{ArenaOptions(arena_block_)};
  ProcessingRequest* req_ = nullptr;    // on arena_
  ProcessingResponse* resp_ = nullptr;  // on arena_
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<ProcessingResponse, ProcessingRequest> io_;
  tarsel::grpc_server::StreamReader reader_;
  ReadTag read_tag_;
  DoneTag done_tag_;
  GraceTag grace_tag_;
  std::optional<grpc::Alarm> grace_;  // set only while a stream lingers
  bool reading_ = false;
  bool writing_ = false;
  bool write_ok_ = true;
  bool read_start_failed_ = false;
  bool finished_ = false;
  bool exchange_done_ = false;
  // The last answer was an immediate response (a refusal).
  bool answered_immediately_ = false;
  // The proxy was told to send neither the response body nor trailers.
  bool response_skipped_ = false;
  bool finish_back_ = false;  // the finish has completed
  bool done_ = false;         // the context's notice has come
  bool grace_back_ = false;   // the grace's alarm has come back
};

}  // namespace

void AcceptStream(Service& service, Queue& queue) {
  Stream::Accept(&service, queue);
}

}  // namespace tarsel::mcp
