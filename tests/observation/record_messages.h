// Processing requests shaped like real traffic, and a table runner, for the
// tests of the observation record and its readers. The span is empty here,
// so the cases show what reaches the result and the metrics whatever the
// tracing settings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "observation/record.h"

namespace tarsel::mcp::record_testing {

namespace ep = envoy::service::ext_proc::v3;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds one entry per pair, keeping order, key case and duplicates, and fills raw_value rather than
// value. With an empty list the request_headers field is never touched, so the message carries no
// phase at all.
inline ep::ProcessingRequest ReqHeaders(const Pairs& headers) {
  ep::ProcessingRequest req;
  for (const auto& [k, v] : headers) {
    auto* h = req.mutable_request_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}
// The response counterpart, with the same rule for an empty list.
inline ep::ProcessingRequest RespHeaders(const Pairs& headers) {
  ep::ProcessingRequest req;
  for (const auto& [k, v] : headers) {
    auto* h = req.mutable_response_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}
// By default the body is complete in one message; for a chunked body pass end = false on all but
// the last piece. An empty string still makes a body message, which differs from sending none.
inline ep::ProcessingRequest ReqBody(std::string body, bool end = true) {
  ep::ProcessingRequest req;
  req.mutable_request_body()->set_body(std::move(body));
  req.mutable_request_body()->set_end_of_stream(end);
  return req;
}
inline ep::ProcessingRequest RespBody(std::string body, bool end = true) {
  ep::ProcessingRequest req;
  req.mutable_response_body()->set_body(std::move(body));
  req.mutable_response_body()->set_end_of_stream(end);
  return req;
}

inline const Pairs kPost{{":method", "POST"}, {":path", "/mcp"}};
inline const Pairs kJSON{{":status", "200"},
                         {"content-type", "application/json"}};
// Mixed case in key and value plus a charset parameter, so a reader that compares the content type
// literally would miss it.
inline const Pairs kSSE{{":status", "200"},
                        {"Content-Type", "Text/Event-Stream; charset=utf-8"}};
inline const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
    R"("params":{"name":"github__create_issue","arguments":{"title":"x"}}})";
// Carries id 7 like kCall, so the two form a matching request and response.
inline const std::string kResult =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text",)"
    R"("text":"created"}],"isError":false}})";

// The requests are replayed in the order given. Cases are filled by position, so a new field
// belongs at the end; status and protocol_error have defaults and may be left out.
struct Case {
  const char* name;
  std::string protocol, version;
  std::vector<ep::ProcessingRequest> requests;
  std::string request_state, response_state, outcome, method;
  int32_t status = 0;
  bool protocol_error = false;
};

// Each case gets its own observation, so no state carries over between cases. The result is taken
// right after the last message, with no closing call.
inline MCPResult Run(const Case& c) {
  MCPObservation obs(observability::Span(), ProtocolFromName(c.protocol),
                     A2AVersionFromName(c.version), false);
  for (const auto& r : c.requests) obs.Observe(r);
  return obs.result();
}

// The expectations are non-fatal and traced with the case name, so one run reports every mismatch
// of a case and the table continues.
inline void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  MCPResult r = Run(c);
  EXPECT_EQ(ObservationStateName(r.request_state), c.request_state);
  EXPECT_EQ(ObservationStateName(r.response_state), c.response_state);
  EXPECT_EQ(MCPOutcomeName(r.outcome), c.outcome);
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.protocol_error, c.protocol_error);
}

// Each event must be a single line, because "data: " is written only once per event. The blank
// line ends the event: "{}" becomes "event: message", "data: {}" and an empty line, all with CRLF.
inline std::string Sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events)
    out += "event: message\r\ndata: " + e + "\r\n\r\n";
  return out;
}

}  // namespace tarsel::mcp::record_testing
