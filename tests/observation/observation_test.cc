// The observation record fed with payloads shaped like real traffic; the
// span is empty here, so these cases show what reaches the result and the
// metrics whatever the tracing settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/record.h"

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Fills raw_value and leaves value empty, so rows built with this helper depend on raw_value being
// read; the fallback to value is tested in HeadersTextsAndKeys. Pairs are appended in order, so a
// repeated name stays as a second entry.
ep::ProcessingRequest ReqHeaders(const Pairs& headers) {
  ep::ProcessingRequest req;
  for (const auto& [k, v] : headers) {
    auto* h = req.mutable_request_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}
// The status a row expects comes from the ":status" pair passed here. Rows that send a response
// body without these headers expect status 0, even when the body is observed.
ep::ProcessingRequest RespHeaders(const Pairs& headers) {
  ep::ProcessingRequest req;
  for (const auto& [k, v] : headers) {
    auto* h = req.mutable_response_headers()->mutable_headers()->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}
// With the default flag, one call is a whole body in one message. A split body passes false for
// every part but the last; if the closing part never comes, the request stays incomplete. Both
// mutable calls reach the same sub-message, as protobuf creates it on first use and returns it
// afterwards.
ep::ProcessingRequest ReqBody(std::string body, bool end = true) {
  ep::ProcessingRequest req;
  req.mutable_request_body()->set_body(std::move(body));
  req.mutable_request_body()->set_end_of_stream(end);
  return req;
}
// The response counterpart of ReqBody. A stream may also be closed by an empty last message,
// RespBody("", true), after the answer has already arrived.
ep::ProcessingRequest RespBody(std::string body, bool end = true) {
  ep::ProcessingRequest req;
  req.mutable_response_body()->set_body(std::move(body));
  req.mutable_response_body()->set_end_of_stream(end);
  return req;
}

// For "mcp" rows ":method" does not become the reported method, which is read from the JSON body:
// with these headers alone the method stays empty. The REST rows do report it.
const Pairs kPost{{":method", "POST"}, {":path", "/mcp"}};
const Pairs kJSON{{":status", "200"}, {"content-type", "application/json"}};
// The mixed case and the charset parameter are deliberate test input: rows with these headers are
// read as event streams only if the header name and media type are compared without case and the
// parameter is ignored.
const Pairs kSSE{{":status", "200"},
                 {"Content-Type", "Text/Event-Stream; charset=utf-8"}};
// The id 7 has to stay equal to the one in kResult, because a response is observed only when its
// id matches the request. Tests also cut this text at fixed offsets: the first 20 bytes are
// {"jsonrpc":"2.0","id, which ends inside a key, so a change at the front moves the cut.
const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
    R"("params":{"name":"github__create_issue","arguments":{"title":"x"}}})";
// A content array and "isError":false make this a plain success; the rows for tool errors and
// malformed content write out their own bodies.
const std::string kResult =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text",)"
    R"("text":"created"}],"isError":false}})";

// One table row, filled by position, so a new field belongs at the end or every row has to change.
// The expected states are the literal strings of the result and are compared exactly.
struct Case {
  const char* name;
  std::string protocol, version;
  std::vector<ep::ProcessingRequest> requests;
  std::string request_state, response_state, outcome, method;
  // Stays 0 for rows that send no response headers.
  int32_t status = 0;
  // True for a JSON-RPC error, a tool result with "isError":true, or an A2A task in a failed
  // state.
  bool protocol_error = false;
};

// Plays a row into a fresh observation, so nothing carries over between rows. No handler decode is
// passed here, which means every body in the tables is decoded by the observation itself.
MCPResult Run(const Case& c) {
  mcpObservation obs(observability::Span(), c.protocol, c.version, false);
  // Order matters: headers set the status, content type and encoding by which a later body is
  // read, and body parts are joined in the order they arrive.
  for (const auto& r : c.requests) obs.observe(r);
  // The result is returned by value, so it outlives the local observation.
  return obs.result();
}

// Compares all six expected values of a row. EXPECT is used instead of ASSERT so that one wrong
// value does not hide the others.
void Check(const Case& c) {
  // Adds the row's name to each failure below; the line numbers reported there are the same for
  // every row.
  SCOPED_TRACE(c.name);
  MCPResult r = Run(c);
  EXPECT_EQ(r.RequestState, c.request_state);
  EXPECT_EQ(r.ResponseState, c.response_state);
  EXPECT_EQ(r.Outcome, c.outcome);
  EXPECT_EQ(r.Method, c.method);
  EXPECT_EQ(r.Status, c.status);
  EXPECT_EQ(r.ProtocolError, c.protocol_error);
}

// Every event ends with CR LF CR LF, so its frame is complete and can be read before the stream
// ends. The row for a cut-off stream writes its text by hand because this helper can't leave a
// frame open.
std::string Sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events)
    out += "event: message\r\ndata: " + e + "\r\n\r\n";
  return out;
}

