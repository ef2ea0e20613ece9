#include "observation/record.h"

#include <charconv>

#include "base/utf8.h"
#include "core/json/decoder.h"
#include "extproc/headers.h"
#include "telemetry/propagation.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

// What the OpenTelemetry MCP conventions read beyond the handler's decode.
struct metaContext {
  std::string TraceParent;
  std::string TraceState;
};
struct semconvParams {
  metaContext Meta;
  std::string URI;
};
struct semconvRequestBody {
  semconvParams Params;
};
const json::Shape<metaContext> kMetaContext{
    json::String("traceparent", &metaContext::TraceParent),
    json::String("tracestate", &metaContext::TraceState),
};
const json::Shape<semconvParams> kSemconvParams{
    json::Object("_meta", &semconvParams::Meta, kMetaContext),
    json::String("uri", &semconvParams::URI),
};
const json::Shape<semconvRequestBody> kSemconvRequest{
    json::Object("params", &semconvRequestBody::Params, kSemconvParams)};

std::string_view HeaderText(const envoy::config::core::v3::HeaderValue& h) {
  return h.raw_value().empty() ? std::string_view(h.value())
                               : std::string_view(h.raw_value());
}

bool IsIdentityOrNone(std::string_view encoding) {
  return encoding.empty() || equalFoldASCII(encoding, "identity");
}

// Client texts kept for metric labels are cut like span attributes.
std::string Cut(std::string_view v) {
  return std::string(v.substr(0, observability::kMaxAttrBytes));
}

}  // namespace

std::string_view lastHeader(const ep::HttpHeaders& headers,
                            std::string_view name) {
  std::string_view found;
  for (const auto& h : headers.headers().headers()) {
    if (equalFoldASCII(h.key(), name)) found = HeaderText(h);
  }
  return found;
}

ObservationHeaders observationHeaders(const ep::HttpHeaders* headers) {
  ObservationHeaders out;
  if (headers == nullptr) return out;
  for (const auto& h : headers->headers().headers()) {
    out[lower(h.key())] = std::string(HeaderText(h));
  }
  return out;
}

ObservationHeaders traceContextHeaders(const ep::HttpHeaders* headers) {
  ObservationHeaders out;
  if (headers == nullptr) return out;
  for (const auto& h : headers->headers().headers()) {
    const std::string& key = h.key();
    if (equalFoldASCII(key, "traceparent") ||
        equalFoldASCII(key, "tracestate")) {
      out[lower(key)] = std::string(HeaderText(h));
    }
  }
  return out;
}

mcpObservation::mcpObservation(observability::Span span, Protocol protocol,
                               A2AVersion version, bool captureContent)
    : protocol_(protocol),
      version_(version),
      span_(std::move(span)),
      captureContent_(captureContent) {}

bool mcpObservation::recordSpan() const { return span_.Recording(); }

void mcpObservation::settleSpan() {
  if (semconv_ && semconv_->deferred) startDeferred(std::nullopt);
  if (recordSpan()) ObserveProtocol(span_, protocol_, method_, messages_);
}

void mcpObservation::useSemconv(const observability::Tracer* deferred,
                                ObservationHeaders headers,
                                std::string requestID) {
  semconv_ = std::make_unique<semconvState>();
  if (deferred == nullptr) return;
  semconv_->deferred = *deferred;
  semconv_->traceHeaders = std::move(headers);
  semconv_->requestID = std::move(requestID);
}

bool mcpObservation::takeLateStart() {
  if (!semconv_ || !semconv_->lateStart) return false;
  semconv_->lateStart = false;
  return true;
}

void mcpObservation::startDeferred(std::optional<std::string_view> body) {
  semconvState& s = *semconv_;
  semconvRequestBody r;
  telemetry::SpanContext parent;
  if (body && !json::Decode(*body, kSemconvRequest, r)) {
    const metaContext& meta = r.Params.Meta;
    parent = telemetry::ExtractTraceContext(
        [&](std::string_view key) -> std::optional<std::string_view> {
          const std::string& v =
              key == "traceparent" ? meta.TraceParent : meta.TraceState;
          if (v.empty()) return std::nullopt;
          return std::string_view(v);
        });
  }
  span_ = StartProtocolWithFallback(*s.deferred, protocol_, s.traceHeaders,
                                    s.requestID, parent);
  s.deferred.reset();
  s.lateStart = true;
  if (recordSpan()) {
    ObserveHTTPTarget(span_, s.authority, s.path);
    ObserveSemconvHeaders(span_, s.authority, semconv_->facts.protocolVersion,
                          s.sessionID);
  }
  s.authority.clear();
  s.path.clear();
  s.sessionID.clear();
}

void mcpObservation::semconvRequest(std::string_view jsonrpc,
                                    std::string_view method,
                                    std::string_view id, std::string_view name,
                                    std::string_view body) {
  if (method.empty()) return;
  semconv_->facts.method = Cut(method);
  if (method == "tools/call") semconv_->facts.tool = Cut(name);
  if (method == "prompts/get") semconv_->facts.prompt = Cut(name);
  if (!recordSpan()) return;
  ObserveSemconvRequest(span_, jsonrpc, method, id, name);
  if (captureContent_ && method.starts_with("resources/")) {
    semconvRequestBody r;
    if (!json::Decode(body, kSemconvRequest, r))
      ObserveSemconvResourceURI(span_, r.Params.URI);
  }
}

