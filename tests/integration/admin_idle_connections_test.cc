// Thousands of idle, half-sent requests on the admin port of the real
// binary must not take the probes down.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/loopback.h"

namespace tarsel::testing {
namespace {

using tarsel::testing::ConnectLoopback;

using tarsel::testing::FreePort;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends one request on a connection of its own and returns all that comes
// back until the server closes; empty when nothing came within 5 seconds.
std::string Probe(int port, const std::string& path) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string got;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(req.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    ssize_t n;
    while (poll(&p, 1, 5000) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// Sockets the process holds open.
int OpenSockets(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t n =
        readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 &&
        std::string_view(target, static_cast<size_t>(n)).starts_with("socket:"))
      ++count;
  }
  closedir(d);
  return count;
}

// A line of /proc/<pid>/status or /proc/<pid>/limits that starts with
// `key`, or empty.
std::string ProcLine(pid_t pid, const std::string& file,
                     const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line;
  return "";
}

long RssKiB(pid_t pid) {
  std::string line = ProcLine(pid, "status", "VmRSS:");
  return line.empty() ? -1 : std::stol(line.substr(6));
}

TEST(AdminIdleConnections, ProbesAnswerWhileThousandsOfRequestsAreHalfSent) {
  constexpr int kHeld = 2000;
  // This process holds the client ends; the gateway, which inherits the
  // limit, holds the server ends.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kHeld + 200) {
    ASSERT_GE(lim.rlim_max, rlim_t{kHeld + 200})
        << "hard limit on open files too low";
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }

  int port = FreePort();
  GatewayProcess gw(
      {"--addr", "127.0.0.1:0", "--observability-json",
       R"({"Metrics":{"Prometheus":{"Port":)" + std::to_string(port) + "}}}"});
  ASSERT_FALSE(gw.WaitStarted().empty());
  ASSERT_TRUE(gw.WaitForLine("admin endpoint listening"));
  const int sockets_before = OpenSockets(gw.pid());
  const long rss_before = RssKiB(gw.pid());
  // Readiness follows the serving task, which may begin after both lines:
  // wait for it as a probe would, so that the "/readyz" below measures the
  // held connections and not start-up. (After the count of sockets: the
  // server may still hold a probe's socket for a moment.)
  {
    const auto until = Clock::now() + 10s;
    while (!Probe(port, "/readyz").starts_with("HTTP/1.1 200 OK\r\n")) {
      ASSERT_LT(Clock::now(), until) << "never ready";
      poll(nullptr, 0, 20);
    }
  }

  struct Held {
    int fd;
    Clock::time_point opened;
    std::optional<Clock::duration> dropped_after;
  };
  std::vector<Held> held;
  held.reserve(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i << " refused";
    held.push_back(Held{fd, Clock::now(), std::nullopt});
    const char half[] = "GET /healthz HT";
    ASSERT_EQ(send(fd, half, sizeof half - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof half - 1));
  }
  for (const std::string path : {"/healthz", "/readyz"}) {
    auto t0 = Clock::now();
    std::string got = Probe(port, path);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << path << ": " << got;
    std::printf("%s answered in %.1f ms with %d half-sent requests open\n",
                path.c_str(),
                std::chrono::duration<double, std::milli>(took).count(), kHeld);
  }
  // Connections are accepted in turn, so the probes' answers mean that the
  // gateway has taken every held one, not merely the kernel's backlog.
  EXPECT_GE(OpenSockets(gw.pid()), sockets_before + kHeld)
      << "the gateway did not accept every connection";
  const long rss_held = RssKiB(gw.pid());
  std::istringstream limits(
      ProcLine(gw.pid(), "limits", "Max open files").substr(14));
  std::string soft, hard;
  limits >> soft >> hard;
  std::printf(
      "gateway RSS %ld KiB before, %ld KiB with them open (%ld B per "
      "connection); open files limit %s soft, %s hard\n",
      rss_before, rss_held, (rss_held - rss_before) * 1024 / kHeld,
      soft.c_str(), hard.c_str());

  // The header limit drops each of them, unanswered, 5 seconds after it
  // began and never before: none was turned away. The drops are awaited as
  // events; only their lower bound is a time.
  std::vector<pollfd> fds;
  for (const Held& h : held) fds.push_back(pollfd{h.fd, POLLIN, 0});
  size_t left = held.size();
  auto deadline = held.back().opened + 60s;
  while (left > 0 && Clock::now() < deadline) {
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0)
      break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[64];
      EXPECT_LE(recv(fds[i].fd, buf, sizeof buf, 0), 0) << "answered";
      held[i].dropped_after = Clock::now() - held[i].opened;
      close(fds[i].fd);
      fds[i].fd = -1;
      --left;
    }
  }
  EXPECT_EQ(left, 0u) << "half-sent requests still open after 60 s";
  for (const Held& h : held) {
    if (!h.dropped_after) {
      close(h.fd);
      continue;
    }
    EXPECT_GE(*h.dropped_after, 4900ms);
  }

  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
