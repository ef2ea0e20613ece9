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
  // The count lives in the slot, so this const field keeps nothing between decodes. The callback
  // runs once for each element and hands out the same scratch string every time: [7,8,9] leaves
  // count at 3 without a list of three texts.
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

std::optional<std::vector<std::string>> ObjectKeys(std::string_view text) {
  std::vector<std::string> keys;
  if (json::DecodeObjectKeys(text, keys)) return std::nullopt;
  return keys;
}

void MCPObservation::ObserveREST(const ep::ProcessingRequest& req) {
  // Taken before the protocol check, because a route of an unknown protocol still reports its
  // status and content encoding.
  if (req.has_response_headers()) {
    TakeResponseHeaders(req.response_headers());
  }
  if (protocol_ == Protocol::kUnknown) return;
  result_.method = method_;
  if (req.has_request_body()) {
    const ep::HttpBody& b = req.request_body();
    // Declared ahead of the call because the returned view may point into it; it has to live as
    // long as `body` is read.
    std::string whole;
    std::optional<std::string_view> body =
        TakeRequestBody(b.body(), b.end_of_stream(), &whole);
    if (!body) return;
    result_.request_state = ObservationState::kUnsupported;
    // Keys decoded means valid JSON: the text is read once for both.
    std::optional<std::vector<std::string>> keys;
    if (RecordSpan()) keys = ObjectKeys(*body);
    // A valid body that is not an object, such as [1], yields no keys, so Valid decides; it also
    // decides when no span is recorded.
    if (keys || json::Valid(*body)) {
      result_.request_state = ObservationState::kObserved;
      result_.outcome = MCPOutcome::kClassified;
      if (keys) ObserveRESTKeys(span_, *keys, {});
    } else if (RecordSpan()) {
      ObserveParseError(span_, "invalid_json");
    }
    return;
  }
  if (!req.has_response_body()) return;
  const ep::HttpBody& b = req.response_body();
  std::string_view chunk = b.body();
  // Counted ahead of the terminal check, so the byte total keeps growing after examination of the
  // body has ended.
  response_bytes_ += static_cast<int64_t>(chunk.size());
  if (RecordSpan())
    mcp::ObserveREST(span_, response_bytes_, std::nullopt, std::nullopt);
  if (terminal_body_) return;
  if (response_.size() + chunk.size() > kMaxObservedBody) {
    FinishSSE(ObservationState::kLimitExceeded);
    return;
  }
  response_.append(chunk);
  // This stays the final state if the stream breaks off before its last chunk.
  result_.response_state = ObservationState::kIncomplete;
  if (!b.end_of_stream()) return;
  terminal_body_ = true;
  result_.response_state = ObservationState::kUnsupported;
  std::string_view text = response_;
  // Trimmed only to pick the branch by the first character; the untrimmed text is what gets
  // decoded.
  std::string_view start = base::utf8::TrimSpace(text);
  bool ok = false;
  const bool spanned = RecordSpan() && !start.empty();
  if (spanned && start.front() == '{') {
    std::optional<std::vector<std::string>> keys = ObjectKeys(text);
    ok = keys.has_value();
    if (ok) {
      mcp::ObserveREST(span_, response_bytes_,
                       static_cast<int64_t>(keys->size()), std::nullopt);
      ObserveRESTKeys(span_, {}, *keys);
    }
  } else if (spanned && start.front() == '[') {
    CountingArray field;
    CountingArray::Count count;
    ok = !json::DecodeValue(text, field, &count);
    if (ok) mcp::ObserveREST(span_, response_bytes_, std::nullopt, count.count);
  } else {
    // Scalars such as 42, blank bodies and streams without a recorded span get a validity check
    // alone, with no key or item count.
    ok = json::Valid(text);
  }
  if (ok) {
    result_.response_state = ObservationState::kObserved;
    result_.outcome = MCPOutcome::kClassified;
  } else if (RecordSpan()) {
    ObserveParseError(span_, "invalid_json");
  }
  // Must come last: `text` and `start` are views into this buffer.
  Release(response_);
}

}  // namespace tarsel::mcp
