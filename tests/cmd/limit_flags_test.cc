// The flags that bound what ext_proc peers may make the gateway hold, and
// the bounds of its own parts, as the real binary takes them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/loopback.h"

namespace tarsel::testing {
namespace {

// Finds text that lies within a single line; text split across two lines does not match.
bool AnyLineHas(const std::vector<std::string>& lines,
                const std::string& needle) {
  for (const std::string& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// A value that cannot be used ends the program with status 2, and stderr names the flag, the value
// and the reason, followed by the usage text. The flag is passed with two dashes but reported with
// one.
TEST(LimitFlags, ABadValueIsACommandLineError) {
  struct Case {
    std::string flag, value, says;
  } cases[] = {
      {"max-connections", "0", "out of range"},
      {"handshake-timeout", "5", "unknown unit"},
      {"transport-memory", "256MB", "unknown unit"},
      {"max-metadata-size", "1", "out of range"},
      {"max-streams-per-connection", "many", "invalid number"},
      {"max-connection-idle", "-1s", "invalid duration"},
      {"reset-grace", "2m", "out of range"},
      {"reset-grace", "100", "unknown unit"},
      {"admin-idle-timeout", "0", "out of range"},
      {"admin-max-header-bytes", "100", "out of range"},
      {"admin-max-header-bytes", "64KB", "unknown unit"},
      {"log-value-limit", "10", "out of range"},
      {"policy-max-bytes", "-1", "invalid size"},
      {"policy-cache-bytes", "1KiB", "out of range"},
  };
  for (const Case& c : cases) {
    GatewayProcess gw({"--addr", "127.0.0.1:0", "--" + c.flag, c.value});
    EXPECT_EQ(gw.Wait(), 2) << c.flag;
    // Lines are read only after the output has closed, so the usage text, which may come last, is
    // not missed.
    ASSERT_TRUE(gw.WaitOutputClosed());
    std::vector<std::string> err = gw.StderrLines();
    EXPECT_TRUE(AnyLineHas(
        err, "invalid value \"" + c.value + "\" for flag -" + c.flag + ": "))
        << c.flag;
    EXPECT_TRUE(AnyLineHas(err, c.says)) << c.flag;
    EXPECT_TRUE(AnyLineHas(err, "Usage of tarsel-mcp-gateway:")) << c.flag;
  }
}

// Sets these limits together and sends one request through the gateway. A plain 0 is accepted here
// for max-connection-idle and reset-grace, although the table above refuses it for
// admin-idle-timeout and refuses other numbers that lack a unit.
TEST(LimitFlags, GoodValuesServe) {
  GatewayProcess gw({"--addr",
                     "127.0.0.1:0",
                     "--max-connections",
                     "64",
                     "--handshake-timeout",
                     "1500ms",
                     "--transport-memory",
                     "64MiB",
                     "--max-metadata-size",
                     "256KiB",
                     "--max-streams-per-connection",
                     "8",
                     "--max-connection-idle",
                     "0",
                     "--max-connection-age",
                     "1h",
                     "--max-connection-age-grace",
                     "30s",
                     "--reset-grace",
                     "0",
                     "--admin-idle-timeout",
                     "5m",
                     "--admin-max-header-bytes",
                     "16KiB",
                     "--log-value-limit",
                     "4KiB",
                     "--policy-max-bytes",
                     "2MiB",
                     "--policy-cache-bytes",
                     "32MiB"});
  const std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // One headers message goes in, so exactly one response is due.
  Exchange x = RunExchange(channel, {Headers({{":path", "/mcp"}})});
  EXPECT_TRUE(x.status.ok()) << x.status.error_message();
  EXPECT_EQ(x.responses.size(), 1u);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// The status code of the answer to `request` sent on a connection of its
// own, read until the server closes it; 0 when none came within 5 seconds.
int StatusOf(int port, const std::string& request) {
  const std::string got = tarsel::testing::SendAndRead(port, request);
  // "HTTP/1.1 " is 9 characters and the code takes the next 3, so an answer shorter than 12 cannot
  // hold one. "HTTP/1.1 431 ..." gives 431.
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(BoundFlags, AdminHeaderLimitTakesEffect) {
  // The admin port has to be chosen beforehand because it is written into the JSON flag, unlike
  // the main address, where port 0 leaves the choice to the system.
  const int port = FreePort();
  ASSERT_GT(port, 0);
  GatewayProcess gw(
      {"--addr", "127.0.0.1:0", "--admin-max-header-bytes", "2KiB",
       "--observability-json",
       R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(port) + "}}}"});
  ASSERT_FALSE(gw.WaitStarted().empty());
  // A started gateway does not imply that the admin endpoint accepts connections yet, so its own
  // log line is awaited too.
  ASSERT_TRUE(gw.WaitForLine("admin endpoint listening"));
  // Everything but the padding comes to 62 bytes. A header of 1500 thus makes 1562 bytes, below
  // the limit of 2048, and one of 3000 makes 3062, above it.
  auto request = [](size_t header) {
    return "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Pad: " +
           std::string(header, 'p') + "\r\nConnection: close\r\n\r\n";
  };
  // Under the default 64 KiB both would be answered.
  EXPECT_EQ(StatusOf(port, request(1500)), 200);
  EXPECT_EQ(StatusOf(port, request(3000)), 431);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

// A flag's text is logged when listening fails, which makes the cut visible
// without any peer.
TEST(BoundFlags, LogValueLimitTakesEffect) {
  // The directory does not exist, so listening on this path fails and the path is logged.
  const std::string socket = "/nonexistent-dir/" + std::string(300, 's');
  for (bool limited : {false, true}) {
    std::vector<std::string> args{"--socket", socket};
    if (limited) args.insert(args.end(), {"--log-value-limit", "64"});
    GatewayProcess gw(args);
    // A failure to listen exits with 1, apart from the 2 of a bad command line.
    EXPECT_EQ(gw.Wait(), 1);
    ASSERT_TRUE(gw.WaitOutputClosed());
    const std::string whole = "\"socket\":\"" + socket + "\"";
    // The path is 17 + 300 = 317 bytes long, so a limit of 64 keeps the first 64 and reports "(cut
    // 253 bytes)".
    const std::string cut = "\"socket\":\"" + socket.substr(0, 64) +
                            "...(cut " + std::to_string(socket.size() - 64) +
                            " bytes)\"";
    std::vector<std::string> out = gw.StdoutLines();
    ASSERT_TRUE(AnyLineHas(out, "failed to listen")) << limited;
    // Each run checks for both forms, so a log holding the whole value beside the cut one would
    // fail as well.
    EXPECT_EQ(AnyLineHas(out, whole), !limited);
    EXPECT_EQ(AnyLineHas(out, cut), limited);
  }
}

// The policy's pattern ^create_ does not match this full name. It can match only when the tool is
// taken as create_issue, without the github__ prefix.
const char kToolsCall[] = R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                          R"("params":{"name":"github__create_issue"}})";

// Reads the answer to a request body. For any other kind of response protobuf returns empty
// defaults, so the result is false and nothing fails.
bool StampsHITL(const ep::ProcessingResponse& r) {
  for (const auto& h :
       r.request_body().response().header_mutation().set_headers()) {
    if (h.header().key() == "x-mcp-hitl") return true;
  }
  return false;
}

// A policy asking for the HITL header on create_ tools, padded with
// `pad` bytes of rules that never match, and with `regexes` Unicode
// patterns, whose compiled form holds far more than their text.
std::string Policy(size_t pad, int regexes) {
  std::string doc = R"({"paths":[{"path":"/mcp","headers":[)";
  // Stops at the first rule that brings the text to pad bytes or more, so the policy is a little
  // longer than asked. A pad of 0 adds nothing. Each rule ends in a comma because the fixed rules
  // follow.
  for (int i = 0; doc.size() < pad; ++i) {
    doc += R"({"name":"x-pad-)" + std::to_string(i) +
           R"(","exact":"never sent"},)";
  }
  // The number makes every pattern different, so none can stand in for another. The doubled
  // backslashes are JSON escapes: the pattern itself reads \pL\pN.
  for (int i = 0; i < regexes; ++i) {
    doc += R"({"name":"x-mcp-tool","regex":"(?i)\\pL\\pN|^)" +
           std::to_string(i) + R"("},)";
  }
  return doc + R"({"name":"x-mcp-method","exact":"tools/call"},)" +
         R"({"name":"x-mcp-tool","regex":"^create_"},)" +
         R"({"name":"x-mcp-hitl","present":true}]}]})";
}

// Sends three policies in request metadata to one gateway. A policy over either limit must not
// fail the request: both answers still arrive, but without the HITL header and with a warning in
// the log.
TEST(BoundFlags, PolicyLimitsTakeEffect) {
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--policy-max-bytes", "16KiB",
                     "--policy-cache-bytes", "64KiB"});
  const std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // 17 << 10 is 17408 bytes, over the 16384 that the text may take. The 150 patterns come to less
  // than 8 KiB of text, so that policy passes the first limit and is refused for its compiled size
  // alone.
  struct Case {
    std::string name, policy;
    bool honoured;
    std::string says;  // in the warning when refused
  } cases[] = {
      {"small", Policy(1000, 0), true, ""},
      {"long text", Policy(17 << 10, 0), false,
       "over the limit of 16384 bytes"},
      {"large once compiled", Policy(0, 150), false,
       "once compiled, over the limit of 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x =
        RunExchange(channel, {Headers({{":path", "/mcp"}}), Body(kToolsCall)},
                    {{"x-tarsel-mcp-expected-headers", c.policy}});
    ASSERT_TRUE(x.status.ok()) << x.status.error_message();
    ASSERT_EQ(x.responses.size(), 2u);
    // The second response answers the body, which is the message that names the tool.
    EXPECT_EQ(StampsHITL(x.responses[1]), c.honoured);
    if (!c.honoured) {
      EXPECT_TRUE(gw.WaitForLine(c.says));
    }
  }
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
