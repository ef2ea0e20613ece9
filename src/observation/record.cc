#include "observation/record.h"

#include <algorithm>
#include <charconv>

#include "core/json/decoder.h"
#include "core/utf8.h"
#include "extproc/headers.h"
#include "extproc/jsonrpc_request.h"
#include "telemetry/propagation.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

// ---- JSON shapes ----------------------------------------------------------

struct requestParams {
  std::string Name;
};
struct jsonRPCRequest {
  std::string JSONRPC;
  std::string ID;  // raw
  std::string Method;
  requestParams Params;
};
const json::Shape<requestParams> kParams{
    json::String("name", &requestParams::Name)};
const json::Shape<jsonRPCRequest> kRequest{
    json::String("jsonrpc", &jsonRPCRequest::JSONRPC),
    json::Raw("id", &jsonRPCRequest::ID),
    json::String("method", &jsonRPCRequest::Method),
    json::Object("params", &jsonRPCRequest::Params, kParams),
};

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

struct rpcError {
  std::optional<int64_t> Code;
};
struct jsonRPCResponse {
  std::string JSONRPC;
  std::string ID;      // raw
  std::string Result;  // raw; empty when absent
  std::optional<rpcError> Error;
};
const json::Shape<rpcError> kError{json::Int64("code", &rpcError::Code)};
const json::Shape<jsonRPCResponse> kResponse{
    json::String("jsonrpc", &jsonRPCResponse::JSONRPC),
    json::Raw("id", &jsonRPCResponse::ID),
    json::Raw("result", &jsonRPCResponse::Result),
    json::Object("error", &jsonRPCResponse::Error, kError),
};

struct toolResult {
  std::optional<bool> IsError;
  std::string Content;  // raw
};
const json::Shape<toolResult> kToolResult{
    json::Bool("isError", &toolResult::IsError),
    json::Raw("content", &toolResult::Content),
};

struct contentPart {
  std::string Type;
  std::string Text;
};
const json::Shape<contentPart> kContentPart{
    json::String("type", &contentPart::Type),
    json::String("text", &contentPart::Text),
};

struct a2aMessage {
  std::string ID;
  std::string MessageID;
  std::string Role;
  std::string Parts;  // raw
};
struct a2aParams {
  a2aMessage Message;
};
struct a2aRequest {
  a2aParams Params;
};
const json::Shape<a2aMessage> kA2AMessage{
    json::String("id", &a2aMessage::ID),
    json::String("messageId", &a2aMessage::MessageID),
    json::String("role", &a2aMessage::Role),
    json::Raw("parts", &a2aMessage::Parts),
};
const json::Shape<a2aParams> kA2AParams{
    json::Object("message", &a2aParams::Message, kA2AMessage)};
const json::Shape<a2aRequest> kA2ARequest{
    json::Object("params", &a2aRequest::Params, kA2AParams)};

struct taskStatus {
  std::string State;
};
struct meshMetadata {
  std::string Agent;
};
struct resultMetadata {
  meshMetadata Mesh;
};
struct resultEnvelope {
  std::string ID;
  std::string MessageID;
  std::string Kind;
  std::string Role;
  std::string Parts;  // raw
  std::optional<taskStatus> Status;
  resultMetadata Metadata;
  std::string Message;  // raw
  std::string Task;     // raw
};
const json::Shape<taskStatus> kTaskStatus{
    json::String("state", &taskStatus::State)};
const json::Shape<meshMetadata> kMeshMetadata{
    json::String("agent", &meshMetadata::Agent)};
const json::Shape<resultMetadata> kResultMetadata{
    json::Object("_mesh", &resultMetadata::Mesh, kMeshMetadata)};
const json::Shape<resultEnvelope> kResultEnvelope{
    json::String("id", &resultEnvelope::ID),
    json::String("messageId", &resultEnvelope::MessageID),
    json::String("kind", &resultEnvelope::Kind),
    json::String("role", &resultEnvelope::Role),
    json::Raw("parts", &resultEnvelope::Parts),
    json::Object("status", &resultEnvelope::Status, kTaskStatus),
    json::Object("metadata", &resultEnvelope::Metadata, kResultMetadata),
    json::Raw("message", &resultEnvelope::Message),
    json::Raw("task", &resultEnvelope::Task),
};

// ---- A2A vocabulary -------------------------------------------------------

bool IsA2ASend(std::string_view version, std::string_view method) {
  if (version == "0.2")
    return method == "message/send" || method == "message/stream";
  if (version == "1.0")
    return method == "SendMessage" || method == "SendStreamingMessage";
  return false;
}

