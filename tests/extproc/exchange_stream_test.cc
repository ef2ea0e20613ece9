// The stream's own logic without a transport: sequences of events, the
// actions they ask of the transport, what the observer hears and the log.
#include "extproc/exchange_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarsel::mcp {
namespace {

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using Kind = StreamAction::Kind;
using std::chrono::milliseconds;

// Writes each call into one line of text: "M:<protocol>" for a message,
// "C" a cancellation, "E" a receive failure, "S" a send failure, "F" the
// finish.
class RecordingObserver final : public StreamObserver {
 public:
  // Both arguments are borrowed: the string belongs to the factory, and the route is read at each
  // message, not copied here.
  RecordingObserver(std::string* out, const RouteProtocol& route)
      : out_(out), route_(route) {}
  void OnMessage(const ProcessingRequest&, const ProcessingResponse&,
                 const MCPBody*) override {
    Add("M:" + std::string(ProtocolName(route_.protocol)));
  }
  void OnReceiveFailure(bool canceled) override { Add(canceled ? "C" : "E"); }
  void OnSendFailure() override { Add("S"); }
  void OnFinish() override { Add("F"); }

 private:
  void Add(const std::string& s) {
    if (!out_->empty()) *out_ += ' ';
    *out_ += s;
  }
  std::string* out_;
  const RouteProtocol& route_;
};

// Its observers append to the one string `calls`, so the factory has to outlive them. Comparing
// that string checks the order of the calls as well as their number.
class RecordingFactory final : public StreamObserverFactory {
 public:
  StreamObserverPtr NewObserver(const RouteProtocol& route,
                                std::chrono::steady_clock::time_point,
                                log::Logger&) override {
    return std::make_unique<RecordingObserver>(&calls, route);
  }
  std::string calls;
};

// The inputs a row can feed to the stream. Those that carry a message are built by Request and go
// through OnMessage; the others map to a stream method of their own in the test's switch.
enum class Ev {
  kRequestHeaders,
  kRequestBody,
  kRefusedBody,         // a tools/call the handler refuses (403)
  kResponseHeadersEnd,  // response headers that end the response
  kResponseBody,        // a response body chunk that does not end it
  kEndOfStream,
  kReadFailed,
  kDone,
  kGraceOver,
  kSendFailed,         // the read posted with the write went on
  kSendAndReadFailed,  // both failed
  kTooLarge,
  kUndecodable,
};

// Events without a message fall to the default and yield an empty request, which the test builds
// but does not pass on.
ProcessingRequest Request(Ev e) {
  ProcessingRequest req;
  switch (e) {
    case Ev::kRequestHeaders: {
      auto* h = req.mutable_request_headers()->mutable_headers()->add_headers();
      h->set_key(":path");
      h->set_raw_value("/mcp");
      break;
    }
    case Ev::kRequestBody:
      req.mutable_request_body()->set_body(
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})");
      break;
    case Ev::kRefusedBody:
      // The prefix names an invalid destination.
      req.mutable_request_body()->set_body(
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a/b__t"}})");
      break;
    case Ev::kResponseHeadersEnd:
      // This flag is what separates a finished exchange from an open one in the rows: a later read
      // failure then ends as a plain finish, without the "C" of a cancel.
      req.mutable_response_headers()->set_end_of_stream(true);
      break;
    case Ev::kResponseBody:
      req.mutable_response_body()->set_body("{}");
      break;
    default:
      break;
  }
  return req;
}

// Rows are filled by position, and the members from `code` on have defaults, so a row may stop
// after `observer`. A new member belongs at the end, with a default, or the existing rows would
// shift.
struct Case {
  const char* name;
  std::vector<Ev> events;
  // The action each event asks for: N none, W write, G wait for the reset,
  // <code> finish with that code.
  std::string actions;
  std::string observer;
  StreamCode code = StreamCode::kOk;
  std::string message = "";
  std::string log = "";  // a text the log must hold; empty: no error logged
  milliseconds grace{0};
  // Starts the stream with a deadline that has already passed, so that deadline rows need no
  // waiting.
  bool past_deadline = false;
};

// Only a finish shows its code, as a number: kDeadlineExceeded reads "4" and kInternal "13". The
// finish message is not part of the text and is compared separately.
std::string ActionText(const StreamAction& a) {
  switch (a.kind) {
    case Kind::kNone:
      return "N";
    case Kind::kSend:
      return "W";
    case Kind::kWaitForReset:
      return "G";
    case Kind::kFinish:
      return std::to_string(static_cast<int>(a.code));
  }
  return "?";
}

