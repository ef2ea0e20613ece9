// What a served gRPC method sees of one call, independent of the transport
// underneath: a handler per call, made by a factory registered for the
// method's path, and the call it acts on.
//
// Everything happens on the thread of the connection's event loop: the
// handler's events are delivered there, one at a time, and the call's
// actions must be taken there (from an event, or from a task posted with
// Call::Post). Messages of a call are delivered strictly in order, each once
// the previous event has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/h2/grpc_framing.h"

namespace google::protobuf {
class MessageLite;
}

namespace tarsel::h2 {

class Call {
 public:
  virtual ~Call() = default;

  // The request's ":path" ("/package.Service/Method").
  virtual std::string_view Path() const = 0;
  // The first value of request metadata `name` (lower case), if sent.
  virtual std::optional<std::string_view> Metadata(
      std::string_view name) const = 0;
  // From "grpc-timeout", if the client set one.
  virtual std::optional<std::chrono::steady_clock::time_point> Deadline()
      const = 0;

  // Queues one message to the client. Ignored once the call is finished.
  virtual void Send(std::string_view message) = 0;
  // Serialises `message` straight into the call's output.
  virtual void Send(const google::protobuf::MessageLite& message) = 0;
  // Ends the call with `status` after the messages queued so far. A call
  // that sent no message ends with a trailers-only response, as gRPC does.
  // Later actions are ignored.
  virtual void Finish(const Status& status) = 0;
  virtual bool finished() const = 0;

  // Reports OnTimer to the handler once `when` has come, on the loop's own
  // timers. A later call replaces the time; ignored once the call is
  // finished.
  virtual void SetTimer(std::chrono::steady_clock::time_point when) = 0;

  // Runs `task` on this call's loop thread, soon. From any thread. The task
  // runs even if the call has ended meanwhile (it must not assume the call
  // is still there), unless the server has stopped first.
  virtual void Post(std::function<void()> task) = 0;
};

// Events of one call. The handler lives until the call has ended on the wire
// (its trailers sent, or the stream reset); then it is destroyed, on the loop
// thread, without a further event.
class CallHandler {
 public:
  virtual ~CallHandler() = default;

  // One whole message; the bytes are valid during the event only.
  virtual void OnMessage(std::string_view message) = 0;
  // The client half-closed: no message follows, the call may still answer.
  virtual void OnHalfClose() = 0;
  // The client reset the stream or the connection went away: nothing more
  // can be sent. The handler is destroyed right after.
  virtual void OnReset() = 0;
  // A message could not be taken in (over the size limit, compressed, over
  // the process's budget for buffered messages). Unless the handler
  // finishes the call itself, it is then ended with `status`.
  virtual void OnReceiveFailed(const Status& status) = 0;
  // The client's deadline passed. Unless the handler finishes the call
  // itself, it is then ended with DEADLINE_EXCEEDED.
  virtual void OnDeadline() {}
  // The time set with Call::SetTimer has come.
  virtual void OnTimer() {}
};
using CallHandlerPtr = std::unique_ptr<CallHandler>;

// Makes the handler of each new call of one method. Called on the call's loop
// thread; `call` outlives the handler. Returning null refuses the call with
// UNAVAILABLE.
class CallHandlerFactory {
 public:
  virtual ~CallHandlerFactory() = default;
  virtual CallHandlerPtr Create(Call& call) = 0;
};

}  // namespace tarsel::h2
