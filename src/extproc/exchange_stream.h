// One ext_proc stream's own logic, apart from the transport that carries it:
// the phase handler's answers in order, the route protocol of the stream, the
// rule that tells when the exchange is over, how the stream ends and what the
// observer hears. Both transports (the gRPC completion-queue loop in
// stream_loop.cc and the nghttp2 adapter in h2_process.cc) drive it.
//
// The seam. A transport calls Start once the call is accepted, then reports
// each event of the call; each event returns what the transport must do:
//   - kSend: write the response the handler built for the message;
//   - kWaitForReset: the client half-closed before its exchange was over;
//     arm a timer of reset_grace() and report OnGraceOver when it fires, or
//     OnDone when the client's reset (or the deadline) comes first;
//   - kFinish: end the call with code() and message() (nothing more is sent);
//   - kNone: nothing to do now.
// Events after a kFinish return kNone. Everything runs on the stream's one
// thread, one event at a time; the class holds no lock and does no I/O.
//
// The transport's duties: messages strictly in order, one at a time (the
// next is read only once the response to the last was queued); told apart,
// an end of the client's stream (OnEndOfStream) from a failed read or a reset
// (OnReadFailed), and the notice that the call is over before its finish
// (OnDone: a reset, or the deadline); and on a fault thrown out of an event,
// OnFault before it ends the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/handler.h"
#include "extproc/stream_observer.h"
#include "extproc/stream_state.h"

namespace tarsel::mcp {

// The status codes a stream ends with, numbered as gRPC numbers them.
enum class StreamCode : uint8_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

// gRPC's name of `code` ("DeadlineExceeded", ...), as the logs write it.
std::string_view StreamCodeName(StreamCode code);

// What the transport does after an event.
struct StreamAction {
  enum class Kind : uint8_t { kNone, kSend, kWaitForReset, kFinish };
  Kind kind = Kind::kNone;
  StreamCode code = StreamCode::kOk;  // kFinish only
  std::string message;                // kFinish only

  static StreamAction Of(Kind kind) {
    StreamAction a;
    a.kind = kind;
    return a;
  }
};

class ExchangeStream {
 public:
  using Clock = std::chrono::steady_clock;

  // How close to its deadline a failed stream counts as past it: the client
  // enforces the same deadline and may reset the stream a moment before this
  // side's timer fires.
  static constexpr auto kDeadlineSlack = std::chrono::milliseconds(250);

  // `handler` and `observers` (null: nothing observes) outlive the stream;
  // `reset_grace` zero ends an early half-close at once.
  ExchangeStream(const PhaseHandler& handler, StreamObserverFactory* observers,
                 std::chrono::milliseconds reset_grace);
  ExchangeStream(const ExchangeStream&) = delete;
  ExchangeStream& operator=(const ExchangeStream&) = delete;

  // The call was accepted at `start`. `policy` is the text of the stream's
  // policy metadata (the first value under PhaseHandler::policy_key()), if
  // sent; `deadline` the call's, if it has one.
  void Start(std::optional<std::string_view> policy,
             std::optional<Clock::time_point> deadline,
             Clock::time_point start);

  // A message: answered into `response` (empty, and kept by the transport
  // until written); returns kSend.
  StreamAction OnMessage(
      const envoy::service::ext_proc::v3::ProcessingRequest& request,
      envoy::service::ext_proc::v3::ProcessingResponse& response);
  // The client half-closed.
  StreamAction OnEndOfStream();
  // The read failed: a reset, the connection lost, the deadline.
  StreamAction OnReadFailed();
  // The transport refused a message (too large, compressed, over a memory
  // budget) with this status.
  StreamAction OnRefused(StreamCode code, std::string message);
  // A message that does not decode as a ProcessingRequest.
  StreamAction OnUndecodable();
  // A response could not be written; `read_failed`: the read posted with it
  // failed too (the client reset the stream meanwhile).
  StreamAction OnSendFailed(bool read_failed);
  // The call is over before its finish: a reset, or the deadline.
  StreamAction OnDone();
  // The reset grace ran out without OnDone.
  StreamAction OnGraceOver();
  // A fault escaped an event; the transport ends the call itself.
  void OnFault() { RunFinisher(); }

  bool finished() const { return finished_; }
  std::chrono::milliseconds reset_grace() const { return reset_grace_; }
  // Whether the deadline is within kDeadlineSlack of now.
  bool NearDeadline() const;

 private:
  // Whether the proxy has nothing more to send once `req` is answered with
  // `resp`.
  bool EndsExchange(
      const envoy::service::ext_proc::v3::ProcessingRequest& req,
      const envoy::service::ext_proc::v3::ProcessingResponse& resp);
  StreamAction Linger();
  StreamAction Canceled();
  StreamAction RecvError(StreamCode code, std::string message);
  StreamAction End(StreamCode code = StreamCode::kOk, std::string message = {});
  void RunFinisher();

  const PhaseHandler& handler_;
  StreamObserverFactory* const observers_;
  const std::chrono::milliseconds reset_grace_;
  log::Logger logger_;
  StreamState state_;
  // The route's protocol, read from the first message (selected_ then set).
  RouteProtocol route_;
  bool selected_ = false;
  std::optional<Clock::time_point> deadline_;
  StreamObserverPtr observer_;  // null when nothing observes
  bool finished_ = false;
  bool exchange_done_ = false;
  // The last answer was an immediate response (a refusal).
  bool answered_immediately_ = false;
  // The proxy was told to send neither the response body nor trailers.
  bool response_skipped_ = false;
  bool waiting_ = false;  // for the reset, after an early half-close
  bool done_ = false;     // OnDone has come
};

}  // namespace tarsel::mcp
