// The four hook points through which a stream is observed (empty hooks
// observe nothing).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/stream_state.h"

namespace tarsel::mcp {

namespace extproc = envoy::service::ext_proc::v3;

// Opaque per-stream observation owned by the observation hooks.
class StreamObservation {
 public:
  virtual ~StreamObservation() = default;
};

// What the stream loop knows of a stream when it calls a hook.
struct StreamView {
  const std::string& protocol;
  const std::string& version;
  std::chrono::steady_clock::time_point start;
  streamState& state;
  log::Logger& logger;  // the stream logger; hooks may replace it
  std::unique_ptr<StreamObservation>& observation;
};

// The four observation hook points; empty functions do nothing.
struct ObservationHooks {
  std::function<void(const extproc::ProcessingRequest&,
                     const extproc::ProcessingResponse&, StreamView&)>
      step;
  std::function<void(bool canceled, StreamView&)> recvFailure;
  std::function<void(StreamView&)> sendFailure;
  std::function<void(StreamView&)> finish;
};

}  // namespace tarsel::mcp
