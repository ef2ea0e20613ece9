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

}  // namespace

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

void mcpObservation::observeRequest(const mcpBody& p, std::string_view body) {
  result_.RequestState = ObservationState::kUnsupported;
  if (!p.ok) {
    if (recordSpan()) ObserveParseError(span_, "invalid_json");
    return;
  }
  if (p.jsonrpc != "2.0" || p.method.empty()) {
    if (semconv_ && protocol_ == Protocol::kMCP)
      semconvRequest(p.jsonrpc, p.method, rpcIDLiteral(p.id), p.tool, body);
    return;
  }
  result_.RequestState = ObservationState::kObserved;
  result_.Outcome = MCPOutcome::kClassified;
  result_.Method = p.method;
  requestID_ = rpcID(p.id);
  // The id's literal form is only for the span and the conventions.
  std::string spanID;
  if (recordSpan() || semconv_) spanID = rpcIDLiteral(p.id);
  if (recordSpan()) ObserveRPCRequestID(span_, spanID);
  if (protocol_ == Protocol::kA2A) {
    observeA2ARequest(body, p.method);
    return;
  }
  if (recordSpan()) {
    ObserveMCPRequest(span_, p.method,
                      p.method == "tools/call" ? std::string_view(p.tool)
                                               : std::string_view());
  }
  if (semconv_) semconvRequest(p.jsonrpc, p.method, spanID, p.tool, body);
}

void mcpObservation::observeResponseHeaders(const ep::HttpHeaders& headers) {
  takeResponseHeaders(headers);
  sse_ = lower(lastHeader(headers, "content-type")).find("text/event-stream") !=
         std::string::npos;
}

void mcpObservation::observeResponseBody(const ep::HttpBody& b) {
  std::string_view chunk = b.body();
  if (sse_) {
    observeSSE(chunk, b.end_of_stream());
    return;
  }
  if (response_.size() + chunk.size() > kMaxObservedBody) {
    finishSSE(ObservationState::kLimitExceeded);
    return;
  }
  result_.ResponseState = ObservationState::kIncomplete;
  if (!b.end_of_stream()) {
    response_.append(chunk);
    return;
  }
  terminalBody_ = true;
  result_.ResponseState = ObservationState::kUnsupported;
  if (response_.empty()) {
    observeResponse(chunk);
  } else {
    response_.append(chunk);
    observeResponse(response_);
  }
  release(response_);
}

void mcpObservation::observeResponse(std::string_view body) {
  jsonRPCResponse r;
  if (json::Decode(body, kResponse, r) || r.JSONRPC != "2.0") return;
  if (requestID_.empty() || rpcID(r.ID) != requestID_) return;
  if (r.Error) {
    if (!r.Error->Code || !r.Result.empty()) return;
    result_.ResponseState = ObservationState::kObserved;
    result_.ProtocolError = true;
    if (semconv_) semconv_->facts.errorCode = *r.Error->Code;
    if (recordSpan()) ObserveMCPResult(span_, std::nullopt, *r.Error->Code);
    return;
  }
  if (r.Result.empty()) return;
  if (base::utf8::TrimSpace(r.Result) == "null") return;
  if (protocol_ == Protocol::kA2A) {
    observeA2AResult(r.Result);
    return;
  }
  toolResult t;
  if (json::Decode(r.Result, kToolResult, t)) return;
  if (result_.Method == "tools/call") {
    std::string_view content = base::utf8::TrimSpace(t.Content);
    if (content.empty() || content.front() != '[') return;
    result_.ProtocolError = t.IsError.value_or(false);
    if (recordSpan()) {
      ObserveMCPResult(span_, t.IsError.value_or(false), std::nullopt);
      if (captureContent_) ObserveMCPResultText(span_, mcpResultText(content));
    }
  }
  result_.ResponseState = ObservationState::kObserved;
}

void mcpObservation::observeSSE(std::string_view chunk, bool end) {
  result_.ResponseState = ObservationState::kIncomplete;
  if (!scanner_) scanner_ = std::make_unique<eventStreamScanner>();
  eventStreamScanner::Verdict v =
      scanner_->Scan(chunk, end, [this](std::string_view data) {
        observeResponse(data);
        return result_.ResponseState == ObservationState::kObserved;
      });
  switch (v) {
    case eventStreamScanner::Verdict::kContinue:
      return;
    case eventStreamScanner::Verdict::kObserved:
      finishSSE(ObservationState::kObserved);
      return;
    case eventStreamScanner::Verdict::kUnsupported:
      finishSSE(ObservationState::kUnsupported);
      return;
    case eventStreamScanner::Verdict::kLimitExceeded:
      finishSSE(ObservationState::kLimitExceeded);
      return;
    case eventStreamScanner::Verdict::kIncomplete:
      finishSSE(ObservationState::kIncomplete);
      return;
  }
}

}  // namespace tarsel::mcp
