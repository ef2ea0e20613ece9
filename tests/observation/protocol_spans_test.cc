/*
 * Starts spans through the protocol helpers, lets observers or the end functions act on them, and
 * checks the name, parent, status and attributes of what was exported. The fixture owns the
 * capture vector, the provider and the tracer, and its checks read the newest captured span.
 * Finish ends a span itself, while tests of EndProtocol and EndMCP leave the ending to those
 * functions and look at the capture directly. Most tests loop over a table of labelled cases. The
 * last two call the value filters on their own and run the observers on an empty span, where
 * nothing may be exported.
 */
#include "observation/protocol_spans.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/span_capture.h"

namespace tarsel::mcp {
namespace {

using observability::Span;
using observability::Tracer;
using telemetry::AttributeValue;

using tarsel::testing::CaptureInto;

// Attributes a finished span must carry; `absent` keys it must not.
struct Expect {
  // The lists need not be complete: an attribute named in neither of them goes unnoticed by Check.
  std::vector<std::pair<std::string, AttributeValue>> attrs;
  std::vector<std::string> absent;
};

class ProtocolSpansTest : public ::testing::Test {
 protected:
  ProtocolSpansTest()
      : provider_(CaptureInto(&ended_)),
        tracer_(provider_.GetTracer("test"), true, "tarsel-mcp-gateway",
                false) {}

  // Ends `span` and returns what was exported.
  const telemetry::SpanData& Finish(Span& span) {
    // Last reads the capture straight after End, with no flush between, so the capturing provider
    // has to deliver ended spans synchronously.
    span.End();
    return Last();
  }
  // The static empty span gives the reference something to bind to when nothing was exported, so
  // the test records a failure instead of calling back() on an empty vector.
  const telemetry::SpanData& Last() {
    static const telemetry::SpanData kNone;
    if (ended_.empty()) {
      ADD_FAILURE() << "no span was exported";
      return kNone;
    }
    return *ended_.back();
  }

  // Returns a pointer into span.attributes, or null when the key is absent. The first match wins,
  // so a key written twice as two entries would show its older value.
  static const AttributeValue* Find(const telemetry::SpanData& span,
                                    std::string_view key) {
    for (const auto& kv : span.attributes)
      if (kv.key == key) return &kv.value;
    return nullptr;
  }
  // Mismatches are non-fatal and carry the case label, so one run reports all wrong attributes of
  // a span. For a wrong value only the key is printed.
  static void Check(const telemetry::SpanData& span, const Expect& want,
                    const std::string& label) {
    for (const auto& [key, value] : want.attrs) {
      const AttributeValue* got = Find(span, key);
      if (got == nullptr) {
        ADD_FAILURE() << label << ": missing " << key;
      } else {
        EXPECT_TRUE(*got == value) << label << ": wrong value of " << key;
      }
    }
    for (const std::string& key : want.absent)
      EXPECT_EQ(Find(span, key), nullptr) << label << ": unexpected " << key;
  }

