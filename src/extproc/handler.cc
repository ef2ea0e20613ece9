// The phase handler: turns one ProcessingRequest into its one response.
#include "extproc/handler.h"

#include "base/utf8.h"
#include "extproc/headers.h"
#include "extproc/jsonrpc_request.h"
#include "extproc/responses.h"
#include "policy/hop.h"
#include "policy/policy.h"
#include "policy/policy_cache.h"

namespace tarsel::mcp {
namespace {

using envoy::config::core::v3::HeaderValueOption;
using extproc::ProcessingRequest;
using extproc::ProcessingResponse;

}  // namespace

static_assert(PolicyLimits{}.max_bytes == policyCache::kMaxTextBytes);
static_assert(PolicyLimits{}.cache_bytes == policyCache::kMaxBytes);

const log::Logger& streamState::log(const log::Logger& fallback) const {
  if (logger) return logger;
  if (fallback) return fallback;
  return log::Default();
}

PhaseHandler::PhaseHandler(const Config& cfg, log::Logger logger,
                           const PolicyLimits& limits)
    : cfg_(cfg.withDefaults()),
      policyKey_(lower(cfg_.ExpectedHeadersMetadata)),
      logger_(std::move(logger)),
      policies_(std::make_unique<policyCache>(
          policyCache::kMaxEntries, limits.cache_bytes, limits.max_bytes)) {}

PhaseHandler::~PhaseHandler() = default;

std::shared_ptr<const expectedHeadersEnvelope> PhaseHandler::policy(
    std::string_view text) const {
  return policies_->get(text, cfg_, logger_);
}

std::string requestPath(const extproc::HttpHeaders* headers) {
  if (headers == nullptr) return "";
  for (const auto& h : headers->headers().headers()) {
    if (!equalFoldASCII(h.key(), ":path")) continue;
    std::string_view v = h.value().empty() ? std::string_view(h.raw_value())
                                           : std::string_view(h.value());
    return std::string(v.substr(0, v.find('?')));
  }
  return "";
}

ProcessingResponse PhaseHandler::handle(const ProcessingRequest& req,
                                        streamState& state,
                                        bool mcpRoute) const {
  ProcessingResponse resp;
  handle(req, state, mcpRoute, resp);
  return resp;
}

void PhaseHandler::handle(const ProcessingRequest& req, streamState& state,
                          bool mcpRoute, ProcessingResponse& out,
                          std::optional<mcpBody>* decoded) const {
  const log::Logger& log = state.log(logger_);
  switch (req.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      return requestHeaders(req, state, mcpRoute, log, out);
    case ProcessingRequest::kRequestBody: {
      if (!mcpRoute) return continueObservedPhase(req, &out);
      std::optional<mcpBody> local;
      std::optional<mcpBody>& body = decoded ? *decoded : local;
      body = mcpFromBody(req.request_body().body(), log);
      return requestBody(req, state, *body, log, out);
    }
    case ProcessingRequest::REQUEST_NOT_SET:
      if (mcpRoute) out.mutable_request_headers();
      return;
    default:
      return continueObservedPhase(req, &out);
  }
}

void PhaseHandler::requestHeaders(const ProcessingRequest& req,
                                  streamState& state, bool mcpRoute,
                                  const log::Logger& log,
                                  ProcessingResponse& resp) const {
  const auto& headers = req.request_headers();
  const auto* map = headers.has_headers() ? &headers.headers() : nullptr;
  state.path = requestPath(&headers);
  state.clientHITL = headerValuePresent(map, cfg_.HITLHeader);
  std::vector<std::string> remove = mcpHeadersToRemove(map);
  if (!remove.empty()) {
    log.Debug("stripping client-supplied x-mcp-* headers",
              {{"headers", remove}});
  }
  auto* mutation = resp.mutable_request_headers()
                       ->mutable_response()
                       ->mutable_header_mutation();
  for (auto& name : remove) mutation->add_remove_headers(std::move(name));
  if (!mcpRoute) {
    log.Debug("request-headers phase; mcp routing not selected",
              {{"path", state.path}});
    return;
  }
  log.Debug("request-headers phase; requesting buffered body",
            {{"path", state.path}});
  resp.mutable_mode_override()->set_request_body_mode(
      envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::BUFFERED);
}

void PhaseHandler::requestBody(const ProcessingRequest& req,
                               const streamState& state, const mcpBody& parsed,
                               const log::Logger& log,
                               ProcessingResponse& resp) const {
  const std::string& method = parsed.method;

  std::string_view tool = parsed.tool;
  std::string_view destination;
  if (size_t k = tool.find(cfg_.ToolSeparator); k != std::string_view::npos) {
    destination = tool.substr(0, k);
    tool = tool.substr(k + cfg_.ToolSeparator.size());
  }

  auto* common = resp.mutable_request_body()->mutable_response();
  common->set_clear_route_cache(true);
  if (method.empty()) {
    log.Debug(
        "request-body phase: non-MCP/unparseable body; stamping no headers "
        "(fail-closed)");
    return;
  }

  auto* sets = common->mutable_header_mutation()->mutable_set_headers();
  setHeader(sets->Add(), cfg_.MethodHeader, method);
  if (!tool.empty()) setHeader(sets->Add(), cfg_.ToolHeader, tool);
  const expectedHeadersEnvelope* policy = state.expected.get();
  bool insertHITL =
      shouldInsertHITL(policy, cfg_, state.path, destination, method, tool);
  if (!insertHITL && state.clientHITL) {
    insertHITL =
        shouldRestoreClientHITL(policy, cfg_, state.path, destination, tool);
  }
  if (insertHITL) setHeader(sets->Add(), cfg_.HITLHeader, "true");
  log.Debug("request-body phase", {{"destination", destination},
                                   {cfg_.MethodHeader, method},
                                   {cfg_.ToolHeader, tool},
                                   {"set_hitl", insertHITL},
                                   {"client_hitl", state.clientHITL}});

  if (destination.empty()) return;

  // Next hop: the tool's server prefix names the destination service; the
  // trusted metadata, when present, supplies its namespace and partition.
  hop::Destination dest;
  dest.Service = std::string(destination);
  if (req.has_metadata_context()) {
    const auto& filters = req.metadata_context().filter_metadata();
    if (auto it = filters.find(hop::kNamespace); it != filters.end()) {
      Result<hop::Destination> routed = hop::destinationFromStruct(it->second);
      if (!routed.ok()) {
        log.Warn("invalid trusted next-hop metadata",
                 {{"error", routed.error()}});
        resp = mcpDenyResponse("trusted next-hop metadata is invalid");
        return;
      }
      dest.Namespace = std::move(routed->Namespace);
      dest.Partition = std::move(routed->Partition);
    }
  }
  if (Error err = hop::DynamicMetadata(dest, resp.mutable_dynamic_metadata())) {
    log.Warn("invalid MCP destination", {{"error", err}});
    resp = mcpDenyResponse("MCP destination is invalid");
    return;
  }
}

}  // namespace tarsel::mcp
