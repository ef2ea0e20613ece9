// The flags that bound what ext_proc peers may make the gateway hold, as
// the real binary takes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/gateway_process.h"

namespace tarsel::testing {
namespace {

bool AnyLineHas(const std::vector<std::string>& lines,
                const std::string& needle) {
  for (const std::string& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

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
  };
  for (const Case& c : cases) {
    GatewayProcess gw({"--addr", "127.0.0.1:0", "--" + c.flag, c.value});
    EXPECT_EQ(gw.Wait(), 2) << c.flag;
    ASSERT_TRUE(gw.WaitOutputClosed());
    std::vector<std::string> err = gw.StderrLines();
    EXPECT_TRUE(AnyLineHas(
        err, "invalid value \"" + c.value + "\" for flag -" + c.flag + ": "))
        << c.flag;
    EXPECT_TRUE(AnyLineHas(err, c.says)) << c.flag;
    EXPECT_TRUE(AnyLineHas(err, "Usage of tarsel-mcp-gateway:")) << c.flag;
  }
}

TEST(LimitFlags, GoodValuesServe) {
  GatewayProcess gw({"--addr", "127.0.0.1:0", "--max-connections", "64",
                     "--handshake-timeout", "1500ms", "--transport-memory",
                     "64MiB", "--max-metadata-size", "256KiB",
                     "--max-streams-per-connection", "8",
                     "--max-connection-idle", "0", "--max-connection-age", "1h",
                     "--max-connection-age-grace", "30s"});
  const std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Exchange x = RunExchange(channel, {Headers({{":path", "/mcp"}})});
  EXPECT_TRUE(x.status.ok()) << x.status.error_message();
  EXPECT_EQ(x.responses.size(), 1u);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