  // The order of these members matters: the provider is given the address of ended_, and members
  // are destroyed in reverse, so the vector must come first to outlive the provider and the
  // tracer.
  std::vector<telemetry::SpanDataPtr> ended_;
  telemetry::TracerProvider provider_;
  Tracer tracer_;
};

// The parameter types of these helpers fix the kind of value built. This lets a case expect the
// string "404" under "status" and the integer 404 under "http.response.status_code".
AttributeValue S(std::string v) { return AttributeValue(std::move(v)); }
AttributeValue I(int64_t v) { return AttributeValue(v); }
AttributeValue B(bool v) { return AttributeValue(v); }

constexpr char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentID[] = "00f067aa0ba902b7";

TEST_F(ProtocolSpansTest, StartNamesParentAndAttributes) {
  // The fields are version, trace id, parent span id and flags; the final 01 marks the parent as
  // sampled.
  const std::string valid =
      std::string("00-") + kTraceID + "-" + kParentID + "-01";
  // A malformed parent id and all-zero ids both start a new trace and set
  // invalid_inbound_traceparent, while an empty header counts as no header and sets nothing.
  // Protocol names are case-sensitive: "MCP" becomes unknown, which has no bind group, so that
  // attribute must be absent.
  struct Case {
    std::string label;
    std::string protocol;
    ObservationHeaders headers;
    std::string name;
    bool inbound_parent;
    Expect want;
  } cases[] = {
      {"mcp without traceparent",
       "mcp",
       {},
       "mcp.request",
       false,
       {{{"request_id", S("req-1")},
         {"mesh.payload.kind", S("mcp")},
         {"mesh.bind_group", I(2100)},
         {"mesh.extproc.processor", S("tarsel-mcp-gateway")}},
        {"invalid_inbound_traceparent"}}},
      {"a2a with valid traceparent",
       "a2a",
       {{"traceparent", valid}, {"tracestate", "vendor=v1"}},
       "a2a.request",
       true,
       {{{"mesh.payload.kind", S("a2a")}, {"mesh.bind_group", I(2103)}},
        {"invalid_inbound_traceparent"}}},
      {"rest with malformed traceparent",
       "rest",
       {{"traceparent", "00-" + std::string(kTraceID) + "-xyz-01"}},
       "rest.request",
       false,
       {{{"mesh.bind_group", I(2104)},
         {"invalid_inbound_traceparent", B(true)}},
        {}}},
      {"upper-case protocol with all-zero traceparent",
       "MCP",
       {{"traceparent",
         "00-" + std::string(32, '0') + "-" + std::string(16, '0') + "-01"}},
       "unknown.request",
       false,
       {{{"mesh.payload.kind", S("unknown")},
         {"invalid_inbound_traceparent", B(true)}},
        {"mesh.bind_group"}}},
      {"empty traceparent",
       "mcp",
       {{"traceparent", ""}},
       "mcp.request",
       false,
       {{}, {"invalid_inbound_traceparent"}}},
  };
  for (const Case& c : cases) {
    Span span = StartProtocol(tracer_, ProtocolFromName(c.protocol), c.headers,
                              "req-1");
    // Stops here if the span is not recording, since such a span would not be exported and the
    // checks below would have nothing to read.
    ASSERT_TRUE(span.Recording()) << c.label;
    const telemetry::SpanData& got = Finish(span);
    EXPECT_EQ(got.name, c.name) << c.label;
    EXPECT_EQ(got.kind, telemetry::SpanKind::kServer) << c.label;
    // Without a usable parent the span gets a fresh trace id and a zero parent id, so both flags
    // must equal inbound_parent.
    const bool same_trace = got.context.TraceIdHex() == kTraceID;
    const bool has_parent = got.parent_span_id != telemetry::SpanId{};
    EXPECT_EQ(same_trace, c.inbound_parent) << c.label;
    EXPECT_EQ(has_parent, c.inbound_parent) << c.label;
    if (c.inbound_parent) {
      // This context serves only to turn the parent's span id into hex for the comparison.
      telemetry::SpanContext parent;
      parent.span_id = got.parent_span_id;
      EXPECT_EQ(parent.SpanIdHex(), kParentID) << c.label;
      EXPECT_TRUE(got.parent_remote) << c.label;
      // The expected trace state is fixed here, so a new case with an inbound parent has to send
      // the same tracestate header.
      EXPECT_EQ(got.context.trace_state, "vendor=v1") << c.label;
    }
    Check(got, c.want, c.label);
  }
}

TEST_F(ProtocolSpansTest, StartFollowsUnsampledParentAndSkipsProcessor) {
  // The inbound trace decides sampling; the span still joins its trace.
  Span unsampled = StartMCP(tracer_,
                            {{"traceparent", std::string("00-") + kTraceID +
                                                 "-" + kParentID + "-00"}},
                            "r");
  // Flags 00 give a span that is neither empty nor recording: it still carries the inbound trace
  // id, but ending it exports nothing.
  ASSERT_FALSE(unsampled.empty());
  EXPECT_FALSE(unsampled.Recording());
  EXPECT_EQ(unsampled.TraceID(), kTraceID);
  EndMCP(unsampled, MCPResult{});
  EXPECT_TRUE(ended_.empty());

  // An empty processor name leaves mesh.extproc.processor out altogether, whereas an empty request
  // id is written as "unset".
  Tracer anonymous(provider_.GetTracer("test"), true, "", false);
  Span span = StartMCP(anonymous, {}, "");
  const telemetry::SpanData& got = Finish(span);
  Check(got, {{{"request_id", S("unset")}}, {"mesh.extproc.processor"}},
        "no processor");
}

TEST_F(ProtocolSpansTest, EndAttributesAndStatus) {
  using enum MCPOutcome;
  using enum ObservationState;
  auto result = [](MCPOutcome outcome, int32_t status, ObservationState request,
                   ObservationState response, bool protocol_error) {
    MCPResult r;
    r.outcome = outcome;
    r.status = status;
    r.request_state = request;
    r.response_state = response;
    r.protocol_error = protocol_error;
    return r;
  };
  // The outcome key depends on the protocol: kMCP spans use the first key, and the others, unknown
  // included, use the second. Some cases also check that the other key is absent.
  constexpr char kMCPOutcome[] = "tarsel.ai.mcp.gateway_outcome";
  constexpr char kOutcome[] = "tarsel.ai.observation.gateway_outcome";
  constexpr char kReq[] = "tarsel.ai.observation.request.state";
  constexpr char kResp[] = "tarsel.ai.observation.response.state";
  constexpr char kRespObserved[] = "tarsel.ai.observation.response_observed";
  struct Case {
    std::string label;
    std::string protocol;
    MCPResult result;
    // A span fails from status 400 upwards, so 399 passes. It also fails on a transport error with
    // status 0 and on a protocol error with status 200, but not on kCanceled alone. The text
    // starts with the protocol's name, as in "rest request failed".
    std::string failure;  // empty: status left unset
    // One observed side is enough for payload.parsed to be true. A side past its limit gets its
    // payload "observed" attribute set to false, and the cases that check the other side expect no
    // such attribute for it.
    Expect want;
  } cases[] = {
      {"headers only",
       "mcp",
       MCPResult{},
       "",
       {{{kMCPOutcome, S("unclassified")},
         {"status", S("unset")},
         {kReq, S("unavailable")},
         {kResp, S("unavailable")},
         {kRespObserved, B(false)}},
        {kOutcome, "http.response.status_code", "payload.parsed",
         "payload.request.observed", "payload.response.observed"}}},
      {"404 fails",
       "mcp",
       result(kClassified, 404, kObserved, kObserved, false),
       "mcp request failed",
       {{{"status", S("404")},
         {"http.response.status_code", I(404)},
         {kRespObserved, B(true)},
         {"payload.parsed", B(true)}},
        {}}},
      {"399 does not fail",
       "rest",
       result(kClassified, 399, kUnavailable, kObserved, false),
       "",
       {{{kOutcome, S("classified")},
         {"status", S("399")},
         {"http.response.status_code", I(399)}},
        {kMCPOutcome}}},
      {"400 fails",
       "rest",
       result(kClassified, 400, kObserved, kUnavailable, false),
       "rest request failed",
       {{{"status", S("400")}, {"http.response.status_code", I(400)}}, {}}},
      {"canceled alone does not fail",
       "a2a",
       result(kCanceled, 0, kIncomplete, kUnavailable, false),
       "",
       {{{kOutcome, S("canceled")}, {kReq, S("incomplete")}}, {}}},
      {"transport error fails",
       "a2a",
       result(kTransportError, 0, kUnavailable, kUnavailable, false),
       "a2a request failed",
       {{{kOutcome, S("transport_error")}}, {}}},
      {"denial under an unknown protocol",
       "MCP",
       result(kDenied, 403, kObserved, kUnavailable, false),
       "unknown request failed",
       {{{kOutcome, S("denied")}, {"status", S("403")}}, {kMCPOutcome}}},
      {"response past the limit",
       "mcp",
       result(kClassified, 200, kObserved, kLimitExceeded, false),
       "",
       {{{"payload.parsed", B(true)},
         {"payload.response.observed", B(false)},
         {kResp, S("limit_exceeded")},
         {kRespObserved, B(false)}},
        {"payload.request.observed"}}},
      {"protocol error with request past the limit",
       "rest",
       result(kClassified, 200, kLimitExceeded, kObserved, true),
       "rest request failed",
       {{{"payload.request.observed", B(false)}, {"payload.parsed", B(true)}},
        {"payload.response.observed"}}},
  };
  for (const Case& c : cases) {
    const Protocol protocol = ProtocolFromName(c.protocol);
    Span span = StartProtocol(tracer_, protocol, {}, "r");
    // EndProtocol sets the status and also ends the span, so the result is read with Last; Finish
    // would end it a second time.
    EndProtocol(span, protocol, c.result);
    const telemetry::SpanData& got = Last();
    EXPECT_EQ(got.status, c.failure.empty() ? telemetry::StatusCode::kUnset
                                            : telemetry::StatusCode::kError)
        << c.label;
    EXPECT_EQ(got.status_description, c.failure) << c.label;
    Check(got, c.want, c.label);
  }
}

// Observers must drop or normalise what they are given. For an HTTP target, the first
// comma-separated host is trimmed and the query is cut: " api:8443 , other" gives "api:8443" and
// "/mcp?x=1" gives "/mcp". With " ,a" the first host is empty, and there is no fallback to "a".
TEST_F(ProtocolSpansTest, ObserversFilterAndRename) {
  // These sit on either side of the length limit: 128 bytes are kept whole, while 129 bytes drop
  // the value instead of shortening it.
  const std::string id128(128, 'i'), id129(129, 'i');
  std::vector<std::string> twenty, rejected_first;
  for (int i = 0; i < 20; ++i) twenty.push_back("field_" + std::to_string(i));
  // Sixteen bad keys come before the good ones because the limit of 16 counts keys looked at, not
  // keys accepted. The good ones are never reached and the attribute stays out.
  for (int i = 0; i < 16; ++i) rejected_first.push_back("bad key");
  for (int i = 0; i < 4; ++i) rejected_first.push_back("good");
  std::string joined16;
  for (int i = 0; i < 16; ++i)
    joined16 += (i ? "," : "") + std::string("field_") + std::to_string(i);
  // Guards the premise of the "rest keys" case. Ten keys of 7 characters, six of 8 and 15 commas
  // make 133, so cutting at 128 really shortens the list and ends it in "fie".
  ASSERT_GT(joined16.size(), 128u);

  struct Case {
    std::string label;
    std::function<void(Span&)> observe;
    // Only the MCP and A2A request observers rename the span, to the protocol and method, with
    // "other" for a method they don't know. The remaining cases keep "mcp.request" from StartMCP.
    std::string name;
    // Values cut for length carry a companion ".truncated" attribute: 5000 characters of result
    // text come out as 4096 plus the marker.
    Expect want;
  } cases[] = {
      {"mcp tool call",
       [](Span& s) { ObserveMCPRequest(s, "tools/call", "srv__get.v2_x"); },
       "mcp tools/call",
       {{{"rpc.system", S("jsonrpc")},
         {"rpc.method", S("tools/call")},
         {"mcp.tool", S("srv__get.v2_x")}},
        {}}},
      {"mcp unknown method, tool with a space",
       [](Span& s) { ObserveMCPRequest(s, "resources/read", "get it"); },
       "mcp other",
       {{{"rpc.method", S("other")}}, {"mcp.tool"}}},
      {"mcp non-ASCII tool",
       [](Span& s) { ObserveMCPRequest(s, "ping", "caf\xC3\xA9"); },
       "mcp ping",
       {{}, {"mcp.tool"}}},
      {"mcp 129-byte tool",
       [&](Span& s) { ObserveMCPRequest(s, "ping", id129); },
       "mcp ping",
       {{}, {"mcp.tool"}}},
      {"a2a send",
       [](Span& s) {
         ObserveA2ARequest(s, "message/send", A2AVersion::k02, A2ARole::kUser);
       },
       "a2a message/send",
       {{{"rpc.system", S("jsonrpc")},
         {"rpc.method", S("message/send")},
         {"a2a.protocol.version", S("0.2")},
         {"a2a.message.role", S("user")}},
        {}}},
      {"a2a unknown method and version",
       [](Span& s) {
         // Both version and role must be missing although a role is passed. The case combines an
         // unknown method with kNone, so it does not show which of them suppresses the role.
         ObserveA2ARequest(s, "send it", A2AVersion::kNone, A2ARole::kUser);
       },
       "a2a other",
       {{{"rpc.method", S("other")}},
        {"a2a.protocol.version", "a2a.message.role"}}},
      {"a2a ids",
       [&](Span& s) {
         // Each id is judged alone: the slash in "m/1" drops the message id, while "task-1:a"
         // beside it is kept.
         ObserveA2AResultIDs(s, "m/1", "task-1:a");
         ObserveA2AMessageID(s, id128);
         ObserveA2APeer(s, id129);
       },
       "mcp.request",
       {{{"a2a.result.task.id", S("task-1:a")}, {"a2a.message.id", S(id128)}},
        {"a2a.result.message.id", "a2a.result.peer"}}},
      {"a2a task result in the spelling of its version",
       [](Span& s) {
         ObserveA2AResult(s, A2AKind::kTask, A2AVersion::k10,
                          A2ATaskState::kAuthRequired);
       },
       "mcp.request",
       {{{"a2a.result.kind", S("task")},
         {"a2a.result.task.state", S("TASK_STATE_AUTH_REQUIRED")}},
        {}}},
      {"a2a state the version lacks",
       [](Span& s) {
         // This version has no spelling for kUnknown, so the state is left out, but the kind is
         // still written.
         ObserveA2AResult(s, A2AKind::kMessage, A2AVersion::k10,
                          A2ATaskState::kUnknown);
       },
       "mcp.request",
       {{{"a2a.result.kind", S("message")}}, {"a2a.result.task.state"}}},
      {"http target",
       [](Span& s) { ObserveHTTPTarget(s, " api:8443 , other", "/mcp?x=1"); },
       "mcp.request",
       {{{"server.address", S("api:8443")}, {"url.path", S("/mcp")}}, {}}},
      {"http target without host or path",
       [](Span& s) { ObserveHTTPTarget(s, " ,a", "?x=1"); },
       "mcp.request",
       {{}, {"server.address", "url.path"}}},
      {"protocol and method category",
       [](Span& s) {
         // The second call must overwrite the first: the kind goes from rest to unknown and the
         // message count from 1 to 3. Neither method text reaches the span as given.
         ObserveProtocol(s, Protocol::kREST, "PATCH", 1);
         ObserveProtocol(s, Protocol::kUnknown, "get", 3);
       },
       "mcp.request",
       {{{"mesh.payload.kind", S("unknown")},
         {"mesh.extproc.messages", I(3)},
         {"http.request.method", S("other")}},
        {}}},
      {"protocol without a method",
       [](Span& s) { ObserveProtocol(s, Protocol::kREST, "", 2); },
       "mcp.request",
       {{{"mesh.payload.kind", S("rest")}}, {"http.request.method"}}},
      {"json-rpc details",
       [](Span& s) {
         ObserveRPCRequestID(s, "");
         // Not every parse error text is recorded: this one must leave no attribute, while
         // "invalid_json" in the next case does.
         ObserveParseError(s, "unexpected_eof");
         ObserveMCPResult(s, std::nullopt, -32601);
         // StartMCP has already set group 2100, and neither zero nor a negative number may replace
         // it.
         ObserveBindGroup(s, 0);
         ObserveBindGroup(s, -5);
       },
       "mcp.request",
       {{{"rpc.jsonrpc.error_code", I(-32601)}, {"mesh.bind_group", I(2100)}},
        {"rpc.jsonrpc.request_id", "payload.parse_error", "mcp.is_error"}}},
      {"json-rpc id, parse error, isError",
       [](Span& s) {
         // Request ids are not held to the character rules for tokens, so the spaces and the slash
         // survive.
         ObserveRPCRequestID(s, "7 / x");
         ObserveParseError(s, "invalid_json");
         // An explicit false is recorded, whereas std::nullopt in the case above leaves
         // mcp.is_error out, so the two stay distinguishable.
         ObserveMCPResult(s, false, std::nullopt);
       },
       "mcp.request",
       {{{"rpc.jsonrpc.request_id", S("7 / x")},
         {"payload.parse_error", S("invalid_json")},
         {"mcp.is_error", B(false)}},
        {"rpc.jsonrpc.error_code"}}},
      {"result text is content",
       [](Span& s) { ObserveMCPResultText(s, std::string(5000, 't')); },
       "mcp.request",
       {{{"mcp.result.text", S(std::string(4096, 't'))},
         {"mcp.result.text.truncated", B(true)}},
        {}}},
      {"rest sizes",
       [](Span& s) { ObserveREST(s, 10, std::nullopt, 3); },
       "mcp.request",
       {{{"rest.response.bytes", I(10)}, {"rest.response.count", I(3)}},
        {"rest.response.key_count"}}},
      {"rest keys",
       [&](Span& s) { ObserveRESTKeys(s, twenty, rejected_first); },
       "mcp.request",
       {{{"rest.request.keys", S(joined16.substr(0, 128))},
         {"rest.request.keys.truncated", B(true)}},
        {"rest.response.keys"}}},
  };
  for (const Case& c : cases) {
    // Even the A2A and REST cases start from an MCP span, so attributes set by StartMCP are
    // present in each of them.
    Span span = StartMCP(tracer_, {}, "r");
    c.observe(span);
    const telemetry::SpanData& got = Finish(span);
    EXPECT_EQ(got.name, c.name) << c.label;
    Check(got, c.want, c.label);
  }
}

TEST(ProtocolSpanNormalisers, FiltersAndValues) {
  const std::string b128(128, 'a'), b129(129, 'a');
  // Tokens and ids share the 128-byte limit and reject empty, non-ASCII, space and comma input.
  // They differ on the slash: "tools/call" is a valid token but not a valid id.
  struct Token {
    std::string text;
    bool token, id;
  } tokens[] = {
      {"tools/call", true, false},
      {"a-b_c.d:e", true, true},
      {b128, true, true},
      {b129, false, false},
      {"", false, false},
      {"a b", false, false},
      {"caf\xC3\xA9", false, false},
      {"a,b", false, false},
      {"Z9", true, true},
      {std::string("a\0b", 3), false, false},
  };
  // The entry with an embedded NUL is built with an explicit length of 3; without it the string
  // would stop at "a" and be accepted.
  for (const Token& t : tokens) {
    EXPECT_EQ(SpanToken(t.text), t.token ? t.text : "") << t.text;
    EXPECT_EQ(BoundedID(t.text), t.id) << t.text;
  }

  // Zero means that no status is known; any other number is printed as it is, even a negative one.
  EXPECT_EQ(StatusValue(0), "unset");
  EXPECT_EQ(StatusValue(404), "404");
  EXPECT_EQ(StatusValue(-1), "-1");

  EXPECT_EQ(ProtocolBindGroup(Protocol::kMCP), 2100);
  EXPECT_EQ(ProtocolBindGroup(Protocol::kA2A), 2103);
  EXPECT_EQ(ProtocolBindGroup(Protocol::kREST), 2104);
  // Zero stands for no group, which is why StartProtocol leaves mesh.bind_group off an unknown
  // protocol's span.
  EXPECT_EQ(ProtocolBindGroup(Protocol::kUnknown), 0);

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("k" + std::to_string(i));
  EXPECT_EQ(JoinKeys(twenty),
            "k0,k1,k2,k3,k4,k5,k6,k7,k8,k9,k10,k11,k12,k13,k14,k15");
  // Rejected keys leave no gap, so there are no doubled commas.
  std::vector<std::string> mixed{"a", "no/slash", "", "b"};
  EXPECT_EQ(JoinKeys(mixed), "a,b");
  // The 16 rejected keys use up the limit, so the valid seventeenth is not looked at.
  std::vector<std::string> late(16, "has space");
  late.push_back("ok");
  EXPECT_EQ(JoinKeys(late), "");
}

TEST(ProtocolSpansOff, AbsentAndDisabledTracersAndEmptySpan) {
  std::vector<telemetry::SpanDataPtr> ended;
  telemetry::TracerProvider provider(CaptureInto(&ended));
  const ObservationHeaders headers{{"traceparent", "garbage"}};
  EXPECT_TRUE(StartProtocol(Tracer(), Protocol::kMCP, headers, "r").empty());
  // The provider behind this tracer is real and only the flag is off, so an empty capture at the
  // end shows that the flag alone suppresses export.
  Tracer disabled(provider.GetTracer("t"), false, "svc", false);
  Span span = StartMCP(disabled, headers, "r");
  ASSERT_TRUE(span.empty());

  // Most of these arguments are ones a live span would record, so the calls exercise the handling
  // of an empty span and not just the value filters.
  std::vector<std::string> keys{"a"};
  ObserveProtocol(span, Protocol::kMCP, "POST", 1);
  ObserveHTTPTarget(span, "h", "/p");
  ObserveRPCRequestID(span, "1");
  ObserveParseError(span, "invalid_json");
  ObserveMCPRequest(span, "tools/call", "t");
  ObserveMCPResult(span, true, 1);
  ObserveMCPResultText(span, "x");
  ObserveBindGroup(span, 1);
  ObserveA2ARequest(span, "message/send", A2AVersion::k10, A2ARole::kAgent);
  ObserveA2AMessageID(span, "m");
  ObserveA2AResult(span, A2AKind::kTask, A2AVersion::k10,
                   A2ATaskState::kFailed);
  ObserveA2AResultIDs(span, "m", "t");
  ObserveA2APeer(span, "p");
  ObserveREST(span, 1, 2, 3);
  ObserveRESTKeys(span, keys, keys);
  // Status 500 would mark a live span as failed; here EndMCP must neither set a status nor export
  // anything.
  MCPResult failed;
  failed.status = 500;
  EndMCP(span, failed);
  EXPECT_TRUE(ended.empty());
}

}  // namespace
}  // namespace tarsel::mcp
