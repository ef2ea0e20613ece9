// The real binary supervising small real child programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json/decoder.h"
#include "support/gateway_process.h"
#include "support/pid_pipe.h"

namespace tarsel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct LogLine {
  std::string level;
  std::string msg;
  std::string component;
  std::string bin;
  std::string error;
};

const json::Shape<LogLine> kLogLine{
    json::String("level", &LogLine::level), json::String("msg", &LogLine::msg),
    json::String("component", &LogLine::component),
    json::String("bin", &LogLine::bin), json::String("error", &LogLine::error)};

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// A zombie still has its /proc entry; a reaped process has none.
bool Reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The gateway supervising `sh SCRIPT PIDFILE`: the script is written to a
// fresh directory and gets the path where it may write pids.
class ChildGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempPath("child");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (pid_t p : strays_) kill(p, SIGKILL);
    fs::remove_all(dir_);
  }

  void Start(const std::string& script) {
    std::string path = (dir_ / "child.sh").string();
    std::ofstream(path) << script << "\n";
    pipe_ = std::make_unique<PidPipe>((dir_ / "pid").string());
    ASSERT_TRUE(pipe_->ok());
    pidfile_ = pipe_->path();
    // Several blanks on purpose: the gateway splits at runs of white space.
    gw_ = std::make_unique<GatewayProcess>(std::vector<std::string>{
        "--addr", "127.0.0.1:0", "--child", "sh", "--child-args",
        "  " + path + "   " + pidfile_ + " "});
  }

  // The pids the script wrote to PIDFILE (one line: "pid ..."), as soon as
  // it has written them.
  std::vector<pid_t> pids() const { return pipe_->Next(); }

  // The gateway's JSON lines; the child's own output is skipped.
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (const std::string& text : gw_->StdoutLines()) {
      LogLine line;
      if (json::Decode(text, kLogLine, line).ok()) out.push_back(line);
    }
    return out;
  }

  // The messages among `wanted`, in the order they were logged.
  std::vector<std::string> Messages(
      const std::vector<std::string>& wanted) const {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
      for (const std::string& w : wanted)
        if (l.msg == w) out.push_back(l.level + " " + l.msg);
    return out;
  }

  std::optional<LogLine> Find(const std::string& msg) const {
    for (const LogLine& l : lines())
      if (l.msg == msg) return l;
    return std::nullopt;
  }

  // The reader may lag behind the gateway's exit: waits for these lines.
  void Settle(const std::vector<std::string>& msgs) const {
    for (const std::string& m : msgs)
      EXPECT_TRUE(gw_->WaitForLine("\"msg\":\"" + m + "\"")) << m;
  }

  fs::path dir_;
  std::unique_ptr<PidPipe> pipe_;
  std::string pidfile_;
  std::unique_ptr<GatewayProcess> gw_;
  // Processes the test itself must end.
  std::vector<pid_t> strays_;
};

TEST_F(ChildGatewayTest, MissingProgramEndsTheGateway) {
  gw_ = std::make_unique<GatewayProcess>(std::vector<std::string>{
      "--addr", "127.0.0.1:0", "--child", "tarsel-no-such-program"});
  ASSERT_EQ(gw_->Wait(), 1);
  Settle({"shutting down"});

  EXPECT_EQ(Messages({"starting child process", "child stopped with error",
                      "shutting down"}),
            (std::vector<std::string>{"INFO starting child process",
                                      "ERROR child stopped with error",
                                      "INFO shutting down"}));
  std::optional<LogLine> starting = Find("starting child process");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->component, "child");
  EXPECT_EQ(starting->bin, "tarsel-no-such-program");
  std::optional<LogLine> stopped = Find("child stopped with error");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error.rfind("start child \"tarsel-no-such-program\": ", 0),
            0u)
      << stopped->error;
}

