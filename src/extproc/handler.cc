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

// The defaults in PolicyLimits and the constants in PolicyCache are written separately; these two
// checks stop the build when only one side is changed.
static_assert(PolicyLimits{}.max_bytes == PolicyCache::kMaxTextBytes);
static_assert(PolicyLimits{}.cache_bytes == PolicyCache::kMaxBytes);

// Returns a reference to the stream's logger, else to `fallback`, so the result must not outlive
// either of them.
const log::Logger& StreamState::Log(const log::Logger& fallback) const {
  if (logger) return logger;
  if (fallback) return fallback;
  return log::Default();
}

// policy_key_ is built from cfg_ with its defaults filled in, so cfg_ must stay declared before
// it. The cache takes its total size before the size of one text, the reverse of the field order
// in PolicyLimits; both are size_t, so a swap would compile.
PhaseHandler::PhaseHandler(const Config& cfg, log::Logger logger,
                           const PolicyLimits& limits)
    : cfg_(cfg.WithDefaults()),
      policy_key_(Lower(cfg_.expected_headers_metadata)),
      logger_(std::move(logger)),
      policies_(std::make_unique<PolicyCache>(
          PolicyCache::kMaxEntries, limits.cache_bytes, limits.max_bytes)) {}

// Defined here because the header only declares PolicyCache, and the unique_ptr needs the full
// type to delete it.
PhaseHandler::~PhaseHandler() = default;

std::shared_ptr<const ExpectedHeadersEnvelope> PhaseHandler::Policy(
    std::string_view text) const {
  return policies_->Get(text, cfg_, logger_);
}

// The first ":path" header decides, even if its value is empty. "/mcp?x=1" gives "/mcp"; without a
// '?', find returns npos and substr keeps the whole value.
std::string RequestPath(const extproc::HttpHeaders* headers) {
  if (headers == nullptr) return "";
  for (const auto& h : headers->headers().headers()) {
    if (!EqualFoldASCII(h.key(), ":path")) continue;
    std::string_view v = h.value().empty() ? std::string_view(h.raw_value())
                                           : std::string_view(h.value());
    return std::string(v.substr(0, v.find('?')));
  }
  return "";
}

ProcessingResponse PhaseHandler::Handle(const ProcessingRequest& req,
                                        StreamState& state,
                                        bool mcp_route) const {
  ProcessingResponse resp;
  Handle(req, state, mcp_route, resp);
  return resp;
}

void PhaseHandler::Handle(const ProcessingRequest& req, StreamState& state,
                          bool mcp_route, ProcessingResponse& out,
                          std::optional<MCPBody>* decoded) const {
  const log::Logger& log = state.Log(logger_);
  switch (req.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      return RequestHeaders(req, state, mcp_route, log, out);
    // Off an MCP route the body is not parsed and `decoded` stays as the caller left it. Otherwise
    // `body` names the caller's optional or the local one, so a single decode serves both the
    // answer and the observation.
    case ProcessingRequest::kRequestBody: {
      if (!mcp_route) return ContinueObservedPhase(req, &out);
      std::optional<MCPBody> local;
      std::optional<MCPBody>& body = decoded ? *decoded : local;
      body = MCPFromBody(req.request_body().body(), log);
      return RequestBody(req, state, *body, log, out);
    }
    case ProcessingRequest::REQUEST_NOT_SET:
      if (mcp_route) out.mutable_request_headers();
      return;
    default:
      return ContinueObservedPhase(req, &out);
  }
}

// Stores in `state` what the body phase needs later, since a body message does not carry the
// request headers. RequestBody reads the path and client_hitl from there.
void PhaseHandler::RequestHeaders(const ProcessingRequest& req,
                                  StreamState& state, bool mcp_route,
                                  const log::Logger& log,
                                  ProcessingResponse& resp) const {
  const auto& headers = req.request_headers();
  const auto* map = headers.has_headers() ? &headers.headers() : nullptr;
  state.path = RequestPath(&headers);
  state.client_hitl = HeaderValuePresent(map, cfg_.hitl_header);
  std::vector<std::string> remove = MCPHeadersToRemove(map);
  if (!remove.empty()) {
    log.Debug("stripping client-supplied x-mcp-* headers",
              {{"headers", remove}});
  }
  auto* mutation = resp.mutable_request_headers()
                       ->mutable_response()
                       ->mutable_header_mutation();
  // The names are moved out here, so the debug line that prints `remove` has to come first. The
  // removals are added before the route check, and so apply off MCP routes too.
  for (auto& name : remove) mutation->add_remove_headers(std::move(name));
  if (!mcp_route) {
    log.Debug("request-headers phase; mcp routing not selected",
              {{"path", state.path}});
    return;
  }
  log.Debug("request-headers phase; requesting buffered body",
            {{"path", state.path}});
  // The body phase parses one complete JSON document, so the proxy is asked to collect the whole
  // body before sending it.
  resp.mutable_mode_override()->set_request_body_mode(
      envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::BUFFERED);
}

