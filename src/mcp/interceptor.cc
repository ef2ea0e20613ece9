/*
 * Sets up the ext_proc service and the state its streams share: the defaulted config, the policy
 * cache and the observation hooks. Register puts the service, reflection and the extras on one
 * gRPC server. For each stream, parseExpectedHeaders takes the policy text from the client
 * metadata and has the shared cache turn it into a document.
 */
#include "mcp/interceptor.h"

#include "core/extproc/reflection.h"
#include "mcp/headers.h"
#include "mcp/policy.h"
#include "mcp/policy_cache.h"
#include "mcp/protocol.h"
#include "mcp/stream_observation.h"

namespace tarsel::mcp {

// The header repeats these defaults as plain numbers; changing one side alone stops the build.
static_assert(InterceptorLimits{}.policy_max_bytes ==
              policyCache::kMaxTextBytes);
static_assert(InterceptorLimits{}.policy_cache_bytes == policyCache::kMaxBytes);

const log::Logger& streamState::log(const log::Logger& fallback) const {
  if (logger) return logger;
  if (fallback) return fallback;
  return log::Default();
}

// Members initialise in declaration order: `policyKey_` reads the defaulted `cfg_`, and `hooks_`
// reads `telemetry_` after the parameter was moved from.
Interceptor::Interceptor(const Config& cfg, log::Logger logger,
                         std::shared_ptr<Telemetry> telemetry,
                         const InterceptorLimits& limits)
    : cfg_(cfg.withDefaults()),
      limits_(limits),
      policyKey_(lower(cfg_.ExpectedHeadersMetadata)),
      logger_(std::move(logger)),
      telemetry_(std::move(telemetry)),
      policies_(std::make_unique<policyCache>(policyCache::kMaxEntries,
                                              limits.policy_cache_bytes,
                                              limits.policy_max_bytes)),
      hooks_(newObservationHooks(telemetry_)) {}

// Defined here because the header only forward-declares policyCache, and unique_ptr needs the
// complete type to delete it.
Interceptor::~Interceptor() = default;

std::shared_ptr<Interceptor> NewInterceptor(
    const Config& cfg, log::Logger logger, std::shared_ptr<Telemetry> telemetry,
    const InterceptorLimits& limits) {
  return std::make_shared<Interceptor>(cfg, std::move(logger),
                                       std::move(telemetry), limits);
}

Result<std::unique_ptr<tarsel::extproc::GrpcServer>> Interceptor::Register(
    const std::vector<tarsel::extproc::QueuedService*>& extra,
    tarsel::extproc::ServerOptions options) {
  // Owned by the interceptor while the server gets raw pointers, so the interceptor must outlive
  // the server.
  reflection_ = tarsel::extproc::NewReflectionServices(
      {"envoy.service.ext_proc.v3.ExternalProcessor"});
  std::vector<tarsel::extproc::QueuedService*> queued{this};
  for (auto& s : reflection_) queued.push_back(s.get());
  queued.insert(queued.end(), extra.begin(), extra.end());
  return tarsel::extproc::GrpcServer::Build({}, queued, std::move(options));
}

std::shared_ptr<const expectedHeadersEnvelope>
Interceptor::parseExpectedHeaders(const grpc::ServerContextBase& ctx) const {
  const auto& md = ctx.client_metadata();
  // lower_bound: the first of several values under the key.
  auto it = md.lower_bound(policyKey_);
  // lower_bound may land on the next greater key: looking up "b" among "a" and "c" yields "c".
  if (it == md.end() || it->first != policyKey_) return nullptr;
  return policies_->get(std::string_view(it->second.data(), it->second.size()),
                        cfg_, logger_);
}

}  // namespace tarsel::mcp
