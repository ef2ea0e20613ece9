/*
 * Runs real child processes through ChildRunner and checks the returned error, the log lines and
 * what is left in the process table. ChildTest gives each test a temporary directory holding a
 * JSON log and a pid pipe. A script reports its pid through the pipe, Start runs it and logs to
 * the file, and the test then reads both back. Tests that loop over cases empty the log before
 * each run, since they compare its lines by position or as a whole list.
 */
#include "cmd/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/decoder.h"
#include "core/run/context.h"
#include "support/pid_pipe.h"

namespace tarsel::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One decoded log line. The args field has no member here, so tests that care about it search text
// instead.
struct LogLine {
  std::string level;
  std::string msg;
  std::string component;
  std::string bin;
  std::string error;
  // The whole line as written.
  std::string text;
};

// Start lines also carry args, which this shape leaves out, so lines() depends on the decoder
// accepting keys it was not told about.
const json::Shape<LogLine> kLogLine{
    json::String("level", &LogLine::level), json::String("msg", &LogLine::msg),
    json::String("component", &LogLine::component),
    json::String("bin", &LogLine::bin), json::String("error", &LogLine::error)};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One temporary directory, one JSON log file and a runner per test.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tarsel-child-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = std::fopen((dir_ / "log.jsonl").c_str(), "w+");
    pids_ = std::make_unique<testing::PidPipe>((dir_ / "pid").string());
    ASSERT_TRUE(pids_->ok());
    ASSERT_NE(log_, nullptr);
    // Logging at debug level lets an unexpected debug line reach the file, where the exact
    // comparisons of the tests would catch it.
    logger_ = log::NewJSONLogger(log_, log::Level::kDebug)
                  .With({"component", "child"});
  }
  void TearDown() override {
    std::fclose(log_);
    fs::remove_all(dir_);
  }

  // A runner for `sh -c script`; the script may write its pid with
  // `echo $$ > PIDFILE`.
  ChildRunner Shell(std::string script) const {
    // Each pass searches from the start again, so the loop ends only if the pipe's path does not
    // itself contain PIDFILE. The 7 is the length of that word.
    for (size_t at; (at = script.find("PIDFILE")) != std::string::npos;)
      script.replace(at, 7, pids_->path());
    return ChildRunner{"/bin/sh", std::vector<std::string>{"-c", script},
                       logger_};
  }

  // The pid the script wrote, as soon as it is written; -1 after a minute.
  pid_t WaitForPid() const {
    // Anything but exactly one pid counts as failure, so a script must write its pid once per run.
    std::vector<pid_t> got = pids_->Next();
    return got.size() == 1 ? got[0] : -1;
  }

  std::vector<LogLine> lines() const {
    // The log is written through a stdio buffer but read back through a separate stream, so
    // unflushed lines would be missing.
    std::fflush(log_);
    std::vector<LogLine> out;
    std::istringstream in(ReadFile(dir_ / "log.jsonl"));
    for (std::string text; std::getline(in, text);) {
      LogLine line;
      // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
      // value. A line that fails to decode is still added to the result.
      EXPECT_TRUE(json::Decode(text, kLogLine, line).ok()) << text;
      line.text = text;
      out.push_back(line);
    }
    return out;
  }

  // The log reduced to entries such as "INFO starting child process", so that a test can compare
  // level, text, order and number of lines at once.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.level + " " + l.msg);
    return out;
  }

  fs::path dir_;
  FILE* log_ = nullptr;
  std::unique_ptr<testing::PidPipe> pids_;
  log::Logger logger_;
};

