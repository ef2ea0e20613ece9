/*
 * Picks the response's oneof member from the request's case; the bench servers call it between
 * each read and the write that answers it.
 */
#include "noop_response.h"

namespace tarsel::bench {

using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

void SetEmptyResponse(const ProcessingRequest& request,
                      ProcessingResponse& response) {
  // Callers reuse one response for a whole stream, so the previous answer must go first.
  response.Clear();
  switch (request.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      // Calling the mutable accessor is enough to select the member, even though nothing is filled
      // in.
      response.mutable_request_headers();
      break;
    case ProcessingRequest::kResponseHeaders:
      response.mutable_response_headers();
      break;
    case ProcessingRequest::kRequestBody:
      response.mutable_request_body();
      break;
    case ProcessingRequest::kResponseBody:
      response.mutable_response_body();
      break;
    case ProcessingRequest::kRequestTrailers:
      response.mutable_request_trailers();
      break;
    case ProcessingRequest::kResponseTrailers:
      response.mutable_response_trailers();
      break;
    case ProcessingRequest::REQUEST_NOT_SET:
      break;
  }
}

}  // namespace tarsel::bench
