// Every A2A task state of both protocol versions, from the result body to
// the span's status: the failed and rejected states are protocol errors
// (flag set, span failed), the others are not, and a state of the other
// version is not classified at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/protocol_spans.h"
#include "observation/record.h"
#include "support/span_capture.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

using tarsel::testing::CaptureInto;

// The whole body goes in one message marked as the end of the stream, so the observation has no
// later piece to wait for.
ep::ProcessingRequest ReqBody(std::string body) {
  ep::ProcessingRequest req;
  req.mutable_request_body()->set_body(std::move(body));
  req.mutable_request_body()->set_end_of_stream(true);
  return req;
}
ep::ProcessingRequest RespBody(std::string body) {
  ep::ProcessingRequest req;
  req.mutable_response_body()->set_body(std::move(body));
  req.mutable_response_body()->set_end_of_stream(true);
  return req;
}

// The result points into the span's own attributes, so it is valid only while that span is alive.
// Null means the key is absent.
const telemetry::AttributeValue* Find(const telemetry::SpanData& span,
                                      std::string_view key) {
  for (const auto& kv : span.attributes)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

// Each row runs a full exchange on a fresh observation: one send, one result carrying the state,
// then the end of the span. The state is checked twice, first in the observation's result and then
// on the exported span.
TEST(A2aTaskStates, ErrorFlagAndSpanStatusForEveryState) {
  const std::string send02 =
      R"({"jsonrpc":"2.0","id":"r1","method":"message/send","params":)"
      R"({"message":{"messageId":"m1","role":"user","parts":[]}}})";
  const std::string send10 =
      R"({"jsonrpc":"2.0","id":"r1","method":"SendMessage","params":)"
      R"({"message":{"messageId":"m1","role":"ROLE_USER","parts":[]}}})";
  // The flag "classified" means the state belongs to the row's version. A state that does not is
  // never an error, even when its name says failed.
  struct Case {
    std::string version, state;
    bool classified, error;
  };
  // "Rejected" under 0.2 shows that the match is case-sensitive: only the lower-case form is
  // known.
  const Case cases[] = {
      {"0.2", "submitted", true, false},
      {"0.2", "working", true, false},
      {"0.2", "input-required", true, false},
      {"0.2", "completed", true, false},
      {"0.2", "canceled", true, false},
      {"0.2", "failed", true, true},
      {"0.2", "rejected", true, true},
      {"0.2", "auth-required", true, false},
      {"0.2", "unknown", true, false},
      {"0.2", "TASK_STATE_REJECTED", false, false},
      {"0.2", "Rejected", false, false},
      {"1.0", "TASK_STATE_SUBMITTED", true, false},
      {"1.0", "TASK_STATE_WORKING", true, false},
      {"1.0", "TASK_STATE_INPUT_REQUIRED", true, false},
      {"1.0", "TASK_STATE_COMPLETED", true, false},
      {"1.0", "TASK_STATE_CANCELED", true, false},
      {"1.0", "TASK_STATE_FAILED", true, true},
      {"1.0", "TASK_STATE_REJECTED", true, true},
      {"1.0", "TASK_STATE_AUTH_REQUIRED", true, false},
      {"1.0", "rejected", false, false},
      {"1.0", "failed", false, false},
  };
  // Declared before the provider, whose capture writes into it, so it is destroyed after the
  // provider.
  std::vector<telemetry::SpanDataPtr> ended;
  telemetry::TracerProvider provider(CaptureInto(&ended));
  observability::Tracer tracer(provider.GetTracer("test"), true,
                               "tarsel-mcp-gateway", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.state);
    // The version picks both the request and the shape of the result, so in a row with a foreign
    // state the state is the only part that does not fit. For example, 0.2 with
    // TASK_STATE_REJECTED still arrives as a 0.2 task.
    const bool v02 = c.version == "0.2";
    const std::string task =
        v02 ? R"({"kind":"task","id":"t1","status":{"state":")" + c.state +
                  R"("}})"
            : R"({"task":{"id":"t1","status":{"state":")" + c.state + R"("}}})";
    MCPObservation obs(StartProtocol(tracer, Protocol::kA2A, {}, "r"),
                       Protocol::kA2A, A2AVersionFromName(c.version), false);
    obs.Observe(ReqBody(v02 ? send02 : send10));
    obs.Observe(
        RespBody(R"({"jsonrpc":"2.0","id":"r1","result":)" + task + "}"));
    const MCPResult result = obs.result();
    // The request is valid in each row, so an unknown state in the response must not change how
    // the request was read.
    EXPECT_EQ(result.request_state, ObservationState::kObserved);
    EXPECT_EQ(result.response_state, c.classified
                                         ? ObservationState::kObserved
                                         : ObservationState::kUnsupported);
    EXPECT_EQ(result.protocol_error, c.error);

    // Ending the span is what delivers it to the vector, so the checks on the span have to come
    // after this call.
    EndProtocol(obs.span(), Protocol::kA2A, result);
    // Stops the test before back() is called on an empty vector, which would be undefined.
    ASSERT_FALSE(ended.empty());
    const telemetry::SpanData& span = *ended.back();
    EXPECT_EQ(span.status, c.error ? telemetry::StatusCode::kError
                                   : telemetry::StatusCode::kUnset);
    EXPECT_EQ(span.status_description, c.error ? "a2a request failed" : "");
    const telemetry::AttributeValue* state =
        Find(span, "a2a.result.task.state");
    // An unclassified state must leave no attribute at all, rather than one holding the raw text.
    if (c.classified) {
      ASSERT_NE(state, nullptr);
      EXPECT_TRUE(*state == telemetry::AttributeValue(c.state));
    } else {
      EXPECT_EQ(state, nullptr);
    }
    // Emptied last, because the span and state used above refer into it. Without this, a pass
    // whose span never ended would find the previous one and check that instead.
    ended.clear();
  }
}

}  // namespace
}  // namespace tarsel::mcp