void mcpObservation::semconvHeaders(const ep::HttpHeaders& h) {
  std::string_view authority = lastHeader(h, ":authority");
  std::string_view sessionID = lastHeader(h, "mcp-session-id");
  semconv_->facts.protocolVersion = Cut(lastHeader(h, "mcp-protocol-version"));
  if (semconv_->deferred) {
    semconv_->authority = authority;
    if (captureContent_) semconv_->path = lastHeader(h, ":path");
    semconv_->sessionID = sessionID;
    return;
  }
  if (recordSpan())
    ObserveSemconvHeaders(span_, authority, semconv_->facts.protocolVersion,
                          sessionID);
}

void mcpObservation::observe(const ep::ProcessingRequest& req,
                             const mcpBody* parsed) {
  ++messages_;
  if (req.has_request_headers()) {
    const ep::HttpHeaders& h = req.request_headers();
    method_ = std::string(lastHeader(h, ":method"));
    if (recordSpan()) {
      ObserveHTTPTarget(
          span_, lastHeader(h, ":authority"),
          captureContent_ ? lastHeader(h, ":path") : std::string_view());
    }
    if (semconv_) semconvHeaders(h);
  }
  // A deferred span starts once the request body is whole (its params._meta
  // may carry the parent), or at the first message that shows none comes.
  bool late = false;
  if (semconv_ && semconv_->deferred && !req.has_request_headers()) {
    if (!req.has_request_body()) {
      startDeferred(std::nullopt);
    } else {
      const ep::HttpBody& b = req.request_body();
      if (requestOverflow_ ||
          requestBody_.size() + b.body().size() > kMaxObservedBody) {
        startDeferred(std::nullopt);
      } else if (b.end_of_stream()) {
        if (requestBody_.empty()) {
          startDeferred(b.body());
        } else {
          startDeferred(requestBody_ + b.body());
        }
      }
    }
    late = !semconv_->deferred;
  }
  // The message count is brought up to date once, when the span ends.
  if (recordSpan() && (messages_ == 1 || req.has_request_headers() || late))
    ObserveProtocol(span_, protocol_, method_, messages_);
  if (protocol_ == Protocol::kREST || protocol_ == Protocol::kUnknown) {
    observeREST(req);
    return;
  }
  switch (req.request_case()) {
    case ep::ProcessingRequest::kRequestBody: {
      const ep::HttpBody& b = req.request_body();
      // The handler decoded this message's body, which is the whole body
      // when nothing came before it.
      const bool decoded = parsed != nullptr && protocol_ == Protocol::kMCP &&
                           requestBody_.empty() && b.end_of_stream();
      std::string whole;
      std::optional<std::string_view> body =
          takeRequestBody(b.body(), b.end_of_stream(), &whole);
      if (!body) return;
      if (decoded) {
        observeRequest(*parsed, *body);
        return;
      }
      observeRequest(decodeJSONRPCRequest(*body), *body);
      return;
    }
    case ep::ProcessingRequest::kResponseHeaders:
      observeResponseHeaders(req.response_headers());
      return;
    case ep::ProcessingRequest::kResponseBody:
      if (!terminalBody_) observeResponseBody(req.response_body());
      return;
    default:
      return;
  }
}

std::optional<std::string_view> mcpObservation::takeRequestBody(
    std::string_view chunk, bool end, std::string* whole) {
  if (requestOverflow_) {
    result_.RequestState = ObservationState::kLimitExceeded;
    return std::nullopt;
  }
  if (requestBody_.size() + chunk.size() > kMaxObservedBody) {
    result_.RequestState = ObservationState::kLimitExceeded;
    release(requestBody_);
    requestOverflow_ = true;
    return std::nullopt;
  }
  // A body in one message is read where it lies.
  if (end && requestBody_.empty()) return chunk;
  requestBody_.append(chunk);
  if (end) {
    *whole = std::move(requestBody_);
    release(requestBody_);
    return std::string_view(*whole);
  }
  result_.RequestState = ObservationState::kIncomplete;
  return std::nullopt;
}

void mcpObservation::takeStatus(std::string_view status) {
  std::string_view digits = status;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return;
  if (v >= 100 && v <= 599) result_.Status = static_cast<int32_t>(v);
}

void mcpObservation::takeResponseHeaders(const ep::HttpHeaders& headers) {
  takeStatus(lastHeader(headers, ":status"));
  if (!IsIdentityOrNone(lastHeader(headers, "content-encoding"))) {
    result_.ResponseState = ObservationState::kUnsupported;
    terminalBody_ = true;
  }
}

void mcpObservation::finishSSE(ObservationState state) {
  result_.ResponseState = state;
  terminalBody_ = true;
  release(response_);
  scanner_.reset();
}

}  // namespace tarsel::mcp
