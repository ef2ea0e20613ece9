/*
 * Follows one external-processing stream and records what it carries on the span and in the
 * result. Observe takes each message: it counts it, reads request headers, starts a deferred span
 * once it can, then passes the message to the protocol's observers. When the span is to start
 * late, UseSemconv has to come before the first Observe. SettleSpan belongs at the end of the
 * stream, before the span is ended.
 */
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
struct MetaContext {
  std::string trace_parent;
  std::string trace_state;
};
struct SemconvParams {
  MetaContext meta;
  std::string uri;
};
struct SemconvRequestBody {
  SemconvParams params;
};
const json::Shape<MetaContext> kMetaContext{
    json::String("traceparent", &MetaContext::trace_parent),
    json::String("tracestate", &MetaContext::trace_state),
};
const json::Shape<SemconvParams> kSemconvParams{
    json::Object("_meta", &SemconvParams::meta, kMetaContext),
    json::String("uri", &SemconvParams::uri),
};
const json::Shape<SemconvRequestBody> kSemconvRequest{
    json::Object("params", &SemconvRequestBody::params, kSemconvParams)};

// raw_value wins when it is set. The result points into h and must not outlive it.
std::string_view HeaderText(const envoy::config::core::v3::HeaderValue& h) {
  return h.raw_value().empty() ? std::string_view(h.value())
                               : std::string_view(h.raw_value());
}

bool IsIdentityOrNone(std::string_view encoding) {
  return encoding.empty() || EqualFoldASCII(encoding, "identity");
}

// Client texts kept for metric labels are cut like span attributes.
std::string Cut(std::string_view v) {
  return std::string(v.substr(0, observability::kMaxAttrBytes));
}

}  // namespace

// A repeated header gives its last value, just as later entries overwrite earlier ones in
// ObservationHeadersFrom. The text points into headers; a missing name gives an empty view.
std::string_view LastHeader(const ep::HttpHeaders& headers,
                            std::string_view name) {
  std::string_view found;
  for (const auto& h : headers.headers().headers()) {
    if (EqualFoldASCII(h.key(), name)) found = HeaderText(h);
  }
  return found;
}

ObservationHeaders ObservationHeadersFrom(const ep::HttpHeaders* headers) {
  ObservationHeaders out;
  if (headers == nullptr) return out;
  for (const auto& h : headers->headers().headers()) {
    out[Lower(h.key())] = std::string(HeaderText(h));
  }
  return out;
}

// Copies just the two trace context headers, so the map can be held while a span waits without
// keeping the others.
ObservationHeaders TraceContextHeaders(const ep::HttpHeaders* headers) {
  ObservationHeaders out;
  if (headers == nullptr) return out;
  for (const auto& h : headers->headers().headers()) {
    const std::string& key = h.key();
    if (EqualFoldASCII(key, "traceparent") ||
        EqualFoldASCII(key, "tracestate")) {
      out[Lower(key)] = std::string(HeaderText(h));
    }
  }
  return out;
}

MCPObservation::MCPObservation(observability::Span span, Protocol protocol,
                               A2AVersion version, bool capture_content)
    : protocol_(protocol),
      version_(version),
      span_(std::move(span)),
      capture_content_(capture_content) {}

bool MCPObservation::RecordSpan() const { return span_.Recording(); }

void MCPObservation::SettleSpan() {
  // A span still waiting here never saw the end of a request body, so it starts now without a
  // parent from params._meta. This must come before the count is written, which needs a started
  // span.
  if (semconv_ && semconv_->deferred) StartDeferred(std::nullopt);
  if (RecordSpan()) ObserveProtocol(span_, protocol_, method_, messages_);
}

// A null deferred means no late start, and only the facts are collected. Otherwise the tracer,
// trace headers and request id are kept until StartDeferred uses them.
void MCPObservation::UseSemconv(const observability::Tracer* deferred,
                                ObservationHeaders headers,
                                std::string request_id) {
  semconv_ = std::make_unique<SemconvState>();
  if (deferred == nullptr) return;
  semconv_->deferred = *deferred;
  semconv_->trace_headers = std::move(headers);
  semconv_->request_id = std::move(request_id);
}

