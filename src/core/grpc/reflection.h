// gRPC server reflection, served in both its v1 and v1alpha forms from one
// implementation (the two protocols are wire-identical), on the server's
// completion queues. Every stream runs inside the server's stream
// interceptor chain.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/grpc/server.h"

namespace tarsel::grpc_server {

// Services answering both reflection versions for `service_names` (the two
// reflection services themselves are listed too). Descriptors come from the
// generated pool.
std::vector<std::unique_ptr<QueuedService>> NewReflectionServices(
    std::vector<std::string> service_names);

}  // namespace tarsel::grpc_server
