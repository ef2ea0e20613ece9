// What one observed stream learns of its HTTP exchange: which JSON-RPC (or
// A2A, or REST) request was sent, whether the upstream answered it, whether
// the answer was a protocol error, and how far each body could be read. The
// record only reads: it never changes a response, never logs and never
// fails; what it learns goes into `result` and onto the stream's span.
//
// The record (record.cc) keeps what every protocol shares: the message
// count, the request headers, the body buffers and their limit, the status
// and content encoding. The readers of each protocol's payloads are in files
// of their own: mcp_reader.cc (JSON-RPC requests and responses, also the
// envelope of A2A), a2a_reader.cc (A2A sends and results) and
// rest_reader.cc (REST bodies).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/jsonrpc_request.h"
#include "observation/event_stream.h"
#include "observation/protocol_spans.h"
#include "observation/result.h"
#include "observation/spans.h"

namespace tarsel::mcp {

// Bytes of one body collected per direction and stream; exactly this many
// still fit.
inline constexpr size_t kMaxObservedBody = 1 << 20;

// The observation headers of a request or response headers message; empty
// for none.
ObservationHeaders ObservationHeadersFrom(
    const envoy::service::ext_proc::v3::HttpHeaders* headers);

// The value of the last entry named `name` (lower case), as the
// observation headers would hold it, without building the map.
std::string_view LastHeader(
    const envoy::service::ext_proc::v3::HttpHeaders& headers,
    std::string_view name);

// The part of the observation headers that the protocol span reads: the
// trace context ("traceparent" and "tracestate"), found the same way.
ObservationHeaders TraceContextHeaders(
    const envoy::service::ext_proc::v3::HttpHeaders* headers);

// The joined texts of the "text" parts of a tools/call result's content
// (mcp_reader.cc).
std::string MCPResultText(std::string_view content);

// The sorted, distinct member names of a JSON object, or none
// (rest_reader.cc).
std::optional<std::vector<std::string>> ObjectKeys(std::string_view text);

class MCPObservation {
 public:
  MCPObservation(observability::Span span, Protocol protocol,
                 A2AVersion version, bool capture_content);

  // Every processing request of the stream, in order, after the phase
  // handler has answered it. `parsed` is the handler's decode of the
  // request body that `req` carries, on an MCP stream; a body that came
  // whole in this message is read from it instead of being decoded again.
  void Observe(const envoy::service::ext_proc::v3::ProcessingRequest& req,
               const MCPBody* parsed = nullptr);

  // Turns on the OpenTelemetry MCP conventions for this stream. With a
  // `deferred` tracer the span is not started yet: it starts once the
  // request body has shown whether params._meta carries the trace context
  // (or at the first message that shows there is no body to wait for), as
  // a child of that context. `headers` are the stream's trace-context
  // headers, `request_id` its request id.
  void UseSemconv(const observability::Tracer* deferred,
                  ObservationHeaders headers, std::string request_id);
  // True once after a deferred span has started.
  bool TakeLateStart();

  // Brings the span's per-stream attributes (the message count) up to date;
  // call before the span ends.
  void SettleSpan();

  // The conventions' facts, or null when they are off.
  const MCPSemconv* semconv() const {
    return semconv_ ? &semconv_->facts : nullptr;
  }
  MCPResult& result() { return result_; }
  const MCPResult& result() const { return result_; }
  observability::Span& span() { return span_; }
  Protocol protocol() const { return protocol_; }

 private:
  // ---- Common (record.cc) ----
  bool RecordSpan() const;
  // Releases a buffer's storage, not just its contents.
  static void Release(std::string& s) { std::string().swap(s); }
  // The whole body once its last chunk arrived, else none; a body of
  // several chunks is moved to `whole`, which the view then points into.
  std::optional<std::string_view> TakeRequestBody(std::string_view chunk,
                                                  bool end, std::string* whole);
  // Takes a ":status" of 100 to 599.
  void TakeStatus(std::string_view status);
  // The status, and the end of body observation for a content encoding
  // other than identity.
  void TakeResponseHeaders(
      const envoy::service::ext_proc::v3::HttpHeaders& headers);
  // Ends the response body's observation in `state`, dropping its buffer.
  void FinishSSE(ObservationState state);
  // The conventions' facts of the request headers.
  void semconv_headers(const envoy::service::ext_proc::v3::HttpHeaders& h);

  // ---- MCP and the JSON-RPC envelope (mcp_reader.cc) ----
  // Classifies the JSON-RPC request `p` decoded from the whole request
  // `body`, and hands an A2A request on to ObserveA2ARequest.
  void ObserveRequest(const MCPBody& p, std::string_view body);
  void ObserveResponseHeaders(
      const envoy::service::ext_proc::v3::HttpHeaders& headers);
  void ObserveResponseBody(const envoy::service::ext_proc::v3::HttpBody& body);
  // Classifies one JSON-RPC response (a JSON body, or one event's data).
  void ObserveResponse(std::string_view body);
  void ObserveSSE(std::string_view chunk, bool end);
  // Starts a deferred span, with the trace context of params._meta of
  // `body` (when given) as the fallback parent.
  void StartDeferred(std::optional<std::string_view> body);
  // The conventions' facts of a request; `body` is the whole request body.
  void semconv_request(std::string_view jsonrpc, std::string_view method,
                       std::string_view id, std::string_view name,
                       std::string_view body);

  // ---- A2A (a2a_reader.cc) ----
  void ObserveA2ARequest(std::string_view body, std::string_view method);
  void ObserveA2AResult(std::string_view result);

  // ---- REST and unknown routes (rest_reader.cc) ----
  void ObserveREST(const envoy::service::ext_proc::v3::ProcessingRequest& req);

  // The conventions' per-stream state (null when they are off): the
  // deferred start and what the request headers told.
  struct SemconvState {
    std::optional<observability::Tracer> deferred;
    ObservationHeaders trace_headers;
    std::string request_id;
    std::string authority, path, session_id;
    bool late_start = false;
    MCPSemconv facts;
  };
  std::unique_ptr<SemconvState> semconv_;

  Protocol protocol_;
  A2AVersion version_;
  std::string method_;  // HTTP method of the request
  int64_t messages_ = 0;
  int64_t response_bytes_ = 0;
  observability::Span span_;
  MCPResult result_;
  std::string request_id_;  // RPCID of the request's id
  std::string response_;    // JSON or REST response collected so far
  bool sse_ = false;
  bool terminal_body_ = false;
  bool capture_content_ = false;
  std::string request_body_;
  bool request_overflow_ = false;
  // Created when the response turns out to be an event stream.
  std::unique_ptr<EventStreamScanner> scanner_;
};

}  // namespace tarsel::mcp
