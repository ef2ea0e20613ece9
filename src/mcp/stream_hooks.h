// What the stream loop keeps per stream and hands to the observation: the
// phase handler's per-stream record, and the four hook points through which
// a stream is observed (empty hooks observe nothing).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/log/logger.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace tarsel::mcp {

namespace extproc = envoy::service::ext_proc::v3;

struct expectedHeadersEnvelope;  // the expected-headers policy document

// The phase handler's per-stream record.
struct streamState {
  // Request path without its query.
  std::string path;
  // The stream's expected-headers policy, or null.
  std::shared_ptr<const expectedHeadersEnvelope> expected;
  // The client sent the HITL header with a non-empty value.
  bool clientHITL = false;
  // The stream's logger; empty falls back to the interceptor's.
  log::Logger logger;
  // Fields of the last decoded request body, reused by the observation.
  bool parsedBody = false;
  bool parsedOK = false;
  std::string parsedJSONRPC;
  std::string parsedMethod;
  std::string parsedTool;
  std::string parsedMatch;
  std::string parsedSpanID;

  // The state's logger, else the fallback, else the default text logger.
  const log::Logger& log(const log::Logger& fallback) const;
};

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