// The pid has been reaped: it is no child of ours any more.
void ExpectReaped(pid_t pid) {
  // waitpid takes 0 and -1 to mean a group of children or any child, so a failed WaitForPid must
  // not get that far.
  ASSERT_GT(pid, 0);
  int status;
  // With WNOHANG a child that is still running gives 0 instead of blocking the test, and a zombie
  // gives its pid. Only a pid that is no longer our child gives -1 with ECHILD.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Empty text means no list at all, while text of white space alone means an empty list. Quotes do
// not group: "a b" in quotes becomes two arguments, each keeping its quote character.
TEST(SplitChildArgs, SplitsAtRunsOfWhiteSpace) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    std::string text;
    Args want;
  } cases[] = {
      {"", std::nullopt},
      {" \t\n ", std::vector<std::string>{}},
      {"  -v   --port\t8080\n ",
       std::vector<std::string>{"-v", "--port", "8080"}},
      {"\"a b\" 'c d'", std::vector<std::string>{"\"a", "b\"", "'c", "d'"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitChildArgs(c.text), c.want) << Quote(c.text);
}

// Runs each script to its own end, without cancelling. Start must have reaped the child by the
// time it returns, and must log one line at the start and one at the end.
TEST_F(ChildTest, ExitsByItself) {
  struct Case {
    std::string script;
    // Empty for a clean exit.
    std::string reason;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      // Sent by the child itself, not by the supervisor: still a failure.
      {"kill -TERM $$", "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"cd " + dir_.string() + " && ulimit -c unlimited && kill -SEGV $$",
       "signal: segmentation fault (core dumped)"},
      {"ulimit -c 0; kill -XCPU $$", "signal: CPU time limit exceeded"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"kill -40 $$", "signal: signal 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Truncating does not move the file offset. Without the rewind the next line would be written
    // at the old offset, behind a run of NUL bytes.
    ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
    std::rewind(log_);
    ChildRunner child = Shell("echo $$ > PIDFILE; " + c.script);

    Error err = child.Start(run::Context::Background());

    ExpectReaped(WaitForPid());
    std::vector<LogLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, "starting child process");
    EXPECT_EQ(got[0].component, "child");
    EXPECT_EQ(got[0].bin, "/bin/sh");
    if (c.reason.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(got[1].level + " " + got[1].msg,
                "INFO child process exited cleanly");
      EXPECT_EQ(got[1].bin, "/bin/sh");
    } else {
      // The reason appears in three forms. For "exit 3" the error reads: child "/bin/sh" exited:
      // exit status 3, while its cause and the log's error field hold just "exit status 3".
      EXPECT_EQ(err.message(), "child \"/bin/sh\" exited: " + c.reason);
      EXPECT_EQ(err.cause().message(), c.reason);
      EXPECT_EQ(got[1].level + " " + got[1].msg,
                "ERROR child process exited unexpectedly");
      EXPECT_EQ(got[1].bin, "/bin/sh");
      EXPECT_EQ(got[1].error, c.reason);
    }
  }
}

TEST_F(ChildTest, LooksUpNamesWithoutSlashInPath) {
  Error ok = ChildRunner{"true", std::nullopt, logger_}.Start(
      run::Context::Background());
  EXPECT_TRUE(ok.ok()) << ok.message();
  Error failed =
      ChildRunner{"false", std::vector<std::string>{}, logger_}.Start(
          run::Context::Background());
  EXPECT_EQ(failed.message(), "child \"false\" exited: exit status 1");

  std::vector<LogLine> got = lines();
  // Each of the two runs logs a start and an end line, so the start lines are at 0 and 2.
  ASSERT_EQ(got.size(), 4u);
  // No list at all is null; an empty list is [].
  EXPECT_NE(got[0].text.find(R"("args":null)"), std::string::npos);
  EXPECT_NE(got[2].text.find(R"("args":[])"), std::string::npos);
}

// Failures before the program runs: a name not found in PATH, a path that does not exist and a
// file that may not be executed. Each must come back as an error with a cause, and quoting must
// keep a name with a quote and a newline on one line.
TEST_F(ChildTest, CannotStart) {
  fs::path plain = dir_ / "not-executable";
  // The temporary stream closes at the end of the statement. A file created this way has no
  // execute bit, which is what leads to "Permission denied".
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string bin;
    std::string want;
  } cases[] = {
      {"tarsel-no-such-program",
       "start child \"tarsel-no-such-program\": exec "
       "\"tarsel-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/prog",
       "start child \"/nonexistent/prog\": exec \"/nonexistent/prog\": No "
       "such file or directory"},
      {plain.string(), "start child " + Quote(plain.string()) + ": exec " +
                           Quote(plain.string()) + ": Permission denied"},
      {"bad\"name\n",
       "start child \"bad\\\"name\\n\": exec "
       "\"bad\\\"name\\n\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
    std::rewind(log_);
    Error err =
        ChildRunner{c.bin, std::vector<std::string>{"x"}, logger_}.Start(
            run::Context::Background());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(err.cause().ok());
    // Only the start line: the caller logs the failure.
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"INFO starting child process"});
    EXPECT_NE(
        lines()[0].text.find(R"("bin":)" + Quote(c.bin) + R"(,"args":["x"])"),
        std::string::npos);
  }
}

