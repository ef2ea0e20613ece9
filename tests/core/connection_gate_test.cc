#include "core/net/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/tcp.h"

namespace tarsel::net {
namespace {

using namespace std::chrono_literals;
using Handshake = ConnectionGate::Handshake;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A SETTINGS frame header announcing one entry, and the entry.
const std::string kSettings(
    "\x00\x00\x06\x04\x00\x00\x00\x00\x00"
    "\x00\x04\x00\x01\x00\x00",
    15);

TEST(ConnectionGate, ChecksThePrefaceAndTheFirstFrameHeader) {
  auto with_frame = [](std::string header) { return kPreface + header; };
  struct Case {
    const char* name;
    std::string head;
    Handshake want;
  } cases[] = {
      {"nothing yet", "", Handshake::kIncomplete},
      {"part of the preface", kPreface.substr(0, 10), Handshake::kIncomplete},
      {"preface alone", kPreface, Handshake::kIncomplete},
      {"preface and part of a frame header", with_frame(std::string(4, '\0')),
       Handshake::kIncomplete},
      {"preface and SETTINGS", with_frame(kSettings.substr(0, 9)),
       Handshake::kComplete},
      {"empty SETTINGS", with_frame(std::string("\0\0\0\x04\0\0\0\0\0", 9)),
       Handshake::kComplete},
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\n", Handshake::kInvalid},
      {"TLS hello", "\x16\x03\x01\x02\x00", Handshake::kInvalid},
      {"HEADERS first",
       with_frame(std::string("\0\0\x06\x01\x04\0\0\0\x01", 9)),
       Handshake::kInvalid},
      {"SETTINGS ack first",
       with_frame(std::string("\0\0\0\x04\x01\0\0\0\0", 9)),
       Handshake::kInvalid},
      {"SETTINGS on a stream",
       with_frame(std::string("\0\0\x06\x04\0\0\0\0\x03", 9)),
       Handshake::kInvalid},
      {"SETTINGS of a length no entries make",
       with_frame(std::string("\0\0\x07\x04\0\0\0\0\0", 9)),
       Handshake::kInvalid},
      {"SETTINGS of 1 MiB",
       with_frame(std::string("\x10\0\0\x04\0\0\0\0\0", 9)),
       Handshake::kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionGate::Check(
                  reinterpret_cast<const unsigned char*>(c.head.data()),
                  c.head.size()),
              c.want)
        << c.name;
  }
}

// Records warnings.
class Warnings final : public log::Sink {
 public:
  std::string RenderBound(const log::Attr&) const override { return ""; }
  void Write(log::Level, std::string_view msg, std::string_view,
             std::span<const log::Attr>) override {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.emplace_back(msg);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

// A gate on a loopback listener, run on a thread of its own; admitted
// descriptors are kept for the test.
class GateFixture {
 public:
  // `on_admit`, when set, runs on the gate's thread for each admitted
  // descriptor before the fixture keeps it, as the transport would.
  explicit GateFixture(GateLimits limits,
                       std::function<void(int fd)> on_admit = nullptr)
      : warnings_(std::make_shared<Warnings>()) {
    Result<int> fd = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    listen_fd_ = *fd;
    port_ = std::stoi(LocalAddress(listen_fd_)
                          .substr(LocalAddress(listen_fd_).rfind(':') + 1));
    gate_ = std::make_unique<ConnectionGate>(
        limits,
        [this, on_admit = std::move(on_admit)](int fd) {
          if (on_admit) on_admit(fd);
          std::lock_guard<std::mutex> lock(mu_);
          admitted_.push_back(fd);
          cv_.notify_all();
        },
        [this] {
          std::lock_guard<std::mutex> lock(mu_);
          ++closed_calls_;
          cv_.notify_all();
        },
        log::Logger(warnings_, log::Level::kInfo));
    thread_ = std::thread([this] { run_error_ = gate_->Run(listen_fd_); });
  }
  ~GateFixture() {
    gate_->Stop();
    thread_.join();
    for (int fd : admitted_) close(fd);
    close(listen_fd_);
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ConnectSocket(fd);
    return fd;
  }
  void ConnectSocket(int fd) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  // Waits until `n` connections have been admitted; returns them.
  std::vector<int> WaitAdmitted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return admitted_.size() >= n; });
    return admitted_;
  }
  bool WaitClosedCall() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return closed_calls_ > 0; });
  }
  // Forgets an admitted descriptor the test has closed itself.
  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(admitted_, fd);
  }

  ConnectionGate& gate() { return *gate_; }
  Warnings& warnings() { return *warnings_; }

 private:
  std::shared_ptr<Warnings> warnings_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<ConnectionGate> gate_;
  std::thread thread_;
  Error run_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> admitted_;
  int closed_calls_ = 0;
};

// True once the peer has closed `fd` (within 10 s).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(ConnectionGate,
     AdmitsAfterTheHandshakeWithItsBytesUnreadAndClosesLaggards) {
  GateFixture f({.max_connections = 16, .handshake_timeout = 300ms});
  const auto t0 = std::chrono::steady_clock::now();
  int silent = f.Connect();
  int partial = f.Connect();
  Send(partial, kPreface.substr(0, 12));
  int http1 = f.Connect();
  Send(http1, "GET /healthz HTTP/1.1\r\n\r\n");
  int good = f.Connect();
  // In two pieces, as a slow client may send them.
  Send(good, kPreface);
  Send(good, kSettings);

  std::vector<int> admitted = f.WaitAdmitted(1);
  ASSERT_EQ(admitted.size(), 1u);
  // The transport reads the handshake itself: nothing was consumed.
  char got[64];
  ssize_t n = recv(admitted[0], got, sizeof got, MSG_DONTWAIT);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0),
            kPreface + kSettings);

  EXPECT_TRUE(ClosedByPeer(http1));
  EXPECT_TRUE(ClosedByPeer(silent));
  EXPECT_TRUE(ClosedByPeer(partial));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  GateStats s = f.gate().Stats();
  EXPECT_EQ(s.admitted, 1u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.timed_out, 2u);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.live, 1);
  for (int fd : {silent, partial, http1, good}) close(fd);
}