// Splits the tool name, sets the routing headers, then names the next hop in dynamic metadata. A
// failure in the last step replaces the whole response with a denial.
void PhaseHandler::RequestBody(const ProcessingRequest& req,
                               const StreamState& state, const MCPBody& parsed,
                               const log::Logger& log,
                               ProcessingResponse& resp) const {
  const std::string& method = parsed.method;

  std::string_view tool = parsed.tool;
  std::string_view destination;
  // Splits at the first separator. If that were "__", "files__read__all" would give destination
  // "files" and tool "read__all"; "read" alone keeps its name and leaves the destination empty.
  // Both are views into `parsed`, which must outlive them.
  if (size_t k = tool.find(cfg_.tool_separator); k != std::string_view::npos) {
    destination = tool.substr(0, k);
    tool = tool.substr(k + cfg_.tool_separator.size());
  }

  auto* common = resp.mutable_request_body()->mutable_response();
  // Set before the method check, so a body that yields no method also makes the proxy choose its
  // route again.
  common->set_clear_route_cache(true);
  // Covers an empty body, a failed parse and valid JSON without a method. All three leave without
  // any header or next-hop metadata.
  if (method.empty()) {
    log.Debug(
        "request-body phase: non-MCP/unparseable body; stamping no headers "
        "(fail-closed)");
    return;
  }

  auto* sets = common->mutable_header_mutation()->mutable_set_headers();
  SetHeader(sets->Add(), cfg_.method_header, method);
  // A name that ends at the separator, such as "files__" with "__", has a destination but no tool,
  // and gets no tool header.
  if (!tool.empty()) SetHeader(sets->Add(), cfg_.tool_header, tool);
  const ExpectedHeadersEnvelope* policy = state.expected.get();
  bool insert_hitl =
      ShouldInsertHITL(policy, cfg_, state.path, destination, method, tool);
  // Asked only when the first check said no and the client sent a non-empty value. If the header's
  // name starts with "x-mcp-", the headers phase has already asked for its removal, so it must be
  // set again to reach the upstream.
  if (!insert_hitl && state.client_hitl) {
    insert_hitl =
        ShouldRestoreClientHITL(policy, cfg_, state.path, destination, tool);
  }
  if (insert_hitl) SetHeader(sets->Add(), cfg_.hitl_header, "true");
  log.Debug("request-body phase", {{"destination", destination},
                                   {cfg_.method_header, method},
                                   {cfg_.tool_header, tool},
                                   {"set_hitl", insert_hitl},
                                   {"client_hitl", state.client_hitl}});

  // Without a server prefix there is no next hop to name; the headers set above still go out.
  if (destination.empty()) return;

  // Next hop: the tool's server prefix names the destination service; the
  // trusted metadata, when present, supplies its namespace and partition.
  hop::Destination dest;
  dest.service = std::string(destination);
  if (req.has_metadata_context()) {
    const auto& filters = req.metadata_context().filter_metadata();
    // A missing entry is not an error: the namespace and partition then keep their defaults. An
    // entry that is present but cannot be read denies the request.
    if (auto it = filters.find(hop::kNamespace); it != filters.end()) {
      Result<hop::Destination> routed = hop::DestinationFromStruct(it->second);
      if (!routed.ok()) {
        log.Warn("invalid trusted next-hop metadata",
                 {{"error", routed.error()}});
        // Assigning the whole message drops the header changes and the route cache flag set above,
        // leaving only the denial.
        resp = MCPDenyResponse("trusted next-hop metadata is invalid");
        return;
      }
      // Only these two fields are taken from the metadata; the service stays the one named by the
      // tool prefix.
      dest.namespace_name = std::move(routed->namespace_name);
      dest.partition = std::move(routed->partition);
    }
  }
  // The metadata is written straight into `resp`; on an error the assignment below also discards
  // whatever was written before it.
  if (Error err = hop::DynamicMetadata(dest, resp.mutable_dynamic_metadata())) {
    log.Warn("invalid MCP destination", {{"error", err}});
    resp = MCPDenyResponse("MCP destination is invalid");
    return;
  }
}

}  // namespace tarsel::mcp