bool validA2ARole(std::string_view version, std::string_view role) {
  if (version == "0.2") return role == "user" || role == "agent";
  if (version == "1.0") return role == "ROLE_USER" || role == "ROLE_AGENT";
  return false;
}

bool validA2ATaskState(std::string_view version, std::string_view state) {
  static constexpr std::string_view k02[] = {
      "submitted", "working",  "input-required", "completed", "canceled",
      "failed",    "rejected", "auth-required",  "unknown"};
  static constexpr std::string_view k10[] = {
      "TASK_STATE_SUBMITTED",      "TASK_STATE_WORKING",
      "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_COMPLETED",
      "TASK_STATE_CANCELED",       "TASK_STATE_FAILED",
      "TASK_STATE_REJECTED",       "TASK_STATE_AUTH_REQUIRED"};
  if (version == "0.2")
    return std::find(std::begin(k02), std::end(k02), state) != std::end(k02);
  if (version == "1.0")
    return std::find(std::begin(k10), std::end(k10), state) != std::end(k10);
  return false;
}

bool IsErrorTaskState(std::string_view state) {
  return state == "failed" || state == "rejected" ||
         state == "TASK_STATE_FAILED" || state == "TASK_STATE_REJECTED";
}

std::string_view a2aMessageID(std::string_view messageId, std::string_view id) {
  return messageId.empty() ? id : messageId;
}

// ---- Helpers --------------------------------------------------------------

std::string_view HeaderText(const envoy::config::core::v3::HeaderValue& h) {
  return h.raw_value().empty() ? std::string_view(h.value())
                               : std::string_view(h.raw_value());
}

// The value of the last entry named `name` (lower case), as the observation
// headers would hold it, without building the map.
std::string_view LastHeader(const ep::HttpHeaders& headers,
                            std::string_view name) {
  std::string_view found;
  for (const auto& h : headers.headers().headers()) {
    if (equalFoldASCII(h.key(), name)) found = HeaderText(h);
  }
  return found;
}

bool StartsWithBracket(std::string_view raw) {
  std::string_view t = utf8::TrimSpace(raw);
  return !t.empty() && t.front() == '[';
}

bool IsIdentityOrNone(std::string_view encoding) {
  return encoding.empty() || equalFoldASCII(encoding, "identity");
}

// Client texts kept for metric labels are cut like span attributes.
std::string Cut(std::string_view v) {
  return std::string(v.substr(0, observability::kMaxAttrBytes));
}

// Releases a buffer's storage, not just its contents.
void Release(std::string& s) { std::string().swap(s); }

// Counts the elements of a JSON array without keeping them.
class CountingArray final : public json::Field {
 public:
  CountingArray() : json::Field("array") {}
  void Null(void*) const override {}
  bool Array(void* slot, json::ArrayTarget* out) const override {
    *out = json::ArrayTarget{&element_, slot, [](void* a) -> void* {
                               auto* n = static_cast<Count*>(a);
                               ++n->count;
                               return &n->scratch;
                             }};
    return true;
  }
  struct Count {
    int64_t count = 0;
    std::string scratch;
  };

 private:
  json::RawField element_;
};

}  // namespace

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

std::string mcpResultText(std::string_view content) {
  json::ArrayField<contentPart> field(
      std::make_shared<json::ObjectField<contentPart>>(&kContentPart));
  std::vector<contentPart> list;
  if (json::DecodeValue(content, field, &list)) return "";
  std::string out;
  bool first = true;
  for (const contentPart& p : list) {
    if (p.Type != "text" || p.Text.empty()) continue;
    if (!first) out += '\n';
    out += p.Text;
    first = false;
  }
  return out;
}

std::optional<std::vector<std::string>> objectKeys(std::string_view text) {
  std::vector<std::string> keys;
  if (json::DecodeObjectKeys(text, keys)) return std::nullopt;
  return keys;
}

mcpObservation::mcpObservation(observability::Span span, std::string protocol,
                               std::string version, bool captureContent)
    : protocol_(std::move(protocol)),
      version_(std::move(version)),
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