TEST(ConnectionGate,
     AtTheCapTheOldestHandshakeMakesRoomAndThenNewOnesAreRefused) {
  GateFixture f(
      {.max_connections = 2, .handshake_timeout = 1h, .closed_check = 20ms});
  int old_silent = f.Connect();
  int young_silent = f.Connect();
  int first = f.Connect();
  Send(first, kPreface + kSettings);
  EXPECT_TRUE(ClosedByPeer(old_silent));  // evicted for `first`
  ASSERT_EQ(f.WaitAdmitted(1).size(), 1u);
  int second = f.Connect();
  Send(second, kPreface + kSettings);
  EXPECT_TRUE(ClosedByPeer(young_silent));  // evicted for `second`
  std::vector<int> admitted = f.WaitAdmitted(2);
  ASSERT_EQ(admitted.size(), 2u);

  // Both places are held by admitted connections: a third is refused at
  // once, with one warning however many follow.
  int refused = f.Connect();
  int refused_too = f.Connect();
  EXPECT_TRUE(ClosedByPeer(refused));
  EXPECT_TRUE(ClosedByPeer(refused_too));
  GateStats s = f.gate().Stats();
  EXPECT_EQ(s.evicted, 2u);
  EXPECT_EQ(s.refused, 2u);
  EXPECT_EQ(f.warnings().Messages(),
            std::vector<std::string>{
                "ext_proc connection refused: connection limit reached"});

  // Once the transport closes one, it is noticed and its place is free.
  close(admitted[0]);
  f.Forget(admitted[0]);
  EXPECT_TRUE(f.WaitClosedCall());
  int later = f.Connect();
  Send(later, kPreface + kSettings);
  EXPECT_EQ(f.WaitAdmitted(2).size(), 2u);
  s = f.gate().Stats();
  EXPECT_EQ(s.closed, 1u);
  EXPECT_EQ(s.live, 2);
  for (int fd :
       {old_silent, young_silent, first, second, refused, refused_too, later}) {
    close(fd);
  }
}

TEST(ConnectionGate, OverTheHeapLimitCutsTheBusiestAdmittedSocketOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator replaces glibc's, whose heap figures then
  // stay near zero: the limit is never exceeded.
  GTEST_SKIP() << "needs glibc's allocator";
#endif
  // An unrelated TCP socket that has received more than any admitted one.
  Result<int> other_listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(other_listener.ok());
  const std::string other_addr = LocalAddress(*other_listener);
  int other_peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(
      std::stoi(other_addr.substr(other_addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(other_peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            0);
  int other = accept4(*other_listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(other, 0);
  Send(other_peer, std::string(64 << 10, 'o'));

  // The first admitted descriptor is closed by "the transport" and its
  // number taken by the unrelated socket; the gate's thread then waits until
  // two more connections have sent their handshakes, so that both are
  // admitted before the heap is looked at again.
  std::promise<void> entered, release;
  bool first = true;
  GateFixture f({.max_connections = 16,
                 .handshake_timeout = 1h,
                 .closed_check = 1h,  // only the cut looks at descriptors
                 .heap_limit_bytes = 1,
                 .heap_check = 10ms},
                [&](int fd) {
                  if (!first) return;
                  first = false;
                  close(fd);
                  dup2(other, fd);
                  entered.set_value();
                  release.get_future().wait();
                });
  int reused = f.Connect();
  Send(reused, kPreface + kSettings);
  entered.get_future().wait();
  int quiet = f.Connect();
  Send(quiet, kPreface + kSettings);
  int busy = f.Connect();
  Send(busy, kPreface + kSettings + std::string(32 << 10, '\0'));
  release.set_value();

  EXPECT_TRUE(ClosedByPeer(busy));
  char c;
  for (int fd : {quiet, other_peer}) {
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);  // not shut down
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_GE(f.gate().Stats().cut, 1u);
  EXPECT_EQ(
      f.warnings().Messages(),
      std::vector<std::string>{"ext_proc connection cut: heap limit exceeded"});
  for (int fd : {reused, quiet, busy, other, other_peer, *other_listener})
    close(fd);
}

TEST(ConnectionGate, OutOfDescriptorsDropsTheConnectionAndWarnsOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own; with the
  // process out of descriptors they report valid objects as invalid.
  GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
  GateFixture f({.max_connections = 100, .handshake_timeout = 1h});
  // Client sockets first: connecting them needs no new descriptor.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(clients.back() + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  for (int c : clients) f.ConnectSocket(c);
  for (int c : clients) EXPECT_TRUE(ClosedByPeer(c));
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  GateStats s = f.gate().Stats();
  EXPECT_EQ(s.no_descriptors, 3u);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(f.warnings().Messages(),
            std::vector<std::string>{
                "ext_proc accept failed: out of file descriptors or memory"});
  // With descriptors back, connections are admitted again.
  int later = f.Connect();
  Send(later, kPreface + kSettings);
  EXPECT_EQ(f.WaitAdmitted(1).size(), 1u);
  for (int fd : clients) close(fd);
  close(later);
}

}  // namespace
}  // namespace tarsel::net