// The rows go from request to response. An unreadable request leaves the outcome unclassified,
// whereas an unreadable response does not undo a classified request. A notification has no id, so
// the response after it is unsupported even though neither side carries one.
TEST(McpObservation, JsonRpcRequestsAndResponses) {
  // Whitespace reaches the size limit without making the JSON invalid. In both rows over the
  // limit, a complete message sent after the extra byte must leave the state at limit_exceeded.
  const std::string big(kMaxObservedBody, ' ');
  // An error response needs a code and must not carry a result as well: code -32601 alone is
  // observed with the error flag, while an empty error, or an error beside "result":null, is
  // unsupported. A body with a content encoding other than identity is not read, even if its bytes
  // are plain JSON as in the gzip row. A status is replaced only by a valid one, so 404 survives
  // 99, 600 and "abc".
  Case cases[] = {
      {"headers only",
       "mcp",
       "",
       {ReqHeaders(kPost)},
       "unavailable",
       "unavailable",
       "unclassified",
       ""},
      {"tools/call answered",
       "mcp",
       "",
       {ReqHeaders(kPost), ReqBody(kCall), RespHeaders(kJSON),
        RespBody(kResult)},
       "observed",
       "observed",
       "classified",
       "tools/call",
       200},
      {"split request, split response",
       "mcp",
       "",
       {ReqHeaders(kPost), ReqBody(kCall.substr(0, 20), false),
        ReqBody(kCall.substr(20)), RespHeaders(kJSON),
        RespBody(kResult.substr(0, 9), false), RespBody(kResult.substr(9))},
       "observed",
       "observed",
       "classified",
       "tools/call",
       200},
      {"request still arriving",
       "mcp",
       "",
       {ReqHeaders(kPost), ReqBody(kCall.substr(0, 20), false)},
       "incomplete",
       "unavailable",
       "unclassified",
       ""},
      {"keys without case",
       "mcp",
       "",
       {ReqBody(R"({"JSONRPC":"2.0","METHOD":"ping","Id":"a"})")},
       "observed",
       "unavailable",
       "classified",
       "ping"},
      {"not json",
       "mcp",
       "",
       {ReqBody("{nope")},
       "unsupported",
       "unavailable",
       "unclassified",
       ""},
      {"batch",
       "mcp",
       "",
       {ReqBody("[" + kCall + "]")},
       "unsupported",
       "unavailable",
       "unclassified",
       ""},
      {"params an array",
       "mcp",
       "",
       {ReqBody(R"({"jsonrpc":"2.0","id":1,"method":"x","params":[1]})")},
       "unsupported",
       "unavailable",
       "unclassified",
       ""},
      {"jsonrpc 1.0",
       "mcp",
       "",
       {ReqBody(R"({"jsonrpc":"1.0","id":1,"method":"x"})")},
       "unsupported",
       "unavailable",
       "unclassified",
       ""},
      {"body of exactly the limit",
       "mcp",
       "",
       {ReqBody(big.substr(0, 10) + kCall + big.substr(kCall.size() + 10))},
       "observed",
       "unavailable",
       "classified",
       "tools/call"},
      {"body one byte over",
       "mcp",
       "",
       {ReqBody(big, false), ReqBody("x", false), ReqBody(kCall)},
       "limit_exceeded",
       "unavailable",
       "unclassified",
       ""},
      {"notification never matches",
       "mcp",
       "",
       {ReqBody(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
        RespHeaders(kJSON), RespBody(R"({"jsonrpc":"2.0","result":{}})")},
       "observed",
       "unsupported",
       "classified",
       "notifications/initialized",
       200},
      {"id 1 is not id \"1\"",
       "mcp",
       "",
       {ReqBody(R"({"jsonrpc":"2.0","id":"1","method":"ping"})"),
        RespBody(R"({"jsonrpc":"2.0","id":1,"result":{}})")},
       "observed",
       "unsupported",
       "classified",
       "ping"},
      {"error response",
       "mcp",
       "",
       {ReqBody(kCall),
        RespBody(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601}})")},
       "observed",
       "observed",
       "classified",
       "tools/call",
       0,
       true},
      {"error and result",
       "mcp",
       "",
       {ReqBody(kCall),
        RespBody(
            R"({"jsonrpc":"2.0","id":7,"error":{"code":1},"result":null})")},
       "observed",
       "unsupported",
       "classified",
       "tools/call"},
      {"error without code",
       "mcp",
       "",
       {ReqBody(kCall), RespBody(R"({"jsonrpc":"2.0","id":7,"error":{}})")},
       "observed",
       "unsupported",
       "classified",
       "tools/call"},
      {"tool error",
       "mcp",
       "",
       {ReqBody(kCall),
        RespBody(
            R"({"jsonrpc":"2.0","id":7,"result":{"isError":true,"content":[]}})")},
       "observed",
       "observed",
       "classified",
       "tools/call",
       0,
       true},
      {"tool content an object",
       "mcp",
       "",
       {ReqBody(kCall),
        RespBody(R"({"jsonrpc":"2.0","id":7,"result":{"content":{}}})")},
       "observed",
       "unsupported",
       "classified",
       "tools/call"},
      {"null result",
       "mcp",
       "",
       {ReqBody(kCall), RespBody(R"({"jsonrpc":"2.0","id":7,"result":null})")},
       "observed",
       "unsupported",
       "classified",
       "tools/call"},
      {"gzip response is not read",
       "mcp",
       "",
       {ReqBody(kCall),
        RespHeaders({{":status", "200"}, {"content-encoding", "gzip"}}),
        RespBody(kResult)},
       "observed",
       "unsupported",
       "classified",
       "tools/call",
       200},
      {"Identity is identity",
       "mcp",
       "",
       {ReqBody(kCall),
        RespHeaders({{":status", "201"}, {"content-encoding", "Identity"}}),
        RespBody(kResult)},
       "observed",
       "observed",
       "classified",
       "tools/call",
       201},
      {"statuses out of range are ignored",
       "mcp",
       "",
       {RespHeaders({{":status", "404"}}), RespHeaders({{":status", "99"}}),
        RespHeaders({{":status", "600"}}), RespHeaders({{":status", "abc"}})},
       "unavailable",
       "unavailable",
       "unclassified",
       "",
       404},
      {"response over the limit",
       "mcp",
       "",
       {ReqBody(kCall), RespBody(big, false), RespBody("x", false),
        RespBody(kResult)},
       "observed",
       "limit_exceeded",
       "classified",
       "tools/call"},
      {"event stream: notifications, then the result",
       "mcp",
       "",
       {ReqBody(kCall), RespHeaders(kSSE),
        RespBody(
            Sse({R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
                 R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"}),
            false),
        RespBody(Sse({kResult}), false), RespBody("", true)},
       "observed",
       "observed",
       "classified",
       "tools/call",
       200},
      {"event stream of notifications only",
       "mcp",
       "",
       {ReqBody(kCall), RespHeaders(kSSE),
        RespBody(
            Sse({R"({"jsonrpc":"2.0","method":"notifications/progress"})"}))},
       "observed",
       "unsupported",
       "classified",
       "tools/call",
       200},
      {"event stream cut off",
       "mcp",
       "",
       {ReqBody(kCall), RespHeaders(kSSE), RespBody("data: {", true)},
       "observed",
       "incomplete",
       "classified",
       "tools/call",
       200},
  };
  for (const Case& c : cases) Check(c);
}

TEST(McpObservation, HandlersDecodeIsUsedForABodyInOneMessage) {
  // In one message the phase handler's decode is used (a deliberately
  // different method shows which path ran); in two the body is decoded here.
  const mcpBody listed{"tools/list", "", "7", "2.0", true};
  // The accepted combination: protocol "mcp" and the complete body in one message.
  mcpObservation one(observability::Span(), "mcp", "", false);
  one.observe(ReqBody(kCall), &listed);
  EXPECT_EQ(one.result().Method, "tools/list");
  // The id of the handler's decode matches the response.
  one.observe(RespBody(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})"));
  // The response is matched against the id "7" from `listed`, and a result without "content" is
  // accepted.
  EXPECT_EQ(one.result().ResponseState, "observed");

  mcpObservation split(observability::Span(), "mcp", "", false);
  // Ten bytes, {"jsonrpc", without the end flag: the observation has to store them and ignore the
  // decode offered alongside.
  split.observe(ReqBody(kCall.substr(0, 10), false), &listed);
  // The last part carries the end flag, but an earlier part exists, so the joined bytes are
  // decoded and the method is tools/call.
  split.observe(ReqBody(kCall.substr(10)), &listed);
  EXPECT_EQ(split.result().Method, "tools/call");

  // Only an "mcp" stream takes the handler's decode.
  mcpObservation a2a(observability::Span(), "a2a", "0.2", false);
  // A whole body and a decode, as in the first block; the "a2a" protocol alone makes the
  // difference.
  a2a.observe(ReqBody(kCall), &listed);
  EXPECT_EQ(a2a.result().Method, "tools/call");

  const mcpBody unreadable;
  mcpObservation failed(observability::Span(), "mcp", "", false);
  // The empty body has arrived and is finished, so the failed decode gives unsupported, not
  // unavailable or incomplete.
  failed.observe(ReqBody(""), &unreadable);
  EXPECT_EQ(failed.result().RequestState, "unsupported");
}

// The version chosen for the observation decides which method names, roles and task states are
// valid; a message in the other version's form is unsupported, not translated. The method is still
// reported for such a request, as "SendMessage" on a 0.2 stream shows.
TEST(A2aObservation, SendsAndResults) {
  // Valid for 0.2 only. The row with a 1.0 role changes a copy of it, replacing the 6 characters
  // of "user" with its quotes, so the other rows keep the original.
  const std::string send02 =
      R"({"jsonrpc":"2.0","id":"r1","method":"message/send","params":)"
      R"({"message":{"messageId":"m1","role":"user","parts":[{"kind":"text","text":"hi"}]}}})";
  // The 1.0 form of the same send, with its own method name and role spelling. An empty parts
  // array is accepted.
  const std::string send10 =
      R"({"jsonrpc":"2.0","id":"r1","method":"SendMessage","params":)"
      R"({"message":{"messageId":"m1","role":"ROLE_USER","parts":[]}}})";
  // Puts `r` into the response as it is, so it must be valid JSON. The id is fixed to "r1", the id
  // of every request in this table; a request with another id would not match.
  auto result = [](const std::string& r) {
    return RespBody(R"({"jsonrpc":"2.0","id":"r1","result":)" + r + "}");
  };
  // A 0.2 result names its type in "kind", while a 1.0 result wraps it in a "task" or "message"
  // key, and having both is unsupported. For tasks/get, which is not a send, a task result is
  // unsupported but a JSON-RPC error is still observed, with the outcome left unclassified. A
  // failed task sets the error flag although the response itself was read normally.
  Case cases[] = {
      {"0.2 send, task completed",
       "a2a",
       "0.2",
       {ReqBody(send02), RespHeaders(kJSON),
        result(R"({"kind":"task","id":"t1","status":{"state":"completed"}})")},
       "observed",
       "observed",
       "classified",
       "message/send",
       200},
      {"0.2 send, message back",
       "a2a",
       "0.2",
       {ReqBody(send02),
        result(
            R"({"kind":"message","messageId":"m2","role":"agent","parts":[]})")},
       "observed",
       "observed",
       "classified",
       "message/send"},
      {"0.2 task failed",
       "a2a",
       "0.2",
       {ReqBody(send02),
        result(R"({"kind":"task","status":{"state":"failed"}})")},
       "observed",
       "observed",
       "classified",
       "message/send",
       0,
       true},
      {"0.2 with a 1.0 state",
       "a2a",
       "0.2",
       {ReqBody(send02),
        result(R"({"kind":"task","status":{"state":"TASK_STATE_WORKING"}})")},
       "observed",
       "unsupported",
       "classified",
       "message/send"},
      {"0.2 with a 1.0 role",
       "a2a",
       "0.2",
       {ReqBody(std::string(send02).replace(send02.find("\"user\""), 6,
                                            "\"ROLE_USER\""))},
       "unsupported",
       "unavailable",
       "unclassified",
       "message/send"},
      {"0.2 with a 1.0 method",
       "a2a",
       "0.2",
       {ReqBody(send10)},
       "unsupported",
       "unavailable",
       "unclassified",
       "SendMessage"},
      {"1.0 task failed",
       "a2a",
       "1.0",
       {ReqBody(send10),
        result(
            R"({"task":{"id":"t1","status":{"state":"TASK_STATE_FAILED"}}})")},
       "observed",
       "observed",
       "classified",
       "SendMessage",
       0,
       true},
      {"1.0 task completed",
       "a2a",
       "1.0",
       {ReqBody(send10),
        result(
            R"({"task":{"id":"t1","status":{"state":"TASK_STATE_COMPLETED"}}})")},
       "observed",
       "observed",
       "classified",
       "SendMessage"},
      {"1.0 both message and task",
       "a2a",
       "1.0",
       {ReqBody(send10),
        result(R"({"message":{"role":"ROLE_AGENT","parts":[]},"task":{}})")},
       "observed",
       "unsupported",
       "classified",
       "SendMessage"},
      {"tasks/get is not a send",
       "a2a",
       "0.2",
       {ReqBody(
            R"({"jsonrpc":"2.0","id":"r1","method":"tasks/get","params":{"id":"t1"}})"),
        result(R"({"kind":"task","status":{"state":"completed"}})")},
       "unsupported",
       "unsupported",
       "unclassified",
       "tasks/get"},
      {"error to tasks/get",
       "a2a",
       "0.2",
       {ReqBody(R"({"jsonrpc":"2.0","id":"r1","method":"tasks/get"})"),
        RespBody(R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32001}})")},
       "unsupported",
       "observed",
       "unclassified",
       "tasks/get",
       0,
       true},
      {"streamed status updates, then the task",
       "a2a",
       "0.2",
       {ReqBody(send02), RespHeaders(kSSE),
        RespBody(Sse(
            {R"({"jsonrpc":"2.0","id":"r1","result":{"kind":"status-update","status":{"state":"working"}}})",
             R"({"jsonrpc":"2.0","id":"r1","result":{"kind":"task","status":{"state":"completed"}}})"}))},
       "observed",
       "observed",
       "classified",
       "message/send",
       200},
  };
  for (const Case& c : cases) Check(c);
}

// REST bodies need only be complete JSON of any kind, and there is no id to match. One observed
// side is enough for a classified outcome: the "literal true" row has no request body at all.
TEST(RestObservation, BodiesAndStatus) {
  // The ":method" value is what the REST rows expect as method, since their bodies name none. On
  // the unknown route the same headers give an empty method, and only the response status is kept.
  const Pairs get{{":method", "POST"}, {":path", "/v1/items"}};
  // An empty body with the end flag is unsupported, while no body message at all is unavailable.
  // The array response is valid only once joined: "[1," and "2,3]" make [1,2,3]. The 2 MiB row
  // sends two parts of 1,048,576 spaces and must report the limit, not unreadable JSON.
  Case cases[] = {
      {"object request, array response",
       "rest",
       "",
       {ReqHeaders(get), ReqBody("{}"), RespHeaders(kJSON),
        RespBody("[1,", false), RespBody("2,3]")},
       "observed",
       "observed",
       "classified",
       "POST",
       200},
      {"cut-off request",
       "rest",
       "",
       {ReqHeaders(get), ReqBody(R"({"a":)")},
       "unsupported",
       "unavailable",
       "unclassified",
       "POST"},
      {"empty request body",
       "rest",
       "",
       {ReqHeaders(get), ReqBody("")},
       "unsupported",
       "unavailable",
       "unclassified",
       "POST"},
      {"literal true",
       "rest",
       "",
       {ReqHeaders(get), RespBody("true")},
       "unavailable",
       "observed",
       "classified",
       "POST"},
      {"2 MiB response",
       "rest",
       "",
       {ReqHeaders(get), RespBody(std::string(1 << 20, ' '), false),
        RespBody(std::string(1 << 20, ' '))},
       "unavailable",
       "limit_exceeded",
       "unclassified",
       "POST"},
      {"brotli response",
       "rest",
       "",
       {ReqHeaders(get),
        RespHeaders({{":status", "502"}, {"content-encoding", "br"}}),
        RespBody("{}")},
       "unavailable",
       "unsupported",
       "unclassified",
       "POST",
       502},
      {"unknown route: status only",
       "unknown",
       "",
       {ReqHeaders(get), ReqBody("{}"), RespHeaders(kJSON), RespBody("{}")},
       "unavailable",
       "unavailable",
       "unclassified",
       "",
       200},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ObservationHelpers, HeadersTextsAndKeys) {
  ep::HttpHeaders h;
  // Sets both value fields, unlike ReqHeaders, so the choice between them can be tested.
  auto add = [&](const char* k, const char* raw, const char* value) {
    auto* e = h.mutable_headers()->add_headers();
    e->set_key(k);
    e->set_raw_value(raw);
    e->set_value(value);
  };
  add("X-A", "1", "");
  add("x-a", "", "2");
  add("Traceparent", "tp", "ignored");
  ObservationHeaders m = observationHeaders(&h);
  // Names are folded to lower case and the later entry wins, so "X-A" with "1" gives way to "x-a".
  // That entry has an empty raw_value, so its value "2" is used.
  EXPECT_EQ(m["x-a"], "2");
  // A raw_value that is not empty wins over value.
  EXPECT_EQ(m["traceparent"], "tp");
  // A null header message is accepted and gives an empty map.
  EXPECT_TRUE(observationHeaders(nullptr).empty());
  // The trace-context subset agrees with the full map on its two keys.
  add("traceparent", "", "tp2");
  add("TraceState", "ts", "");
  ObservationHeaders all = observationHeaders(&h);
  ObservationHeaders trace = traceContextHeaders(&h);
  // The x-a entries are in `h` as well but must not show up here.
  EXPECT_EQ(trace.size(), 2u);
  // The later "traceparent" replaces the earlier "Traceparent", by the same folding and fallback
  // as in the full map.
  EXPECT_EQ(trace["traceparent"], "tp2");
  EXPECT_EQ(trace["traceparent"], all["traceparent"]);
  EXPECT_EQ(trace["tracestate"], all["tracestate"]);
  EXPECT_TRUE(traceContextHeaders(nullptr).empty());

  // Only the two texts that are not empty are joined; the image and the empty text add neither
  // content nor a separator.
  EXPECT_EQ(mcpResultText(
                R"([{"type":"text","text":"a"},{"type":"text","text":"b"},)"
                R"({"type":"image","data":"x"},{"type":"text","text":""}])"),
            "a\nb");
  EXPECT_EQ(mcpResultText("{}"), "");

  // Covers a repeated key, a nested object and an escaped key in one input.
  auto keys = objectKeys(R"({"b":1,"a":{"z":2},"b":3,"\u00e9":0})");
  // ASSERT leaves the test on failure, so the dereference below is reached only with a value
  // present.
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
  // Valid JSON that is not an object gives no value, the same as the malformed text below, so
  // callers can't tell the two apart.
  EXPECT_FALSE(objectKeys("[1]"));
  EXPECT_FALSE(objectKeys("{"));
}

}  // namespace
}  // namespace tarsel::mcp
