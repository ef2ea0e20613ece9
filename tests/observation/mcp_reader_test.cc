// The MCP reader: JSON-RPC requests and their responses in JSON bodies and
// event streams, and the limits and headers every protocol shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/record.h"
#include "observation/record_messages.h"

namespace tarsel::mcp {
namespace {

using namespace record_testing;

// Each row is one exchange, its messages listed in arrival order, followed by the expected request
// state, response state, outcome, method, status and error flag. The two directions are judged
// apart: when the response can't be read, as in the gzip and null result rows, the request stays
// observed and the outcome stays classified. When the request itself is unsupported, incomplete or
// over the limit, the outcome is unclassified.
TEST(McpObservation, JsonRpcRequestsAndResponses) {
  // Spaces are legal around a JSON value, so this padding changes a body's size but not its parse.
  // The row at the limit puts 10 spaces before kCall of n bytes and takes limit - 10 - n after it,
  // which adds up to the limit exactly. The row over it sends all of `big` and then one more byte;
  // the complete kCall that follows must not bring the request back.
  const std::string big(kMaxObservedBody, ' ');
  // The end flag decides between two kinds of failure. A JSON body that stops early without the
  // flag is incomplete, while "{nope" with the flag is unsupported. An event stream differs: one
  // that ends inside a frame, such as "data: {", is incomplete even though the flag was set. Rows
  // that leave off the last two values expect no status and no protocol error.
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
  const MCPBody listed{"tools/list", "", "7", "2.0", true};
  // An "mcp" stream whose whole body comes in a single message: the one combination in this test
  // where the passed decode replaces the bytes.
  MCPObservation one(observability::Span(), Protocol::kMCP, A2AVersion::kNone,
                     false);
  // The bytes say tools/call and `listed` says tools/list, so the method in the result names the
  // source that was used.
  one.Observe(ReqBody(kCall), &listed);
  EXPECT_EQ(one.result().method, "tools/list");
  // The id of the handler's decode matches the response.
  one.Observe(RespBody(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})"));
  // Observed needs the id 7 in this response to agree with the "7" held in `listed`. The result
  // carries "tools" and no "content", so a missing content list must not count against it.
  EXPECT_EQ(one.result().response_state, ObservationState::kObserved);

  // A fresh observation is needed, since `one` already holds a finished request and response.
  MCPObservation split(observability::Span(), Protocol::kMCP, A2AVersion::kNone,
                       false);
  // The first 10 bytes are {"jsonrpc" and can't be parsed alone, so they have to be kept until the
  // rest arrives.
  split.Observe(ReqBody(kCall.substr(0, 10), false), &listed);
  // This message has the end flag and a decode too, just like the accepted case above. What rules
  // the decode out is the part that came before it, so a check of the end flag alone would wrongly
  // give tools/list.
  split.Observe(ReqBody(kCall.substr(10)), &listed);
  EXPECT_EQ(split.result().method, "tools/call");

  // Only an "mcp" stream takes the handler's decode.
  MCPObservation a2a(observability::Span(), Protocol::kA2A, A2AVersion::k02,
                     false);
  // Same single message and same decode as for `one`; only the protocol differs. The method is
  // still recorded from the bytes, although tools/call is not one of the A2A sends.
  a2a.Observe(ReqBody(kCall), &listed);
  EXPECT_EQ(a2a.result().method, "tools/call");

  // A default-constructed body plays the decode that failed.
  const MCPBody unreadable;
  MCPObservation failed(observability::Span(), Protocol::kMCP,
                        A2AVersion::kNone, false);
  // An empty body with the end flag still counts as a body that arrived, so the request must end
  // as unsupported and not stay unavailable, the state of a request for which no body was seen.
  failed.Observe(ReqBody(""), &unreadable);
  EXPECT_EQ(failed.result().request_state, ObservationState::kUnsupported);
}

TEST(McpObservation, ResultText) {
  // Texts are joined by a line feed: "a" and "b" give "a\nb". The image entry is skipped, and the
  // empty text at the end must not leave a trailing line feed.
  EXPECT_EQ(MCPResultText(
                R"([{"type":"text","text":"a"},{"type":"text","text":"b"},)"
                R"({"type":"image","data":"x"},{"type":"text","text":""}])"),
            "a\nb");
  // An object in place of the content array gives an empty string, not an error.
  EXPECT_EQ(MCPResultText("{}"), "");
}

}  // namespace
}  // namespace tarsel::mcp