// Reports a late start once: the flag is cleared on reading, so the next call gives false.
bool MCPObservation::TakeLateStart() {
  if (!semconv_ || !semconv_->late_start) return false;
  semconv_->late_start = false;
  return true;
}

// Needs semconv_ with a pending tracer. The parent is read from params._meta when body decodes;
// json::Decode returns an error that tests true, so a malformed or absent body leaves parent
// empty. A usable "traceparent" header still wins over it.
void MCPObservation::StartDeferred(std::optional<std::string_view> body) {
  SemconvState& s = *semconv_;
  SemconvRequestBody r;
  telemetry::SpanContext parent;
  if (body && !json::Decode(*body, kSemconvRequest, r)) {
    const MetaContext& meta = r.params.meta;
    parent = telemetry::ExtractTraceContext(
        [&](std::string_view key) -> std::optional<std::string_view> {
          const std::string& v =
              key == "traceparent" ? meta.trace_parent : meta.trace_state;
          if (v.empty()) return std::nullopt;
          return std::string_view(v);
        });
  }
  span_ = StartProtocolWithFallback(*s.deferred, protocol_, s.trace_headers,
                                    s.request_id, parent);
  // Clearing deferred keeps Observe and SettleSpan from starting a second span.
  s.deferred.reset();
  s.late_start = true;
  if (RecordSpan()) {
    ObserveHTTPTarget(span_, s.authority, s.path);
    ObserveSemconvHeaders(span_, s.authority, semconv_->facts.protocol_version,
                          s.session_id);
  }
  s.authority.clear();
  s.path.clear();
  s.session_id.clear();
}

void MCPObservation::semconv_request(std::string_view jsonrpc,
                                     std::string_view method,
                                     std::string_view id, std::string_view name,
                                     std::string_view body) {
  if (method.empty()) return;
  // The facts are kept even when the span is not recording. Tool and prompt are filled only by
  // their own method, so the name in a "resources/read" request becomes neither.
  semconv_->facts.method = Cut(method);
  if (method == "tools/call") semconv_->facts.tool = Cut(name);
  if (method == "prompts/get") semconv_->facts.prompt = Cut(name);
  if (!RecordSpan()) return;
  ObserveSemconvRequest(span_, jsonrpc, method, id, name);
  // The URI is content, so it needs content capture. It takes a second decode with this file's own
  // shape, done only for methods such as "resources/read" and not for "tools/call".
  if (capture_content_ && method.starts_with("resources/")) {
    SemconvRequestBody r;
    if (!json::Decode(body, kSemconvRequest, r))
      ObserveSemconvResourceURI(span_, r.params.uri);
  }
}

void MCPObservation::semconv_headers(const ep::HttpHeaders& h) {
  std::string_view authority = LastHeader(h, ":authority");
  std::string_view session_id = LastHeader(h, "mcp-session-id");
  semconv_->facts.protocol_version = Cut(LastHeader(h, "mcp-protocol-version"));
  // The span has not started yet, so the values are copied out of the message for StartDeferred to
  // record. The path is kept only under content capture.
  if (semconv_->deferred) {
    semconv_->authority = authority;
    if (capture_content_) semconv_->path = LastHeader(h, ":path");
    semconv_->session_id = session_id;
    return;
  }
  if (RecordSpan())
    ObserveSemconvHeaders(span_, authority, semconv_->facts.protocol_version,
                          session_id);
}

