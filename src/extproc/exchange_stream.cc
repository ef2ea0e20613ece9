#include "extproc/exchange_stream.h"

#include <optional>
#include <utility>

#include "extproc/protocol.h"

namespace tarsel::mcp {

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;

std::string_view StreamCodeName(StreamCode code) {
  switch (code) {
    case StreamCode::kOk:
      return "OK";
    case StreamCode::kCancelled:
      return "Canceled";
    case StreamCode::kUnknown:
      return "Unknown";
    case StreamCode::kDeadlineExceeded:
      return "DeadlineExceeded";
    case StreamCode::kResourceExhausted:
      return "ResourceExhausted";
    case StreamCode::kUnimplemented:
      return "Unimplemented";
    case StreamCode::kInternal:
      return "Internal";
    case StreamCode::kUnavailable:
      return "Unavailable";
  }
  return "Unknown";
}

ExchangeStream::ExchangeStream(const PhaseHandler& handler,
                               StreamObserverFactory* observers,
                               std::chrono::milliseconds reset_grace)
    : handler_(handler),
      observers_(observers),
      reset_grace_(reset_grace),
      logger_(handler.logger()) {}

void ExchangeStream::Start(std::optional<std::string_view> policy,
                           std::optional<Clock::time_point> deadline,
                           Clock::time_point start) {
  if (policy) state_.expected = handler_.Policy(*policy);
  state_.logger = logger_;
  deadline_ = deadline;
  if (observers_) observer_ = observers_->NewObserver(route_, start, logger_);
}

bool ExchangeStream::NearDeadline() const {
  return deadline_ && *deadline_ <= Clock::now() + kDeadlineSlack;
}

// The proxy has nothing more to send once the response side has ended, the
// exchange was answered here, or the response headers were answered after the
// proxy was told to send neither the response body nor trailers. The phase
// handler tells it so on MCP routes (a mode override with the response body
// mode NONE). A proxy that does not admit overrides sends the body anyway, and
// the exchange goes on with it.
bool ExchangeStream::EndsExchange(const ProcessingRequest& req,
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

StreamAction ExchangeStream::OnMessage(const ProcessingRequest& req,
                                       ProcessingResponse& resp) {
  if (finished_) return {};
  if (!selected_) {
    route_ = SelectedProtocol(req);
    selected_ = true;
  }
  // The request body is decoded once, by the handler; the observer reads
  // that decode.
  std::optional<MCPBody> body;
  handler_.Handle(req, state_, route_.protocol == Protocol::kMCP, resp,
                  observer_ ? &body : nullptr);
  // The last message answered decides: one more after an answer that seemed
  // to end the exchange shows that the proxy had more to send.
  exchange_done_ = EndsExchange(req, resp);
  answered_immediately_ = resp.has_immediate_response();
  if (observer_) {
    observer_->OnMessage(req, resp, body ? &*body : nullptr);
    state_.logger = logger_;
  }
  return StreamAction::Of(StreamAction::Kind::kSend);
}

StreamAction ExchangeStream::OnEndOfStream() {
  if (finished_) return {};
  if (exchange_done_) return End();
  return Linger();
}

// The stream failed before its end was read, and the transport does not say
// why. At its deadline it is the deadline, a failure like any other.
// Otherwise, once the exchange is over it is the proxy's close: a half-close
// and a reset that reached the transport in one read may come out as the
// reset alone. Before that the peer or its transport went away.
StreamAction ExchangeStream::OnReadFailed() {
  if (finished_) return {};
  if (NearDeadline())
    return RecvError(StreamCode::kDeadlineExceeded, "Deadline Exceeded");
  if (exchange_done_) return End();
  return Canceled();
}

StreamAction ExchangeStream::OnRefused(StreamCode code, std::string message) {
  if (finished_) return {};
  return RecvError(code, std::move(message));
}

StreamAction ExchangeStream::OnUndecodable() {
  return OnRefused(StreamCode::kInternal, "cannot parse the received message");
}

// The answer may have reached a client that then reset the stream before the
// write was reported done: the read fails with it, and after the last phase
// that is the proxy's close. At the deadline it stays a failed send, and so
// does a refusal: the proxy needs it to answer its client.
StreamAction ExchangeStream::OnSendFailed(bool read_failed) {
  if (finished_) return {};
  if (!read_failed || NearDeadline() || answered_immediately_) {
    if (observer_) observer_->OnSendFailure();
    Error err = Error::New("stream closed before the response was sent");
    logger_.Error("stream send failed", {{"error", err}});
    return End(StreamCode::kInternal, "send: " + err.message());
  }
  if (exchange_done_) return End();
  return Canceled();
}

StreamAction ExchangeStream::OnDone() {
  done_ = true;
  if (finished_ || !waiting_) return {};
  return Linger();
}

StreamAction ExchangeStream::OnGraceOver() {
  if (finished_ || !waiting_) return {};
  return End();
}

// The client half-closed before the exchange was over: the end of a cancel
// when a reset follows, which OnDone then reports, or an early end.
StreamAction ExchangeStream::Linger() {
  if (done_) {
    // Before the finish the notice means a reset, at the deadline the
    // deadline's own.
    if (NearDeadline())
      return RecvError(StreamCode::kDeadlineExceeded, "Deadline Exceeded");
    return Canceled();
  }
  // Only streams half-closed early wait: a proxy ends an exchange that is
  // over, or resets at once.
  if (reset_grace_.count() == 0) return End();
  waiting_ = true;
  return StreamAction::Of(StreamAction::Kind::kWaitForReset);
}

// A cancellation ends the stream without error and without a log line.
StreamAction ExchangeStream::Canceled() {
  if (observer_) observer_->OnReceiveFailure(true);
  return End();
}

StreamAction ExchangeStream::RecvError(StreamCode code, std::string message) {
  if (observer_) observer_->OnReceiveFailure(false);
  std::string text = std::string(StreamCodeName(code)) + ": " + message;
  logger_.Error("stream recv failed", {{"error", text}});
  return End(code, std::move(message));
}

StreamAction ExchangeStream::End(StreamCode code, std::string message) {
  RunFinisher();
  return {StreamAction::Kind::kFinish, code, std::move(message)};
}

void ExchangeStream::RunFinisher() {
  if (finished_) return;
  finished_ = true;
  if (observer_) observer_->OnFinish();
}

}  // namespace tarsel::mcp
