/*
 * Starts a program as a child process, collects its stdout and stderr line by line, and builds and
 * runs ext_proc exchanges against it. Two reader threads append lines to out_ and err_ under mu_
 * and notify cv_, on which the output waits sleep. The exit status takes another path: Wait reaps
 * the child and caches the result in members that mu_ does not guard, so calls to it must not
 * overlap. A test constructs the process, gets the dial target from WaitStarted, and passes a
 * channel for it to RunExchange.
 */
#include "support/gateway_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tarsel::testing {

GatewayProcess::GatewayProcess(std::vector<std::string> args,
                               const std::string& binary)
    : GatewayProcess(std::move(args), {}, binary) {}

GatewayProcess::GatewayProcess(
    std::vector<std::string> args,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::string& binary) {
  // Built before fork: the child of a threaded process may only exec.
  std::vector<std::string> envs;
  // An inherited entry is dropped when env names the same variable: with A=1 inherited and {A, 2}
  // given, the child gets only A=2.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Pointers are taken once envs is complete, since a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The whole suite runs on either transport: TARSEL_TEST_TRANSPORT picks
  // the gateway's unless the test chose one itself.
  const char* transport = std::getenv("TARSEL_TEST_TRANSPORT");
  // Other binaries keep their arguments untouched, and an empty variable counts as unset.
  if (transport != nullptr && *transport != '\0' &&
      binary == TARSEL_GATEWAY_BIN &&
      std::none_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--transport" || a == "-transport" ||
               a.rfind("--transport=", 0) == 0 ||
               a.rfind("-transport=", 0) == 0;
      })) {
    // In front, so that a test's last flag stays last (one may lack its
    // value on purpose).
    args.insert(args.begin(), {"--transport", transport});
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of exec'd programs; the dup2 copies on 1 and 2 lack the
  // flag and survive. A stray write end in another child would hold back end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The test runner may block signals; the gateway must start clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; Wait then reports 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // While the parent held a write end, the readers would never see end of file and the
  // destructor's joins would hang.
  close(out[1]);
  close(err[1]);
  out_thread_ = std::thread([this, fd = out[0]] { Reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { Reader(fd, &err_); });
}

GatewayProcess::~GatewayProcess() {
  // A zero timeout still checks once, so a child that has already ended is reaped, not killed.
  if (Wait(std::chrono::milliseconds(0)) == -1) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The readers use this object's members, so they must finish before it goes; each ends at end of
  // file on its pipe.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (pidfd_ >= 0) close(pidfd_);
}

// Runs on its own thread and owns fd. A chunk may end in mid-line, so the rest waits in buf:
// "ab\ncd" stores "ab" and keeps "cd" for the next read.
void GatewayProcess::Reader(int fd, std::vector<std::string>* lines) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines->push_back(buf.substr(0, nl));
      }
      cv_.notify_all();
      buf.erase(0, nl + 1);
    }
  }
  close(fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted after this reader's last push, so a count of 2 means that both vectors are final.
    ++readers_done_;
  }
  cv_.notify_all();
}

bool GatewayProcess::WaitOutputClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return readers_done_ == 2; });
}

std::optional<std::string> GatewayProcess::WaitForLine(
    const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  // The predicate runs before the first sleep too, so a line that came earlier is found at once.
  // Each scan starts at the oldest line, so repeated calls return the same match.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : out_) {
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

int GatewayProcess::WaitForCount(const std::string& needle, int count,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  int seen = 0;
  cv_.wait_for(lock, timeout, [&] {
    // out_ is cumulative and rescanned on each wakeup; without the reset, lines would be counted
    // twice.
    seen = 0;
    for (const auto& l : out_) seen += l.find(needle) != std::string::npos;
    return seen >= count;
  });
  return seen;
}

std::string GatewayProcess::WaitStarted() {
  auto line = WaitForLine("\"msg\":\"started\"");
  if (!line) return "";
  auto field = [&](const std::string& key) {
    std::string k = "\"" + key + "\":\"";
    size_t p = line->find(k);
    if (p == std::string::npos) return std::string();
    p += k.size();
    return line->substr(p, line->find('"', p) - p);
  };
  std::string network = field("network");
  std::string address = field("address");
  if (network == "unix") return "unix:" + address;
  // "[::]:port" listens everywhere; dial loopback.
  if (address.rfind("[::]:", 0) == 0) return "127.0.0.1:" + address.substr(5);
  return address;
}

void GatewayProcess::Signal(int sig) { kill(pid_, sig); }

int GatewayProcess::Wait(std::chrono::milliseconds timeout) {
  // A reaped pid can't be waited for again, so later calls use the cached status.
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Rounded up, so that a remaining 0.4 ms becomes a 1 ms wait instead of an early timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      // The result doesn't matter: whether the poll ended by exit, timeout or interruption, the
      // loop asks waitpid again.
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(
          std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::vector<std::string> GatewayProcess::StdoutLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::vector<std::string> GatewayProcess::StderrLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string TempPath(const std::string& name) {
  // The pid separates test processes and the counter separates calls within one: pid 42 and name
  // "s" first give /tmp/tarsel-test-42-0-s.
  static std::atomic<int> counter{0};
  return "/tmp/tarsel-test-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + name;
}

ep::ProcessingRequest Headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  ep::ProcessingRequest req;
  auto* map = req.mutable_request_headers()->mutable_headers();
  for (auto& [k, v] : headers) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return req;
}

ep::ProcessingRequest Body(const std::string& body) {
  ep::ProcessingRequest req;
  req.mutable_request_body()->set_body(body);
  req.mutable_request_body()->set_end_of_stream(true);
  return req;
}

void SetRoute(ep::ProcessingRequest& req, const std::string& protocol,
              const std::string& version) {
  google::protobuf::Struct selector;
  (*selector.mutable_fields())["protocol"].set_string_value(protocol);
  // An empty version leaves the field absent instead of set to "".
  if (!version.empty())
    (*selector.mutable_fields())["version"].set_string_value(version);
  auto& route = (*req.mutable_attributes())["xds.route_metadata"];
  auto& fm = (*route.mutable_fields())["filter_metadata"];
  *(*fm.mutable_struct_value()->mutable_fields())["tarsel.ai.observation"]
       .mutable_struct_value() = selector;
}

Exchange RunExchange(
    const std::shared_ptr<grpc::Channel>& channel,
    const std::vector<ep::ProcessingRequest>& requests,
    const std::vector<std::pair<std::string, std::string>>& metadata) {
  auto stub = ep::ExternalProcessor::NewStub(channel);
  grpc::ClientContext ctx;
  // One deadline covers the whole stream, so a stalled peer ends the exchange with an error status
  // instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (auto& [k, v] : metadata) ctx.AddMetadata(k, v);
  auto stream = stub->Process(&ctx);
  Exchange ex;
  for (const auto& r : requests) {
    // A failed write or read means that the stream has ended; the loop stops, and Finish below
    // supplies the reason.
    if (!stream->Write(r)) break;
    ep::ProcessingResponse resp;
    if (!stream->Read(&resp)) break;
    ex.responses.push_back(std::move(resp));
  }
  stream->WritesDone();
  // Finish comes after the remaining messages are read, so responses may hold more entries than
  // there were requests.
  ep::ProcessingResponse extra;
  while (stream->Read(&extra)) ex.responses.push_back(extra);
  ex.status = stream->Finish();
  return ex;
}

}  // namespace tarsel::testing