// Each row gets its own log file, handler, factory and stream, so no state passes between rows.
// The events are called one after another on this thread; even the end of the grace is an event in
// the list, so the 50 ms are not waited for.
TEST(ExchangeStream, EventSequences) {
  using E = Ev;
  // Actions line up with events one to one. In "W G 0 N" the headers are answered, the early
  // half-close waits because a grace is set, the reset finishes with 0, and the late kGraceOver
  // gets N. With no grace the same half-close gives 0 at once. Several rows differ in one
  // condition only: a read failure mid-exchange is a cancel with 0, but 4 and "E" once the
  // deadline has passed. A write and read that fail together count as a cancel mid-exchange, yet
  // as a failed send, 13, after a refusal or past the deadline.
  const Case cases[] = {
      {"whole exchange, then the end",
       {E::kRequestHeaders, E::kRequestBody, E::kResponseHeadersEnd,
        E::kEndOfStream},
       "W W W 0",
       "M:mcp M:mcp M:mcp F"},
      {"early half-close without a grace ends at once",
       {E::kRequestHeaders, E::kEndOfStream},
       "W 0",
       "M:mcp F"},
      {"early half-close, then the reset: a cancel",
       {E::kRequestHeaders, E::kEndOfStream, E::kDone, E::kGraceOver},
       "W G 0 N",
       "M:mcp C F",
       StreamCode::kOk,
       "",
       "",
       milliseconds(50)},
      {"early half-close, no reset within the grace: a normal end",
       {E::kRequestHeaders, E::kEndOfStream, E::kGraceOver, E::kDone},
       "W G 0 N",
       "M:mcp F",
       StreamCode::kOk,
       "",
       "",
       milliseconds(50)},
      {"the notice before the half-close is read: a cancel",
       {E::kRequestHeaders, E::kDone, E::kEndOfStream},
       "W N 0",
       "M:mcp C F",
       StreamCode::kOk,
       "",
       "",
       milliseconds(50)},
      {"an answer that seemed to end the exchange, then more",
       {E::kResponseHeadersEnd, E::kResponseBody, E::kEndOfStream},
       "W W G",
       "M:mcp M:mcp",
       StreamCode::kOk,
       "",
       "",
       milliseconds(50)},
      {"read failed mid-exchange: a cancel",
       {E::kRequestHeaders, E::kReadFailed, E::kDone},
       "W 0 N",
       "M:mcp C F"},
      {"read failed once the exchange is over: the proxy's close",
       {E::kRequestHeaders, E::kResponseHeadersEnd, E::kReadFailed},
       "W W 0",
       "M:mcp M:mcp F"},
      {"read failed at the deadline",
       {E::kRequestHeaders, E::kReadFailed},
       "W 4",
       "M:mcp E F",
       StreamCode::kDeadlineExceeded,
       "Deadline Exceeded",
       "DeadlineExceeded: Deadline Exceeded",
       milliseconds(0),
       true},
      {"waiting for the reset when the deadline comes",
       {E::kRequestHeaders, E::kEndOfStream, E::kDone},
       "W G 4",
       "M:mcp E F",
       StreamCode::kDeadlineExceeded,
       "Deadline Exceeded",
       "DeadlineExceeded: Deadline Exceeded",
       milliseconds(50),
       true},
      {"a message refused by the transport",
       {E::kTooLarge, E::kReadFailed},
       "8 N",
       "E F",
       StreamCode::kResourceExhausted,
       "Received message larger than max (5 vs. 4)",
       "ResourceExhausted: Received message larger than max (5 vs. 4)"},
      {"an undecodable message",
       {E::kRequestHeaders, E::kUndecodable},
       "W 13",
       "M:mcp E F",
       StreamCode::kInternal,
       "cannot parse the received message",
       "Internal: cannot parse the received message"},
      {"a failed write with the read going on",
       {E::kRequestHeaders, E::kSendFailed},
       "W 13",
       "M:mcp S F",
       StreamCode::kInternal,
       "send: stream closed before the response was sent",
       "stream send failed"},
      {"a failed write after a reset mid-exchange: a cancel",
       {E::kRequestHeaders, E::kSendAndReadFailed},
       "W 0",
       "M:mcp C F"},
      {"a failed write after a reset once the exchange is over",
       {E::kRequestHeaders, E::kResponseHeadersEnd, E::kSendAndReadFailed},
       "W W 0",
       "M:mcp M:mcp F"},
      {"a refusal that cannot be sent stays a failed send",
       {E::kRequestHeaders, E::kRefusedBody, E::kSendAndReadFailed},
       "W W 13",
       "M:mcp M:mcp S F",
       StreamCode::kInternal,
       "send: stream closed before the response was sent",
       "stream send failed"},
      {"a failed write at the deadline stays a failed send",
       {E::kRequestHeaders, E::kResponseHeadersEnd, E::kSendAndReadFailed},
       "W W 13",
       "M:mcp M:mcp S F",
       StreamCode::kInternal,
       "send: stream closed before the response was sent",
       "stream send failed",
       milliseconds(0),
       true},
      {"events after the finish ask for nothing",
       {E::kRequestHeaders, E::kResponseHeadersEnd, E::kEndOfStream,
        E::kRequestBody, E::kReadFailed, E::kDone, E::kUndecodable},
       "W W 0 N N N N",
       "M:mcp M:mcp F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* log_file = std::tmpfile();
    ASSERT_NE(log_file, nullptr);
    PhaseHandler handler(Config{},
                         log::NewJSONLogger(log_file, log::Level::kInfo));
    RecordingFactory observers;
    // Declared after the handler and the factory, so it is destroyed before them; its observer
    // writes into `observers.calls`.
    ExchangeStream stream(handler, &observers, c.grace);
    const auto now = std::chrono::steady_clock::now();
    // One `now` serves as the start time and as the base of the deadline, which lies 1 ms behind
    // it or an hour ahead, far enough not to expire during the test.
    stream.Start(std::nullopt,
                 c.past_deadline ? std::optional(now - milliseconds(1))
                                 : std::optional(now + std::chrono::hours(1)),
                 now);
    std::string actions;
    // Holds the finishing action, if there was one. Later "N" answers must not replace it, since
    // its code and message are checked after the loop.
    StreamAction last;
    for (Ev e : c.events) {
      StreamAction a;
      ProcessingRequest req = Request(e);
      ProcessingResponse resp;
      switch (e) {
        case Ev::kEndOfStream:
          a = stream.OnEndOfStream();
          break;
        case Ev::kReadFailed:
          a = stream.OnReadFailed();
          break;
        case Ev::kDone:
          a = stream.OnDone();
          break;
        case Ev::kGraceOver:
          a = stream.OnGraceOver();
          break;
        case Ev::kSendFailed:
          // The argument tells whether the read failed along with the write: false here, true for
          // kSendAndReadFailed.
          a = stream.OnSendFailed(false);
          break;
        case Ev::kSendAndReadFailed:
          a = stream.OnSendFailed(true);
          break;
        case Ev::kTooLarge:
          // The row expects this same code and text back in the finishing action and, joined, in
          // the log.
          a = stream.OnRefused(StreamCode::kResourceExhausted,
                               "Received message larger than max (5 vs. 4)");
          break;
        case Ev::kUndecodable:
          a = stream.OnUndecodable();
          break;
        default:
          a = stream.OnMessage(req, resp);
          // A refusal is still an ordinary write, "W" in the row; only the response's content
          // tells it from an accepted body.
          if (e == Ev::kRefusedBody) {
            EXPECT_TRUE(resp.has_immediate_response());
          }
          break;
      }
      if (!actions.empty()) actions += ' ';
      actions += ActionText(a);
      if (a.kind == Kind::kFinish) last = a;
    }
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(observers.calls, c.observer);
    // A row may end while the stream still waits, as "W W G" does; then there is no code or
    // message to compare.
    if (last.kind == Kind::kFinish) {
      EXPECT_EQ(last.code, c.code);
      EXPECT_EQ(last.message, c.message);
    }
    // The stream's own view must agree with the actions it returned: finished exactly when one of
    // them was a finish.
    EXPECT_EQ(stream.finished(), last.kind == Kind::kFinish);

    // The log is read back through the handle it was written with, so it must be flushed and
    // repositioned before the first read.
    std::fflush(log_file);
    std::rewind(log_file);
    std::string logged;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, log_file)) > 0;)
      logged.append(buf, n);
    std::fclose(log_file);
    // Without an expected text only ERROR entries are ruled out; entries of other levels may
    // appear. Otherwise the text may stand anywhere in the log.
    if (c.log.empty()) {
      EXPECT_EQ(logged.find("\"level\":\"ERROR\""), std::string::npos)
          << logged;
    } else {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    }
  }
}

// A fault ends the stream with its finisher run once, whatever comes after.
TEST(ExchangeStream, FaultRunsTheFinisherOnce) {
  PhaseHandler handler(Config{}, log::Logger());
  RecordingFactory observers;
  ExchangeStream stream(handler, &observers, milliseconds(0));
  stream.Start(std::nullopt, std::nullopt, std::chrono::steady_clock::now());
  ProcessingResponse resp;
  // One answered message first, so the fault hits a stream in the middle of an exchange.
  EXPECT_EQ(stream.OnMessage(Request(Ev::kRequestHeaders), resp).kind,
            Kind::kSend);
  // The second call must change nothing. The fault reaches the observer as a finish alone, with no
  // "E" or "S", so the record ends in a single "F".
  stream.OnFault();
  stream.OnFault();
  EXPECT_TRUE(stream.finished());
  // After a fault, as after an ordinary finish, a late event asks nothing of the transport.
  EXPECT_EQ(stream.OnEndOfStream().kind, Kind::kNone);
  EXPECT_EQ(observers.calls, "M:mcp F");
}

}  // namespace
}  // namespace tarsel::mcp
