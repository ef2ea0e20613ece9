// The two stream interceptors that wrap every streaming call of the server.
// A stream handler built on reactors runs in pieces (one per event); each
// piece runs inside the chain, so a fault in any of them ends only its own
// stream and a peer's disconnect counts as a normal end.
#pragma once

#include <absl/functional/function_ref.h>
#include <grpcpp/grpcpp.h>

#include <string_view>

namespace tarsel::grpc_server {

// What a piece of a stream handler decided: keep going, or end the stream
// with `status`.
struct Outcome {
  bool done = false;
  grpc::Status status;

  static Outcome Continue() { return Outcome{}; }
  static Outcome Finish(grpc::Status s) { return Outcome{true, std::move(s)}; }
};

using StreamStep = absl::FunctionRef<Outcome()>;

// Runs `next`; a fault (an exception escaping it) is stopped here, logged on
// the default text logger as "ext_proc stream panic recovered" and turned into
// INTERNAL "recovered: <fault>".
Outcome RecoveryInterceptor(std::string_view method, StreamStep next);

// Runs `next`; CANCELLED, or UNAVAILABLE "transport is closing", becomes a
// normal end.
Outcome DisconnectInterceptor(StreamStep next);

// Recovery(Disconnect(step)): the server's chain, outermost first.
Outcome RunStreamChain(std::string_view method, StreamStep step);

// The gRPC name of a status code ("Canceled", "Unavailable", ...).
std::string_view CodeName(grpc::StatusCode code);

}  // namespace tarsel::grpc_server
