// What the stream loop tells the observation of one stream. The loop makes
// one observer per stream through the factory handed to the service, and
// calls it on the stream's own thread only, so an observer needs no lock.
// Tests substitute both to see what the loop reports.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/jsonrpc_request.h"
#include "extproc/protocol.h"

namespace tarsel::mcp {

class StreamObserver {
 public:
  virtual ~StreamObserver() = default;

  // A message of the stream, after the phase handler answered it with
  // `response`. `body` is the handler's decode of the request body that
  // `request` carries, or null when it decoded none: the body is decoded
  // once per stream, by the handler.
  virtual void OnMessage(
      const envoy::service::ext_proc::v3::ProcessingRequest& request,
      const envoy::service::ext_proc::v3::ProcessingResponse& response,
      const MCPBody* body) = 0;
  // The stream failed before its end: the client canceled, or (not
  // `canceled`) the transport failed or the message was refused.
  virtual void OnReceiveFailure(bool canceled) = 0;
  // A response could not be sent.
  virtual void OnSendFailure() = 0;
  // The stream ends; called once, after every other call.
  virtual void OnFinish() = 0;
};
using StreamObserverPtr = std::unique_ptr<StreamObserver>;

class StreamObserverFactory {
 public:
  virtual ~StreamObserverFactory() = default;

  // An observer for a stream that started at `start`; null observes
  // nothing. `route` is the stream's route protocol, selected before its
  // first message is reported. `logger` is the stream's logger, which the
  // observer may bind fields to (the request and trace ids). Both outlive the
  // observer.
  virtual StreamObserverPtr NewObserver(
      const RouteProtocol& route, std::chrono::steady_clock::time_point start,
      log::Logger& logger) = 0;
};

}  // namespace tarsel::mcp
