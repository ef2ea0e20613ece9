// The MCP reader of the observation record: the JSON-RPC request (also the
// envelope of an A2A request), and the JSON-RPC response matched to it by
// id, in a JSON body or in the events of an event stream.
#include <memory>

#include "base/utf8.h"
#include "core/json/decoder.h"
#include "extproc/headers.h"
#include "observation/record.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

struct RPCError {
  // Unset when the error object has no code, which ObserveResponse treats differently from a code
  // of 0.
  std::optional<int64_t> code;
};
struct JSONRPCResponse {
  std::string jsonrpc;
  std::string id;      // raw
  std::string result;  // raw; empty when absent
  std::optional<RPCError> error;
};
const json::Shape<RPCError> kError{json::Int64("code", &RPCError::code)};
const json::Shape<JSONRPCResponse> kResponse{
    json::String("jsonrpc", &JSONRPCResponse::jsonrpc),
    json::Raw("id", &JSONRPCResponse::id),
    json::Raw("result", &JSONRPCResponse::result),
    json::Object("error", &JSONRPCResponse::error, kError),
};

struct ToolResult {
  std::optional<bool> is_error;
  std::string content;  // raw
};
const json::Shape<ToolResult> kToolResult{
    json::Bool("isError", &ToolResult::is_error),
    json::Raw("content", &ToolResult::content),
};

struct ContentPart {
  std::string type;
  std::string text;
};
const json::Shape<ContentPart> kContentPart{
    json::String("type", &ContentPart::type),
    json::String("text", &ContentPart::text),
};

}  // namespace

// Joins the non-empty text parts with line feeds: parts "a", "" and "b" give two lines, with no
// blank one between. Content that does not decode as a list of parts gives an empty string.
std::string MCPResultText(std::string_view content) {
  json::ArrayField<ContentPart> field(
      std::make_shared<json::ObjectField<ContentPart>>(&kContentPart));
  std::vector<ContentPart> list;
  if (json::DecodeValue(content, field, &list)) return "";
  std::string out;
  bool first = true;
  for (const ContentPart& p : list) {
    if (p.type != "text" || p.text.empty()) continue;
    if (!first) out += '\n';
    out += p.text;
    first = false;
  }
  return out;
}

// The state starts as unsupported and is raised only after the envelope checks, so each early
// return before that leaves the request marked as unsupported.
void MCPObservation::ObserveRequest(const MCPBody& p, std::string_view body) {
  result_.request_state = ObservationState::kUnsupported;
  if (!p.ok) {
    if (RecordSpan()) ObserveParseError(span_, "invalid_json");
    return;
  }
  // A bad envelope of an MCP request still hands its fields to the conventions, but request_id_ is
  // not set from it.
  if (p.jsonrpc != "2.0" || p.method.empty()) {
    if (semconv_ && protocol_ == Protocol::kMCP)
      semconv_request(p.jsonrpc, p.method, RPCIDLiteral(p.id), p.tool, body);
    return;
  }
  result_.request_state = ObservationState::kObserved;
  result_.outcome = MCPOutcome::kClassified;
  result_.method = p.method;
  // Stored in the form RPCID gives, because ObserveResponse compares it with the RPCID of the
  // response's id.
  request_id_ = RPCID(p.id);
  // The id's literal form is only for the span and the conventions.
  std::string span_id;
  if (RecordSpan() || semconv_) span_id = RPCIDLiteral(p.id);
  if (RecordSpan()) ObserveRPCRequestID(span_, span_id);
  // A2A shares only the envelope with MCP, so the MCP attributes and the conventions below are
  // skipped for it.
  if (protocol_ == Protocol::kA2A) {
    ObserveA2ARequest(body, p.method);
    return;
  }
  if (RecordSpan()) {
    ObserveMCPRequest(span_, p.method,
                      p.method == "tools/call" ? std::string_view(p.tool)
                                               : std::string_view());
  }
  if (semconv_) semconv_request(p.jsonrpc, p.method, span_id, p.tool, body);
}

void MCPObservation::ObserveResponseHeaders(const ep::HttpHeaders& headers) {
  TakeResponseHeaders(headers);
  // Lower-cased and searched as a substring, so "Text/Event-Stream; charset=utf-8" also selects
  // the event scanner.
  sse_ = Lower(LastHeader(headers, "content-type")).find("text/event-stream") !=
         std::string::npos;
}

