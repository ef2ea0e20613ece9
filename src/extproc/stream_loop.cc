// The stream loop: the gRPC completion-queue adapter of ExchangeStream
// (exchange_stream.h), which holds the stream's own logic. One state machine
// per ext_proc stream on the server's completion queues, strictly one handle
// at a time. The read of the next message is posted together with the write
// of a response, so that it is already waiting when the proxy half-closes the
// stream: a reset that follows the half-close at once, as a proxy's close
// does, then finds the half-close read rather than failing a read posted
// after it. A message is handled only once both have completed. All
// completions of a stream come out of its queue, on that queue's one thread,
// so the stream needs no lock.
//
// A reset is told apart from a normal end by the server context. Clients
// cancel with a half-close and a reset: a proxy sends both at once, grpc-js
// one event-loop turn apart. gRPC reports the pair as an end of stream or as
// a failed read, whichever way the transport read them. The context's notice
// that the call is over (AsyncNotifyWhenDone) is the stream's OnDone; it
// comes within the reset grace when the client reset the stream.
#include "extproc/stream_loop.h"

#include <grpcpp/alarm.h>

#include <chrono>
#include <optional>

#include "core/grpc/interceptors.h"
#include "core/grpc/server.h"
#include "core/grpc/stream_reader.h"
#include "extproc/exchange_stream.h"
#include "extproc/message_arena.h"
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

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using tarsel::grpc_server::Outcome;
using tarsel::grpc_server::Queue;
using tarsel::grpc_server::RunStreamChain;
using ReadEvent = tarsel::grpc_server::StreamReader::Event;
using Kind = StreamAction::Kind;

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
        service_->idle_release().StreamStarted();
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
        stream->Run([&] { return stream->Act(stream->exchange_.OnDone()); });
        return;
      }
      // Recorded for a half-close read later.
      if (stream->phase_ == State::kServing) (void)stream->exchange_.OnDone();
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
        stream->Run(
            [&] { return stream->Act(stream->exchange_.OnGraceOver()); });
        return;
      }
      stream->Release();
    }
    Stream* stream;
  };

  Stream(Service* service, Queue& queue)
      : hold_(queue),
        service_(service),
        exchange_(service->handler(), service->observers(),
                  service->limits().reset_grace),
        io_(&ctx_),
        reader_(kMaxMessageBytes),
        read_tag_(this),
        done_tag_(this),
        grace_tag_(this) {}

  // Goes on once the last write and the next read have both completed.
  void Advance() {
    if (reading_ || writing_) return;
    Run([&] {
      bool read_failed =
          read_start_failed_ || reader_.event() == ReadEvent::kFailed;
      if (!write_ok_) return Act(exchange_.OnSendFailed(read_failed));
      if (read_failed) return Act(exchange_.OnReadFailed());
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
      exchange_.OnFault();
      throw;
    }
  }

  // Carries out what the stream decided.
  Outcome Act(StreamAction a) {
    switch (a.kind) {
      case Kind::kNone:
        return Outcome::Continue();
      case Kind::kSend:
        writing_ = true;
        io_.Write(*resp_, Tag());
        // A read that cannot start is taken up once the write has completed.
        StartRead();
        return Outcome::Continue();
      case Kind::kWaitForReset:
        phase_ = State::kLingering;
        grace_.emplace();
        grace_->Set(hold_.queue().cq(),
                    std::chrono::system_clock::now() + exchange_.reset_grace(),
                    grace_tag_.Tag());
        return Outcome::Continue();
      case Kind::kFinish:
        break;
    }
    return Outcome::Finish(grpc::Status(static_cast<grpc::StatusCode>(a.code),
                                        std::move(a.message)));
  }

  Outcome Start() {
    const auto start = std::chrono::steady_clock::now();
    exchange_.Start(PolicyText(), Deadline(start), start);
    if (!StartRead()) return Act(exchange_.OnReadFailed());
    return Outcome::Continue();
  }

  // The stream's deadline on the steady clock, if it has one.
  std::optional<std::chrono::steady_clock::time_point> Deadline(
      std::chrono::steady_clock::time_point now) const {
    const auto deadline = ctx_.deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) {
      return std::nullopt;
    }
    return now +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               deadline - std::chrono::system_clock::now());
  }

  // The policy text from the stream's metadata, if sent.
  std::optional<std::string_view> PolicyText() const {
    const std::string& key = service_->handler().policy_key();
    const auto& md = ctx_.client_metadata();
    // lower_bound: the first of several values under the key.
    auto it = md.lower_bound(key);
    if (it == md.end() || it->first != key) return std::nullopt;
    return std::string_view(it->second.data(), it->second.size());
  }

  // Posts the read of the next message; false when the stream has failed.
  bool StartRead() {
    // The message handled last and its response are no longer needed once
    // the next read is posted: the write has serialised the response and the
    // observation keeps copies. Building both in an emptied arena costs a few
    // block allocations instead of one or more per header, and dropping them
    // is one reset instead of freeing every field.
    arena_.Reset();
    req_ =
        google::protobuf::Arena::CreateMessage<ProcessingRequest>(arena_.get());
    read_start_failed_ = !reader_.Read(ctx_.c_call(), req_, read_tag_.Tag());
    reading_ = !read_start_failed_;
    return !read_start_failed_;
  }

  Outcome OnRead(ReadEvent event, size_t size) {
    switch (event) {
      case ReadEvent::kMessage:
        resp_ = google::protobuf::Arena::CreateMessage<ProcessingResponse>(
            arena_.get());
        return Act(exchange_.OnMessage(*req_, *resp_));
      case ReadEvent::kEndOfStream:
        return Act(exchange_.OnEndOfStream());
      case ReadEvent::kFailed:
        return Act(exchange_.OnReadFailed());
      case ReadEvent::kTooLarge:
        return Act(exchange_.OnRefused(
            StreamCode::kResourceExhausted,
            "Received message larger than max (" + std::to_string(size) +
                " vs. " + std::to_string(kMaxMessageBytes) + ")"));
      case ReadEvent::kBadMessage:
        return Act(exchange_.OnUndecodable());
    }
    return Outcome::Continue();
  }

  // Deletes the stream once the finish, the context's notice and the grace
  // (when one was set) are all back: the one point where it ends.
  void Release() {
    if (!finish_back_ || !done_ || (grace_ && !grace_back_)) return;
    tarsel::grpc_server::IdleRelease& idle = service_->idle_release();
    delete this;
    idle.StreamEnded();
  }

  // First, so that it goes last: the call below still posts on the queue
  // while it is destroyed.
  Queue::Hold hold_;
  Service* service_;
  State phase_ = State::kAccepting;
  ExchangeStream exchange_;
  MessageArena arena_;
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
  bool finish_back_ = false;  // the finish has completed
  bool done_ = false;         // the context's notice has come
  bool grace_back_ = false;   // the grace's alarm has come back
};

}  // namespace

void AcceptStream(Service& service, Queue& queue) {
  Stream::Accept(&service, queue);
}

}  // namespace tarsel::mcp