void MCPObservation::Observe(const ep::ProcessingRequest& req,
                             const MCPBody* parsed) {
  ++messages_;
  if (req.has_request_headers()) {
    const ep::HttpHeaders& h = req.request_headers();
    method_ = std::string(LastHeader(h, ":method"));
    if (RecordSpan()) {
      ObserveHTTPTarget(
          span_, LastHeader(h, ":authority"),
          capture_content_ ? LastHeader(h, ":path") : std::string_view());
    }
    if (semconv_) semconv_headers(h);
  }
  // A deferred span starts once the request body is whole (its params._meta
  // may carry the parent), or at the first message that shows none comes.
  bool late = false;
  if (semconv_ && semconv_->deferred && !req.has_request_headers()) {
    if (!req.has_request_body()) {
      StartDeferred(std::nullopt);
    } else {
      const ep::HttpBody& b = req.request_body();
      // TakeRequestBody has not run for this message yet, so the new chunk is added to the size
      // here. A body over the limit is never decoded, so there is nothing to wait for.
      if (request_overflow_ ||
          request_body_.size() + b.body().size() > kMaxObservedBody) {
        StartDeferred(std::nullopt);
      } else if (b.end_of_stream()) {
        if (request_body_.empty()) {
          StartDeferred(b.body());
        } else {
          // The joined text is a temporary that lasts for the call, and StartDeferred keeps no
          // view of it. request_body_ is left as it was for TakeRequestBody below.
          StartDeferred(request_body_ + b.body());
        }
      }
    }
    late = !semconv_->deferred;
  }
  // The message count is brought up to date once, when the span ends.
  if (RecordSpan() && (messages_ == 1 || req.has_request_headers() || late))
    ObserveProtocol(span_, protocol_, method_, messages_);
  if (protocol_ == Protocol::kREST || protocol_ == Protocol::kUnknown) {
    ObserveREST(req);
    return;
  }
  switch (req.request_case()) {
    case ep::ProcessingRequest::kRequestBody: {
      const ep::HttpBody& b = req.request_body();
      // The handler decoded this message's body, which is the whole body
      // when nothing came before it.
      const bool decoded = parsed != nullptr && protocol_ == Protocol::kMCP &&
                           request_body_.empty() && b.end_of_stream();
      // Declared here because the view returned below may point into it, so it has to live as long
      // as body.
      std::string whole;
      std::optional<std::string_view> body =
          TakeRequestBody(b.body(), b.end_of_stream(), &whole);
      if (!body) return;
      if (decoded) {
        ObserveRequest(*parsed, *body);
        return;
      }
      ObserveRequest(DecodeJSONRPCRequest(*body), *body);
      return;
    }
    case ep::ProcessingRequest::kResponseHeaders:
      ObserveResponseHeaders(req.response_headers());
      return;
    case ep::ProcessingRequest::kResponseBody:
      if (!terminal_body_) ObserveResponseBody(req.response_body());
      return;
    default:
      return;
  }
}

// Gives the whole body with its last chunk and nothing before that. Chunks of 10 and 5 bytes give
// nothing, then a view of 15 bytes held in whole. A body in a single chunk leaves whole empty.
std::optional<std::string_view> MCPObservation::TakeRequestBody(
    std::string_view chunk, bool end, std::string* whole) {
  if (request_overflow_) {
    result_.request_state = ObservationState::kLimitExceeded;
    return std::nullopt;
  }
  // A body of exactly kMaxObservedBody bytes still passes. One byte more frees the buffer and sets
  // request_overflow_, so later chunks are refused and the tail is never mistaken for a complete
  // body.
  if (request_body_.size() + chunk.size() > kMaxObservedBody) {
    result_.request_state = ObservationState::kLimitExceeded;
    Release(request_body_);
    request_overflow_ = true;
    return std::nullopt;
  }
  // A body in one message is read where it lies.
  if (end && request_body_.empty()) return chunk;
  request_body_.append(chunk);
  if (end) {
    *whole = std::move(request_body_);
    Release(request_body_);
    return std::string_view(*whole);
  }
  result_.request_state = ObservationState::kIncomplete;
  return std::nullopt;
}

// std::from_chars takes no leading plus, so one is removed first. "+204" gives 204, while "200x",
// "99" and an empty text leave the status as it was.
void MCPObservation::TakeStatus(std::string_view status) {
  std::string_view digits = status;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return;
  if (v >= 100 && v <= 599) result_.status = static_cast<int32_t>(v);
}

void MCPObservation::TakeResponseHeaders(const ep::HttpHeaders& headers) {
  TakeStatus(LastHeader(headers, ":status"));
  // An encoded body cannot be parsed as it stands, so its state is settled here and Observe skips
  // the response bodies that follow.
  if (!IsIdentityOrNone(LastHeader(headers, "content-encoding"))) {
    result_.response_state = ObservationState::kUnsupported;
    terminal_body_ = true;
  }
}

// Ends the reading of the response: with terminal_body_ set, Observe passes over later bodies, so
// the buffer and the scanner are no longer needed and are freed.
void MCPObservation::FinishSSE(ObservationState state) {
  result_.response_state = state;
  terminal_body_ = true;
  Release(response_);
  scanner_.reset();
}

}  // namespace tarsel::mcp
