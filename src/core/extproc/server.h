// A gRPC server that serves connections accepted from a listening socket we
// opened ourselves, so that the listener's errors, address and cleanup stay
// in our hands.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace tarsel::extproc {

class GrpcServer {
 public:
  // Builds and starts the gRPC machinery for `services` (not yet accepting).
  // The services must outlive the server. The transport sets no limit of its
  // own on received messages (their services enforce theirs, so that every
  // oversized message is seen and reported alike) and admits up to
  // kMaxMetadataBytes of metadata per call.
  static Result<std::unique_ptr<GrpcServer>> Build(
      const std::vector<grpc::Service*>& services);

  // Metadata a call may carry, as other gRPC frameworks admit by default:
  // policies travel in a stream's initial metadata and grow with their
  // rules.
  static constexpr int kMaxMetadataBytes = 16 << 20;

  ~GrpcServer();

  // Accepts connections on `listen_fd` until GracefulStop, then returns none
  // once the graceful stop has completed; returns an error when accepting
  // fails for good. Does not close `listen_fd`; `accepting_done`, when set,
  // runs once accepting has stopped for good (before the graceful stop
  // completes), which is when the listener may be closed.
  Error Serve(int listen_fd, std::function<void()> accepting_done = nullptr);

  // Stops accepting, refuses new streams and waits, without a time limit,
  // until the active streams have ended.
  void GracefulStop();

  grpc::Server* server() { return server_.get(); }

 private:
  explicit GrpcServer(std::unique_ptr<grpc::Server> server)
      : server_(std::move(server)) {}

  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  int listen_fd_ = -1;
};

}  // namespace tarsel::extproc