void mcpObservation::observe(const ep::ProcessingRequest& req,
                             const mcpBody* parsed) {
  ++messages_;
  if (req.has_request_headers()) {
    const ep::HttpHeaders& h = req.request_headers();
    method_ = std::string(LastHeader(h, ":method"));
    if (recordSpan()) {
      ObserveHTTPTarget(
          span_, LastHeader(h, ":authority"),
          captureContent_ ? LastHeader(h, ":path") : std::string_view());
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
  if (protocol_ == "rest" || protocol_ == "unknown") {
    observeREST(req);
    return;
  }
  switch (req.request_case()) {
    case ep::ProcessingRequest::kRequestBody: {
      const ep::HttpBody& b = req.request_body();
      // The handler decoded this message's body, which is the whole body
      // when nothing came before it.
      const bool decoded = parsed != nullptr && protocol_ == "mcp" &&
                           requestBody_.empty() && b.end_of_stream();
      std::string whole;
      std::optional<std::string_view> body =
          takeRequestBody(b.body(), b.end_of_stream(), &whole);
      if (!body) return;
      if (decoded) {
        applyParsedMCP(*parsed, *body);
        return;
      }
      observeRequestBody(*body);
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
    result_.RequestState = kStateLimitExceeded;
    return std::nullopt;
  }
  if (requestBody_.size() + chunk.size() > kMaxObservedBody) {
    result_.RequestState = kStateLimitExceeded;
    Release(requestBody_);
    requestOverflow_ = true;
    return std::nullopt;
  }
  // A body in one message is read where it lies.
  if (end && requestBody_.empty()) return chunk;
  requestBody_.append(chunk);
  if (end) {
    *whole = std::move(requestBody_);
    Release(requestBody_);
    return std::string_view(*whole);
  }
  result_.RequestState = kStateIncomplete;
  return std::nullopt;
}

void mcpObservation::applyParsedMCP(const mcpBody& p, std::string_view body) {
  if (!p.ok) {
    result_.RequestState = kStateUnsupported;
    if (recordSpan()) ObserveParseError(span_, "invalid_json");
    return;
  }
  if (p.jsonrpc != "2.0" || p.method.empty()) {
    result_.RequestState = kStateUnsupported;
    if (semconv_)
      semconvRequest(p.jsonrpc, p.method, rpcIDLiteral(p.id), p.tool, body);
    return;
  }
  result_.RequestState = kStateObserved;
  result_.Outcome = kOutcomeClassified;
  result_.Method = p.method;
  requestID_ = rpcID(p.id);
  if (recordSpan() || semconv_) {
    std::string spanID = rpcIDLiteral(p.id);
    if (recordSpan()) {
      ObserveRPCRequestID(span_, spanID);
      ObserveMCPRequest(span_, p.method,
                        p.method == "tools/call" ? std::string_view(p.tool)
                                                 : std::string_view());
    }
    if (semconv_) semconvRequest(p.jsonrpc, p.method, spanID, p.tool, body);
  }
}

void mcpObservation::observeRequestBody(std::string_view body) {
  result_.RequestState = kStateUnsupported;
  jsonRPCRequest r;
  if (json::Decode(body, kRequest, r)) {
    if (recordSpan()) ObserveParseError(span_, "invalid_json");
    return;
  }
  if (r.JSONRPC != "2.0" || r.Method.empty()) {
    if (semconv_ && protocol_ == "mcp")
      semconvRequest(r.JSONRPC, r.Method, rpcIDLiteral(r.ID), r.Params.Name,
                     body);
    return;
  }
  result_.RequestState = kStateObserved;
  result_.Outcome = kOutcomeClassified;
  result_.Method = r.Method;
  requestID_ = rpcID(r.ID);
  if (recordSpan()) ObserveRPCRequestID(span_, rpcIDLiteral(r.ID));
  if (protocol_ == "a2a") {
    observeA2ARequest(body, r.Method);
    return;
  }
  if (recordSpan()) {
    ObserveMCPRequest(span_, r.Method,
                      r.Method == "tools/call" ? std::string_view(r.Params.Name)
                                               : std::string_view());
  }
  if (semconv_)
    semconvRequest(r.JSONRPC, r.Method, rpcIDLiteral(r.ID), r.Params.Name,
                   body);
}

void mcpObservation::semconvHeaders(const ep::HttpHeaders& h) {
  std::string_view authority = LastHeader(h, ":authority");
  std::string_view sessionID = LastHeader(h, "mcp-session-id");
  semconv_->facts.protocolVersion = Cut(LastHeader(h, "mcp-protocol-version"));
  if (semconv_->deferred) {
    semconv_->authority = authority;
    if (captureContent_) semconv_->path = LastHeader(h, ":path");
    semconv_->sessionID = sessionID;
    return;
  }
  if (recordSpan())
    ObserveSemconvHeaders(span_, authority, semconv_->facts.protocolVersion,
                          sessionID);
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

void mcpObservation::observeResponseHeaders(const ep::HttpHeaders& headers) {
  takeStatus(LastHeader(headers, ":status"));
  sse_ = lower(LastHeader(headers, "content-type")).find("text/event-stream") !=
         std::string::npos;
  if (!IsIdentityOrNone(LastHeader(headers, "content-encoding"))) {
    result_.ResponseState = kStateUnsupported;
    terminalBody_ = true;
  }
}

void mcpObservation::observeResponseBody(const ep::HttpBody& b) {
  std::string_view chunk = b.body();
  if (sse_) {
    observeSSE(chunk, b.end_of_stream());
    return;
  }
  if (response_.size() + chunk.size() > kMaxObservedBody) {
    finishSSE(kStateLimitExceeded);
    return;
  }
  result_.ResponseState = kStateIncomplete;
  if (!b.end_of_stream()) {
    response_.append(chunk);
    return;
  }
  terminalBody_ = true;
  result_.ResponseState = kStateUnsupported;
  if (response_.empty()) {
    observeResponse(chunk);
  } else {
    response_.append(chunk);
    observeResponse(response_);
  }
  Release(response_);
}

void mcpObservation::observeResponse(std::string_view body) {
  jsonRPCResponse r;
  if (json::Decode(body, kResponse, r) || r.JSONRPC != "2.0") return;
  if (requestID_.empty() || rpcID(r.ID) != requestID_) return;
  if (r.Error) {
    if (!r.Error->Code || !r.Result.empty()) return;
    result_.ResponseState = kStateObserved;
    result_.ProtocolError = true;
    if (semconv_) semconv_->facts.errorCode = *r.Error->Code;
    if (recordSpan()) ObserveMCPResult(span_, std::nullopt, *r.Error->Code);
    return;
  }
  if (r.Result.empty()) return;
  if (utf8::TrimSpace(r.Result) == "null") return;
  if (protocol_ == "a2a") {
    observeA2AResult(r.Result);
    return;
  }
  toolResult t;
  if (json::Decode(r.Result, kToolResult, t)) return;
  if (result_.Method == "tools/call") {
    std::string_view content = utf8::TrimSpace(t.Content);
    if (content.empty() || content.front() != '[') return;
    result_.ProtocolError = t.IsError.value_or(false);
    if (recordSpan()) {
      ObserveMCPResult(span_, t.IsError.value_or(false), std::nullopt);
      if (captureContent_) ObserveMCPResultText(span_, mcpResultText(content));
    }
  }
  result_.ResponseState = kStateObserved;
}

void mcpObservation::observeSSE(std::string_view chunk, bool end) {
  result_.ResponseState = kStateIncomplete;
  if (!scanner_) scanner_ = std::make_unique<eventStreamScanner>();
  eventStreamScanner::Verdict v =
      scanner_->Scan(chunk, end, [this](std::string_view data) {
        observeResponse(data);
        return result_.ResponseState == kStateObserved;
      });
  switch (v) {
    case eventStreamScanner::Verdict::kContinue:
      return;
    case eventStreamScanner::Verdict::kObserved:
      finishSSE(kStateObserved);
      return;
    case eventStreamScanner::Verdict::kUnsupported:
      finishSSE(kStateUnsupported);
      return;
    case eventStreamScanner::Verdict::kLimitExceeded:
      finishSSE(kStateLimitExceeded);
      return;
    case eventStreamScanner::Verdict::kIncomplete:
      finishSSE(kStateIncomplete);
      return;
  }
}

void mcpObservation::finishSSE(std::string_view state) {
  result_.ResponseState = std::string(state);
  terminalBody_ = true;
  Release(response_);
  scanner_.reset();
}

void mcpObservation::observeA2ARequest(std::string_view body,
                                       std::string_view method) {
  result_.RequestState = kStateUnsupported;
  result_.Outcome = kOutcomeUnclassified;
  if (!IsA2ASend(version_, method)) return;
  a2aRequest r;
  if (json::Decode(body, kA2ARequest, r)) return;
  const a2aMessage& m = r.Params.Message;
  if (!StartsWithBracket(m.Parts)) return;
  if (!validA2ARole(version_, m.Role)) return;
  result_.RequestState = kStateObserved;
  result_.Outcome = kOutcomeClassified;
  if (recordSpan()) {
    ObserveA2ARequest(span_, method, version_, m.Role);
    ObserveA2AMessageID(span_, a2aMessageID(m.MessageID, m.ID));
  }
}

void mcpObservation::observeA2AResult(std::string_view result) {
  if (result_.RequestState != kStateObserved) return;
  resultEnvelope env;
  if (json::Decode(result, kResultEnvelope, env)) return;
  std::string kind = env.Kind;
  if (version_ == "1.0") {
    bool message = !env.Message.empty(), task = !env.Task.empty();
    if (message == task) return;
    resultEnvelope inner;
    if (json::Decode(message ? env.Message : env.Task, kResultEnvelope, inner))
      return;
    env = std::move(inner);
    kind = message ? "message" : "task";
  }
  std::string_view state;
  if (kind == "task") {
    if (!env.Status || !validA2ATaskState(version_, env.Status->State)) return;
    state = env.Status->State;
  } else if (kind == "message") {
    if (!StartsWithBracket(env.Parts) || !validA2ARole(version_, env.Role))
      return;
  } else {
    return;
  }
  if (recordSpan()) {
    ObserveA2AResult(span_, kind, state);
    if (kind == "message") {
      ObserveA2AResultIDs(span_, a2aMessageID(env.MessageID, env.ID), "");
    } else {
      ObserveA2AResultIDs(span_, "", env.ID);
    }
    ObserveA2APeer(span_, env.Metadata.Mesh.Agent);
  }
  result_.ResponseState = kStateObserved;
  result_.ProtocolError = IsErrorTaskState(state);
}

void mcpObservation::observeREST(const ep::ProcessingRequest& req) {
  if (req.has_response_headers()) {
    const ep::HttpHeaders& h = req.response_headers();
    takeStatus(LastHeader(h, ":status"));
    if (!IsIdentityOrNone(LastHeader(h, "content-encoding"))) {
      result_.ResponseState = kStateUnsupported;
      terminalBody_ = true;
    }
  }
  if (protocol_ == "unknown") return;
  result_.Method = method_;
  if (req.has_request_body()) {
    const ep::HttpBody& b = req.request_body();
    std::string whole;
    std::optional<std::string_view> body =
        takeRequestBody(b.body(), b.end_of_stream(), &whole);
    if (!body) return;
    result_.RequestState = kStateUnsupported;
    // Keys decoded means valid JSON: the text is read once for both.
    std::optional<std::vector<std::string>> keys;
    if (recordSpan()) keys = objectKeys(*body);
    if (keys || json::Valid(*body)) {
      result_.RequestState = kStateObserved;
      result_.Outcome = kOutcomeClassified;
      if (keys) ObserveRESTKeys(span_, *keys, {});
    } else if (recordSpan()) {
      ObserveParseError(span_, "invalid_json");
    }
    return;
  }
  if (!req.has_response_body()) return;
  const ep::HttpBody& b = req.response_body();
  std::string_view chunk = b.body();
  responseBytes_ += static_cast<int64_t>(chunk.size());
  if (recordSpan())
    ObserveREST(span_, responseBytes_, std::nullopt, std::nullopt);
  if (terminalBody_) return;
  if (response_.size() + chunk.size() > kMaxObservedBody) {
    finishSSE(kStateLimitExceeded);
    return;
  }
  response_.append(chunk);
  result_.ResponseState = kStateIncomplete;
  if (!b.end_of_stream()) return;
  terminalBody_ = true;
  result_.ResponseState = kStateUnsupported;
  std::string_view text = response_;
  std::string_view start = utf8::TrimSpace(text);
  bool ok = false;
  const bool spanned = recordSpan() && !start.empty();
  if (spanned && start.front() == '{') {
    std::optional<std::vector<std::string>> keys = objectKeys(text);
    ok = keys.has_value();
    if (ok) {
      ObserveREST(span_, responseBytes_, static_cast<int64_t>(keys->size()),
                  std::nullopt);
      ObserveRESTKeys(span_, {}, *keys);
    }
  } else if (spanned && start.front() == '[') {
    CountingArray field;
    CountingArray::Count count;
    ok = !json::DecodeValue(text, field, &count);
    if (ok) ObserveREST(span_, responseBytes_, std::nullopt, count.count);
  } else {
    ok = json::Valid(text);
  }
  if (ok) {
    result_.ResponseState = kStateObserved;
    result_.Outcome = kOutcomeClassified;
  } else if (recordSpan()) {
    ObserveParseError(span_, "invalid_json");
  }
  Release(response_);
}

}  // namespace tarsel::mcp
