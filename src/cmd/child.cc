#include "cmd/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tarsel::cmd {
namespace {

constexpr std::chrono::seconds kStopGrace(5);

// Shared by the supervisor, the waiter and the context callback. The callback
// stays registered on the context after Start returns, hence shared
// ownership.
struct Supervision {
  std::mutex mu;
  std::condition_variable cv;
  // The context has ended.
  bool stop = false;
  // The one-slot result: filled once by the waiter, after the child has been
  // reaped. While it is empty the child's pid cannot have been reused, so
  // signals are sent only under `mu` and only while it is empty.
  std::optional<Error> exited;
};

std::string ErrnoText(int err) { return std::system_category().message(err); }

// The signal's conventional short name: the C library's description with its
// first letter lowered unless it begins an acronym ("killed",
// "CPU time limit exceeded"), or "signal N" for signals without one.
std::string SignalName(int sig) {
  const char* descr = sig >= 1 && sig < SIGRTMIN ? sigdescr_np(sig) : nullptr;
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string name(descr);
  if (name.size() > 1 && std::islower(static_cast<unsigned char>(name[1])))
    name[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// None for exit status 0, otherwise the reason as "exit status N" or
// "signal: NAME[ (core dumped)]".
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  std::string text = "signal: " + SignalName(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return Error::New(std::move(text));
}

// Waits for `pid` to end without reaping it, then reaps it under the lock and
// fills the slot, so that the supervisor never signals a reaped pid.
void WaitChild(pid_t pid, const std::shared_ptr<Supervision>& s) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(s->mu);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  s->exited =
      got == pid ? ExitError(status) : Error::New("wait: " + ErrnoText(errno));
  s->cv.notify_all();
}

// Starts `bin` with the gateway's environment, working directory, standard
// output and standard error, and the null device as standard input.
Result<pid_t> Spawn(const std::string& bin,
                    const std::optional<std::vector<std::string>>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  if (args)
    for (const std::string& a : *args)
      argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // Only the three standard streams are handed over.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The gateway may block or ignore signals for its own capture; the child
  // starts with an empty mask and default dispositions for those signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const bool lookup = bin.find('/') == std::string::npos;
  pid_t pid = -1;
  int err = lookup ? posix_spawnp(&pid, bin.c_str(), &actions, &attr,
                                  argv.data(), environ)
                   : posix_spawn(&pid, bin.c_str(), &actions, &attr,
                                 argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err == 0) return pid;
  std::string reason = lookup && err == ENOENT
                           ? "executable file not found in $PATH"
                           : ErrnoText(err);
  return Error::New("exec " + Quote(bin) + ": " + reason);
}

}  // namespace

Error ChildRunner::Start(const run::Context& ctx) const {
  logger.Info(
      "starting child process",
      {{"bin", bin},
       args ? log::Attr("args", *args) : log::Attr("args", log::Null{})});

  Result<pid_t> started = Spawn(bin, args);
  if (!started.ok())
    return Error::Wrap("start child " + Quote(bin) + ": ", started.error());
  const pid_t pid = *started;

  auto s = std::make_shared<Supervision>();
  std::thread waiter(WaitChild, pid, s);
  ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stop = true;
    s->cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->stop || s->exited.has_value(); });

  // A stop takes precedence: once the gateway is shutting down, however the
  // child ended is no longer a failure of the child.
  if (!s->stop) {
    Error err = *s->exited;
    lock.unlock();
    waiter.join();
    if (err) {
      logger.Error("child process exited unexpectedly",
                   {{"bin", bin}, {"error", err}});
      return Error::Wrap("child " + Quote(bin) + " exited: ", err);
    }
    logger.Info("child process exited cleanly", {{"bin", bin}});
    return Error();
  }

  lock.unlock();
  logger.Info("stopping child process", {{"bin", bin}});
  lock.lock();
  if (!s->exited) kill(pid, SIGTERM);
  if (!s->cv.wait_for(lock, kStopGrace,
                      [&] { return s->exited.has_value(); })) {
    lock.unlock();
    logger.Warn("child did not stop after SIGTERM; sending SIGKILL",
                {{"bin", bin}});
    lock.lock();
    if (!s->exited) kill(pid, SIGKILL);
  }
  s->cv.wait(lock, [&] { return s->exited.has_value(); });
  lock.unlock();
  waiter.join();
  return Error();
}

std::optional<std::vector<std::string>> SplitChildArgs(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Extraction stops at runs of white space and skips empty pieces.
  std::istringstream in{std::string(text)};
  return std::vector<std::string>(std::istream_iterator<std::string>(in),
                                  std::istream_iterator<std::string>());
}

}  // namespace tarsel::cmd
