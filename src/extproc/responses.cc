/*
 * Builds the protobuf answers: one header change, a denial, or an empty answer matching the
 * request's phase. The forms that return a value wrap those that fill a message, so both give the
 * same result, and the filling forms can write straight into a message the caller owns.
 */
#include "extproc/responses.h"

namespace tarsel::mcp {

using envoy::config::core::v3::HeaderValueOption;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

HeaderValueOption SetHeader(std::string_view key, std::string_view value) {
  HeaderValueOption opt;
  SetHeader(&opt, key, value);
  return opt;
}

void SetHeader(HeaderValueOption* opt, std::string_view key,
               std::string_view value) {
  opt->mutable_header()->set_key(std::string(key));
  // The value goes into raw_value, a bytes field, so it need not be valid UTF-8.
  opt->mutable_header()->set_raw_value(std::string(value));
  opt->set_append_action(HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
}

ProcessingResponse MCPDenyResponse(std::string_view message) {
  ProcessingResponse resp;
  auto* imm = resp.mutable_immediate_response();
  imm->mutable_status()->set_code(envoy::type::v3::Forbidden);
  imm->set_body(std::string(message));
  return resp;
}

ProcessingResponse ContinueObservedPhase(const ProcessingRequest& req) {
  ProcessingResponse resp;
  ContinueObservedPhase(req, &resp);
  return resp;
}

// Each answer kind is a member of a oneof, so calling its mutable accessor is enough to select it,
// even though nothing is filled in. A request with no phase set leaves `out` untouched.
void ContinueObservedPhase(const ProcessingRequest& req,
                           ProcessingResponse* out) {
  ProcessingResponse& resp = *out;
  switch (req.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      resp.mutable_request_headers();
      break;
    case ProcessingRequest::kResponseHeaders:
      resp.mutable_response_headers();
      break;
    case ProcessingRequest::kRequestBody:
      resp.mutable_request_body();
      break;
    case ProcessingRequest::kResponseBody:
      resp.mutable_response_body();
      break;
    case ProcessingRequest::kRequestTrailers:
      resp.mutable_request_trailers();
      break;
    case ProcessingRequest::kResponseTrailers:
      resp.mutable_response_trailers();
      break;
    case ProcessingRequest::REQUEST_NOT_SET:
      break;
  }
}

}  // namespace tarsel::mcp
