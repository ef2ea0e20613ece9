/*
 * Runs one step of a stream handler and turns its result, or the exception it throws, into the
 * Outcome its caller acts on. RunStreamChain puts DisconnectInterceptor inside
 * RecoveryInterceptor: a returned Outcome passes through the disconnect mapping first, while an
 * exception bypasses it and becomes INTERNAL. Everything happens on the calling thread, and no
 * state is kept between steps.
 */
#include "core/grpc/interceptors.h"

#include <execinfo.h>

#include <exception>
#include <string>

#include "core/log/logger.h"

namespace tarsel::grpc_server {
namespace {

// Joins up to 64 frames with newlines; deeper ones are cut off. backtrace_symbols allocates one
// block for all the strings, so a single free releases them; on failure it returns null, which
// gives a "?" per frame.
std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += symbols ? symbols[i] : "?";
  }
  free(symbols);
  return out;
}

}  // namespace

Outcome RecoveryInterceptor(std::string_view method, StreamStep next) {
  std::string fault;
  try {
    return next();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The exception has already unwound the step, so the frames show who called this interceptor,
  // not where the throw happened.
  std::string stack = StackTrace();
  log::Default().Error(
      "ext_proc stream panic recovered",
      {{"method", method}, {"panic", fault}, {"stack", stack}});
  return Outcome::Finish(
      grpc::Status(grpc::StatusCode::INTERNAL, "recovered: " + fault));
}

Outcome DisconnectInterceptor(StreamStep next) {
  Outcome out = next();
  if (!out.done) return out;
  grpc::StatusCode code = out.status.error_code();
  if (code == grpc::StatusCode::CANCELLED) {
    log::Default().Debug("ext_proc stream: client disconnected",
                         {{"code", CodeName(code)}});
    return Outcome::Finish(grpc::Status::OK);
  }
  // The text decides here: UNAVAILABLE with "transport is closing" anywhere in its message ends as
  // OK, while UNAVAILABLE "overloaded" is returned unchanged.
  if (code == grpc::StatusCode::UNAVAILABLE &&
      out.status.error_message().find("transport is closing") !=
          std::string::npos) {
    log::Default().Debug("ext_proc stream: transport closing",
                         {{"code", CodeName(code)}});
    return Outcome::Finish(grpc::Status::OK);
  }
  return out;
}

Outcome RunStreamChain(std::string_view method, StreamStep step) {
  return RecoveryInterceptor(method,
                             [&] { return DisconnectInterceptor(step); });
}

// The views point at string literals, so they stay valid. A value outside the enum gives
// "Unknown", the same as UNKNOWN.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace tarsel::grpc_server