// The child gets the gateway's environment, directory and output streams,
// the null device as input, and nothing else of the gateway's state: no
// other descriptors, no blocked signals, no ignored SIGPIPE.
TEST_F(ChildTest, InheritsOnlyWhatItShould) {
  fs::path out = dir_ / "out";
  fs::path in = dir_ / "in";
  std::ofstream(in) << "data\n";
  // Copies of the test's own streams, needed to put them back once the children have run.
  int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO),
      saved_err = dup(STDERR_FILENO);
  // Standard input is given real data, so a child that inherited it would print stdin=data.
  // Reading end of file shows that it got the null device instead.
  int in_fd = open(in.c_str(), O_RDONLY);
  ASSERT_GE(in_fd, 0);
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out_fd, 0);
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  setenv("TARSEL_CHILD_PROBE", "probe-value", 1);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal mask passes through both fork and exec, so the child starts with SIGTERM
  // blocked unless the mask is reset for it.
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct sigaction ignore = {};
  struct sigaction old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, which goes back to its
  // default.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  // Text still buffered here would otherwise be written to the out file after the switch and mix
  // with the children's output.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(in_fd, STDIN_FILENO);
  // Both streams share one open file and so one offset. Output from either stream, and from the
  // second child, follows what is already there instead of overwriting it.
  dup2(out_fd, STDOUT_FILENO);
  dup2(out_fd, STDERR_FILENO);

  // Both results are kept and checked after the streams are restored, since a failure printed now
  // would land in the out file.
  Error err =
      Shell(
          "echo \"env=$TARSEL_CHILD_PROBE\"; echo \"dir=$(pwd)\";"
          "if read line; then echo stdin=data; else echo stdin=eof; fi;"
          "test -e /proc/$$/fd/" +
          std::to_string(leaked) + " && echo fd=leaked || echo fd=closed")
          .Start(run::Context::Background());
  // The shell clears its own signal mask, so a plain program reports it.
  Error grep_err = ChildRunner{"grep",
                               std::vector<std::string>{"-E", "^Sig(Blk|Ign)",
                                                        "/proc/self/status"},
                               logger_}
                       .Start(run::Context::Background());

  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_in, saved_out, saved_err, in_fd, out_fd}) close(fd);
  close(leaked);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  unsetenv("TARSEL_CHILD_PROBE");

  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(grep_err.ok()) << grep_err.message();
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("env=probe-value\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dir=" + fs::current_path().string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stdin=eof\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fd=closed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << text;
  // The label and its tab take 8 characters, and 16 hex digits follow. Signal n is bit n - 1, so
  // SIGPIPE, 13 on Linux, is bit 12 (0x1000). Other signals may be ignored in the environment the
  // test runs in, so only this bit is checked.
  size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << text;
  unsigned long long ignored =
      std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

// The gateway's other children are none of the supervisor's business.
TEST_F(ChildTest, ReapsOnlyItsOwnChild) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be written twice.
  if (other == 0) _exit(7);
  // Let the other child end first, so that a wait for any child would take it.
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, so its status can still be collected below.
  ASSERT_EQ(waitid(P_PID, other, &info, WEXITED | WNOWAIT), 0);

  Error err =
      Shell("echo $$ > PIDFILE; exit 0").Start(run::Context::Background());

  EXPECT_TRUE(err.ok()) << err.message();
  ExpectReaped(WaitForPid());
  int status = 0;
  // Succeeds only if Start left this child alone, with its exit status of 7 still waiting.
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// Cancelling the context must end Start without an error, however the child reacts to SIGTERM. The
// warning about SIGKILL belongs to the child that ignores it.
TEST_F(ChildTest, StopsOnContextEnd) {
  struct Case {
    std::string name;
    std::string script;
    bool killed;
  } cases[] = {
      {"obeys SIGTERM", "echo $$ > PIDFILE; exec sleep 30", false},
      // The exit status of a stopped child is not a failure.
      {"exits 3 on SIGTERM",
       "trap 'kill $!; exit 3' TERM; echo $$ > PIDFILE; sleep 30 & wait",
       false},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > PIDFILE; exec sleep 30",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
    std::rewind(log_);
    ChildRunner child = Shell(c.script);
    run::Context ctx = run::Context::Background();
    // Starts as a failure, so the check below cannot pass on a value that Start did not set.
    Error err = Error::New("not returned");
    // Start blocks until the child has ended, so it runs on a thread of its own. The join below
    // makes its result safe to read.
    std::thread task([&] { err = child.Start(ctx); });
    // The scripts set their trap before writing the pid, so once it arrives the SIGTERM cannot
    // overtake the trap.
    pid_t pid = WaitForPid();
    ASSERT_GT(pid, 0);

    // Taken before the cancel, so the measured time cannot come out shorter than the grace period
    // itself.
    auto cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
    task.join();
    auto took = std::chrono::steady_clock::now() - cancelled;

    EXPECT_TRUE(err.ok()) << err.message();
    ExpectReaped(pid);
    std::vector<std::string> want = {"INFO starting child process",
                                     "INFO stopping child process"};
    if (c.killed) {
      want.push_back("WARN child did not stop after SIGTERM; sending SIGKILL");
      // The grace is waited for in full; whether it was waited for at all
      // shows in the lines below, not in a time.
      EXPECT_GE(took, 5s);
    }
    EXPECT_EQ(Messages(), want);
    for (const LogLine& l : lines()) EXPECT_EQ(l.bin, "/bin/sh");
  }
}

}  // namespace
}  // namespace tarsel::cmd
