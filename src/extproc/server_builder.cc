/*
 * Builds one list of borrowed service pointers, with the main service first, then reflection, then
 * the caller's extras, and makes the server from it.
 */
#include "extproc/server_builder.h"

#include "core/grpc/reflection.h"

namespace tarsel::mcp {

Result<ExtProcServer> BuildServer(
    Service& service, const std::vector<grpc_server::QueuedService*>& extra,
    grpc_server::ServerOptions options) {
  ExtProcServer out;
  out.reflection = grpc_server::NewReflectionServices(
      {"envoy.service.ext_proc.v3.ExternalProcessor"});
  std::vector<grpc_server::QueuedService*> queued{&service};
  // Raw pointers stay valid when `out` is returned, since moving the vector leaves the services
  // themselves in place.
  for (auto& s : out.reflection) queued.push_back(s.get());
  queued.insert(queued.end(), extra.begin(), extra.end());
  auto server = grpc_server::GrpcServer::Build({}, queued, std::move(options));
  if (!server.ok()) return server.error();
  out.server = std::move(*server);
  return out;
}

}  // namespace tarsel::mcp
