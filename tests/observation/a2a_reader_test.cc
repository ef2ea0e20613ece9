// The A2A reader: message sends and the tasks and messages of their
// results, by version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/record.h"
#include "observation/record_messages.h"

namespace tarsel::mcp {
namespace {

using namespace record_testing;

// Each row holds a name, the protocol and version, the messages in the order they are observed,
// then the expected request state, response state, classification and method. An HTTP status and
// an error flag may follow; rows that omit them take the defaults of Case. In these rows the
// classification follows the request: it is "classified" exactly where the request is "observed",
// whatever becomes of the response. A row with no response message expects "unavailable" for it.
TEST(A2aObservation, SendsAndResults) {
  // The role row below swaps "user" for the 1.0 spelling by replacing six characters, the word and
  // its two quotes, so the quoted role must occur here first.
  const std::string send02 =
      R"({"jsonrpc":"2.0","id":"r1","method":"message/send","params":)"
      R"({"message":{"messageId":"m1","role":"user","parts":[{"kind":"text","text":"hi"}]}}})";
  // The same send in 1.0 form, with another method name and role spelling. Its empty parts list
  // still counts as an observed request.
  const std::string send10 =
      R"({"jsonrpc":"2.0","id":"r1","method":"SendMessage","params":)"
      R"({"message":{"messageId":"m1","role":"ROLE_USER","parts":[]}}})";
  // The id matches the one in both sends, so the result answers the request of its row.
  auto result = [](const std::string& r) {
    return RespBody(R"({"jsonrpc":"2.0","id":"r1","result":)" + r + "}");
  };
  // The two versions mark a result differently: 0.2 names its type in "kind", while 1.0 nests it
  // under "task" or "message". That is why a 1.0 result with both members is ambiguous and
  // expected as "unsupported". For a method that is not a send, even a well-formed task result is
  // "unsupported", but a JSON-RPC error is still observed and sets the error flag. In the streamed
  // row the status update comes first and the completed task ends the exchange.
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

}  // namespace
}  // namespace tarsel::mcp
