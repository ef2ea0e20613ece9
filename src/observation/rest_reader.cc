// The REST reader of the observation record: the HTTP status, whether each
// body is JSON, and the top-level shape of the bodies. On a route of an
// unknown protocol only the status and the content encoding are read.
#include "base/utf8.h"
#include "core/json/decoder.h"
#include "observation/record.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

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

std::optional<std::vector<std::string>> objectKeys(std::string_view text) {
  std::vector<std::string> keys;
  if (json::DecodeObjectKeys(text, keys)) return std::nullopt;
  return keys;
}

void mcpObservation::observeREST(const ep::ProcessingRequest& req) {
  if (req.has_response_headers()) {
    takeResponseHeaders(req.response_headers());
  }
  if (protocol_ == Protocol::kUnknown) return;
  result_.Method = method_;
  if (req.has_request_body()) {
    const ep::HttpBody& b = req.request_body();
    std::string whole;
    std::optional<std::string_view> body =
        takeRequestBody(b.body(), b.end_of_stream(), &whole);
    if (!body) return;
    result_.RequestState = ObservationState::kUnsupported;
    // Keys decoded means valid JSON: the text is read once for both.
    std::optional<std::vector<std::string>> keys;
    if (recordSpan()) keys = objectKeys(*body);
    if (keys || json::Valid(*body)) {
      result_.RequestState = ObservationState::kObserved;
      result_.Outcome = MCPOutcome::kClassified;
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
    finishSSE(ObservationState::kLimitExceeded);
    return;
  }
  response_.append(chunk);
  result_.ResponseState = ObservationState::kIncomplete;
  if (!b.end_of_stream()) return;
  terminalBody_ = true;
  result_.ResponseState = ObservationState::kUnsupported;
  std::string_view text = response_;
  std::string_view start = base::utf8::TrimSpace(text);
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
    result_.ResponseState = ObservationState::kObserved;
    result_.Outcome = MCPOutcome::kClassified;
  } else if (recordSpan()) {
    ObserveParseError(span_, "invalid_json");
  }
  release(response_);
}

}  // namespace tarsel::mcp