TEST_F(ChildGatewayTest, CleanExitLeavesTheGatewayServing) {
  Start("echo $$ > \"$1\"; exit 0");
  std::string target = gw_->WaitStarted();
  ASSERT_FALSE(target.empty());
  EXPECT_TRUE(gw_->WaitForLine("\"child_managed\":true"));
  ASSERT_TRUE(gw_->WaitForLine("child process exited cleanly"));
  std::vector<pid_t> child = pids();
  ASSERT_EQ(child.size(), 1u);

  // Still serving, and the child was reaped while the gateway runs.
  EXPECT_EQ(gw_->Wait(300ms), -1);
  {
    auto channel =
        grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    Exchange ex = RunExchange(channel, {Headers({{":path", "/"}})});
    EXPECT_TRUE(ex.status.ok()) << ex.status.error_message();
  }
  EXPECT_TRUE(Reaped(child[0]));

  gw_->Signal(SIGTERM);
  EXPECT_EQ(gw_->Wait(), 0);
  Settle({"shutting down"});
  // Started once, never restarted, and nothing left to stop.
  EXPECT_EQ(Messages({"starting child process", "child process exited cleanly",
                      "stopping child process", "shutting down"}),
            (std::vector<std::string>{"INFO starting child process",
                                      "INFO child process exited cleanly",
                                      "INFO shutting down"}));
}

TEST_F(ChildGatewayTest, FailingChildEndsTheGateway) {
  Start("echo $$ > \"$1\"; exit 3");
  ASSERT_EQ(gw_->Wait(), 1);
  Settle({"shutting down"});
  std::vector<pid_t> child = pids();
  ASSERT_EQ(child.size(), 1u);
  EXPECT_TRUE(Reaped(child[0]));

  EXPECT_EQ(Messages({"child process exited unexpectedly",
                      "child stopped with error", "shutting down"}),
            (std::vector<std::string>{"ERROR child process exited unexpectedly",
                                      "ERROR child stopped with error",
                                      "INFO shutting down"}));
  std::optional<LogLine> exited = Find("child process exited unexpectedly");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->bin, "sh");
  EXPECT_EQ(exited->error, "exit status 3");
  std::optional<LogLine> stopped = Find("child stopped with error");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error, "child \"sh\" exited: exit status 3");
}

TEST_F(ChildGatewayTest, SigtermStopsAChildThatObeys) {
  // The background sleep shares the child's process group; only the child
  // itself may be signalled.
  Start(
      "trap 'exit 0' TERM; sleep 300 >/dev/null 2>&1 & echo $$ $! > \"$1\";"
      "wait");
  ASSERT_FALSE(gw_->WaitStarted().empty());
  std::vector<pid_t> pid = pids();
  ASSERT_EQ(pid.size(), 2u);
  strays_.push_back(pid[1]);

  gw_->Signal(SIGTERM);
  ASSERT_EQ(gw_->Wait(), 0);
  Settle({"shutting down", "stopping child process"});

  EXPECT_FALSE(Alive(pid[0]));
  EXPECT_TRUE(Alive(pid[1])) << "a process other than the child was signalled";
  EXPECT_EQ(Messages({"stopping child process",
                      "child did not stop after SIGTERM; sending SIGKILL",
                      "child stopped with error"}),
            std::vector<std::string>{"INFO stopping child process"});
}

TEST_F(ChildGatewayTest, SigtermKillsAChildThatIgnoresIt) {
  Start("trap '' TERM; echo $$ > \"$1\"; exec sleep 300");
  ASSERT_FALSE(gw_->WaitStarted().empty());
  std::vector<pid_t> pid = pids();
  ASSERT_EQ(pid.size(), 1u);

  auto signalled = std::chrono::steady_clock::now();
  gw_->Signal(SIGTERM);
  ASSERT_EQ(gw_->Wait(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 5s);
  Settle(
      {"shutting down", "child did not stop after SIGTERM; sending SIGKILL"});

  EXPECT_FALSE(Alive(pid[0]));
  EXPECT_EQ(Messages({"stopping child process",
                      "child did not stop after SIGTERM; sending SIGKILL",
                      "child stopped with error"}),
            (std::vector<std::string>{
                "INFO stopping child process",
                "WARN child did not stop after SIGTERM; sending SIGKILL"}));
}

}  // namespace
}  // namespace tarsel::testing
