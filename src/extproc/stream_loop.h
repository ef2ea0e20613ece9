// The stream loop on the server's completion queues (see stream_loop.cc).
#pragma once

#include "core/grpc/server.h"

namespace tarsel::mcp {

class Service;

// Posts on `queue` the request for one new stream of `service`, which then
// serves it and posts the next request once it is accepted.
void AcceptStream(Service& service, grpc_server::Queue& queue);

}  // namespace tarsel::mcp