void MCPObservation::ObserveResponseBody(const ep::HttpBody& b) {
  std::string_view chunk = b.body();
  if (sse_) {
    ObserveSSE(chunk, b.end_of_stream());
    return;
  }
  // Checked before appending, so response_ never grows past kMaxObservedBody here; a body of
  // exactly that size is still read.
  if (response_.size() + chunk.size() > kMaxObservedBody) {
    FinishSSE(ObservationState::kLimitExceeded);
    return;
  }
  result_.response_state = ObservationState::kIncomplete;
  if (!b.end_of_stream()) {
    response_.append(chunk);
    return;
  }
  terminal_body_ = true;
  // Set before reading: ObserveResponse leaves the state alone when a check fails, so a body that
  // does not match stays unsupported.
  result_.response_state = ObservationState::kUnsupported;
  // A body that came as a single chunk is read in place, without copying it into response_.
  if (response_.empty()) {
    ObserveResponse(chunk);
  } else {
    response_.append(chunk);
    ObserveResponse(response_);
  }
  Release(response_);
}

// Raises response_state only for a response that answers the observed request. On a mismatch it
// returns without touching the state, so the caller's value stands: unsupported for a JSON body,
// incomplete for an event, after which the scanner goes on to the next event.
void MCPObservation::ObserveResponse(std::string_view body) {
  JSONRPCResponse r;
  if (json::Decode(body, kResponse, r) || r.jsonrpc != "2.0") return;
  // Without a known request id nothing matches, even if the response's id also comes out empty.
  if (request_id_.empty() || RPCID(r.id) != request_id_) return;
  if (r.error) {
    // An error counts only with a code and without a result beside it.
    if (!r.error->code || !r.result.empty()) return;
    result_.response_state = ObservationState::kObserved;
    result_.protocol_error = true;
    if (semconv_) semconv_->facts.error_code = *r.error->code;
    if (RecordSpan()) ObserveMCPResult(span_, std::nullopt, *r.error->code);
    return;
  }
  if (r.result.empty()) return;
  // The result is raw JSON text, so a null arrives as these four characters and counts as no
  // result.
  if (base::utf8::TrimSpace(r.result) == "null") return;
  if (protocol_ == Protocol::kA2A) {
    ObserveA2AResult(r.result);
    return;
  }
  ToolResult t;
  if (json::Decode(r.result, kToolResult, t)) return;
  if (result_.method == "tools/call") {
    std::string_view content = base::utf8::TrimSpace(t.content);
    // A tool result must have an array as its content. The first character of the raw text
    // decides, so the parts are decoded only when their text is captured.
    if (content.empty() || content.front() != '[') return;
    result_.protocol_error = t.is_error.value_or(false);
    if (RecordSpan()) {
      ObserveMCPResult(span_, t.is_error.value_or(false), std::nullopt);
      if (capture_content_) ObserveMCPResultText(span_, MCPResultText(content));
    }
  }
  result_.response_state = ObservationState::kObserved;
}

void MCPObservation::ObserveSSE(std::string_view chunk, bool end) {
  result_.response_state = ObservationState::kIncomplete;
  // Kept between chunks, since the scanner carries an unfinished frame and the byte and frame
  // counts.
  if (!scanner_) scanner_ = std::make_unique<EventStreamScanner>();
  EventStreamScanner::Verdict v =
      scanner_->Scan(chunk, end, [this](std::string_view data) {
        ObserveResponse(data);
        return result_.response_state == ObservationState::kObserved;
      });
  switch (v) {
    case EventStreamScanner::Verdict::kContinue:
      return;
    case EventStreamScanner::Verdict::kObserved:
      FinishSSE(ObservationState::kObserved);
      return;
    case EventStreamScanner::Verdict::kUnsupported:
      FinishSSE(ObservationState::kUnsupported);
      return;
    case EventStreamScanner::Verdict::kLimitExceeded:
      FinishSSE(ObservationState::kLimitExceeded);
      return;
    case EventStreamScanner::Verdict::kIncomplete:
      FinishSSE(ObservationState::kIncomplete);
      return;
  }
}

}  // namespace tarsel::mcp
