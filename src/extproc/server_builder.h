// The gRPC server that serves the ext_proc service, with server reflection.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "core/grpc/server.h"
#include "extproc/service.h"

namespace tarsel::mcp {

// The server and the reflection services it serves, which must outlive it.
struct ExtProcServer {
  std::vector<std::unique_ptr<grpc_server::QueuedService>> reflection;
  std::unique_ptr<grpc_server::GrpcServer> server;  // destroyed first
};

// A new gRPC server with `service`, server reflection (v1 and v1alpha) and
// the `extra` services registered (`service` and `extra` must outlive it),
// not yet accepting, with `options` bounding what peers may make it hold.
Result<ExtProcServer> BuildServer(
    Service& service,
    const std::vector<grpc_server::QueuedService*>& extra = {},
    grpc_server::ServerOptions options = {});

}  // namespace tarsel::mcp
