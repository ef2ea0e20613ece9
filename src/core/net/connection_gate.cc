#include "core/net/connection_gate.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/net/tcp.h"

namespace tarsel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceBytes = sizeof kPreface - 1;  // 24
constexpr size_t kFrameHeaderBytes = 9;
constexpr unsigned char kSettingsFrame = 0x4;
constexpr unsigned char kAckFlag = 0x1;
// A client's first SETTINGS frame carries a handful of six-byte entries.
constexpr uint32_t kMaxSettingsBytes = 16384;

// Accepts taken per wake-up of the loop, so that expiring handshakes and
// checking admitted connections are not held back by a connect flood.
constexpr int kAcceptsPerWake = 64;
// Pause of accepting when descriptors or kernel memory run out and the
// spare descriptor cannot make room.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most one warning of a kind per this time.
constexpr auto kWarnEvery = std::chrono::seconds(10);

// Tags of the loop's own descriptors in epoll data; connections use their
// descriptor number, which is never negative.
constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Bytes the allocator has handed out and not taken back; -1 where unknown.
// Unlike the resident size it falls as soon as memory is freed, trimmed or
// not.
int64_t HeapInUse() {
#ifdef __GLIBC__
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#else
  return -1;
#endif
}

// Bytes a TCP connection has received; -1 for other sockets.
int64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) +
                sizeof info.tcpi_bytes_received) {
    return -1;
  }
  return static_cast<int64_t>(info.tcpi_bytes_received);
}

// After a cut, time for the transport to drop the connection before the
// heap is looked at again.
constexpr auto kCutHoldoff = std::chrono::milliseconds(500);

}  // namespace

ConnectionGate::Handshake ConnectionGate::Check(const unsigned char* head,
                                                size_t n) {
  if (std::memcmp(head, kPreface, std::min(n, kPrefaceBytes)) != 0)
    return Handshake::kInvalid;
  if (n < kPrefaceBytes + kFrameHeaderBytes) return Handshake::kIncomplete;
  const unsigned char* f = head + kPrefaceBytes;
  const uint32_t length = (uint32_t{f[0]} << 16) | (uint32_t{f[1]} << 8) | f[2];
  const bool stream_zero =
      (f[5] & 0x7f) == 0 && f[6] == 0 && f[7] == 0 && f[8] == 0;
  if (f[3] != kSettingsFrame || (f[4] & kAckFlag) != 0 || !stream_zero ||
      length % 6 != 0 || length > kMaxSettingsBytes) {
    return Handshake::kInvalid;
  }
  return Handshake::kComplete;
}

ConnectionGate::ConnectionGate(GateLimits limits,
                               std::function<void(int fd)> admit,
                               std::function<void()> closed, log::Logger logger)
    : limits_(limits),
      admit_(std::move(admit)),
      closed_(std::move(closed)),
      logger_(std::move(logger)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_(OpenSpare()) {}

ConnectionGate::~ConnectionGate() {
  for (int fd : {epoll_, wake_, spare_}) {
    if (fd >= 0) close(fd);
  }
}

void ConnectionGate::Stop() {
  stopping_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
}

GateStats ConnectionGate::Stats() {
  base::MutexLock lock(&mu_);
  return stats_;
}

void ConnectionGate::Warn(WarnKind kind, std::string_view msg,
                          std::initializer_list<log::Attr> attrs) {
  Clock::time_point& last = last_warn_[static_cast<int>(kind)];
  const Clock::time_point now = Clock::now();
  if (last != Clock::time_point{} && now - last < kWarnEvery) return;
  last = now;
  logger_.Warn(msg, attrs);
}

Error ConnectionGate::Run(int listen_fd) {
  if (epoll_ < 0 || wake_ < 0) return Errno("accept: epoll", errno);
  const int flags = fcntl(listen_fd, F_GETFL);
  if (flags < 0 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return Errno("accept: fcntl", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0)
    return Errno("accept: epoll_ctl", errno);
  ev.data.u64 = kListenTag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd, &ev) != 0)
    return Errno("accept: epoll_ctl", errno);
  listening_ = true;

  Error result;
  epoll_event events[128];
  next_check_ = Clock::now() + limits_.closed_check;
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake = next_check_;
    if (limits_.heap_limit_bytes > 0) wake = std::min(wake, next_heap_check_);
    if (const Pending* p = FirstPending()) wake = std::min(wake, p->deadline);
    if (!listening_) wake = std::min(wake, resume_at_);
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, {}));
    int n = epoll_wait(epoll_, events, std::size(events),
                       static_cast<int>(std::min<int64_t>(wait.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      result = Errno("accept: epoll_wait", errno);
      break;
    }
    bool accept_ready = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) continue;  // stopping_ is set
      if (tag == kListenTag) {
        accept_ready = true;
        continue;
      }
      OnReadable(static_cast<int>(tag), events[i].events);
    }
    now = Clock::now();
    if (!listening_ && now >= resume_at_) {
      ev.events = EPOLLIN;
      ev.data.u64 = kListenTag;
      listening_ = epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_fd, &ev) == 0;
      accept_ready = listening_;
    }
    if (accept_ready && !stopping_.load()) {
      if (Error err = Accept(listen_fd)) {
        result = err;
        break;
      }
    }
    now = Clock::now();
    ExpireHandshakes(now);
    if (now >= next_check_) CheckClosed();
    if (limits_.heap_limit_bytes > 0 && now >= next_heap_check_) CheckHeap(now);
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_fd, nullptr);
  for (const Pending& p : pending_) {
    if (IsPending(p)) ClosePending(p.fd, nullptr);
  }
  pending_.clear();
  return result;
}

Error ConnectionGate::Accept(int listen_fd) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      switch (err) {
        case EAGAIN:
          return Error();
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          Count([](GateStats& s) { ++s.no_descriptors; });
          Warn(WarnKind::kDescriptors,
               "ext_proc accept failed: out of file descriptors or memory",
               {{"error", Errno("accept", err)},
                {"pending", pending_count_},
                {"live", live_count_}});
          // The spare descriptor makes room to take the connection off the
          // backlog and close it, rather than leave the client waiting;
          // without it, accepting pauses so that the loop does not spin.
          if (spare_ >= 0) {
            close(spare_);
            int drop = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (drop >= 0) close(drop);
            spare_ = OpenSpare();
          }
          if (spare_ < 0) PauseAccepting(listen_fd);
          return Error();
        }
        default:
          return Errno("accept", err);
      }
    }
    if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The descriptor number came back: whatever was admitted on it before
    // has been closed.
    if (static_cast<size_t>(fd) < live_.size() && live_[fd].used) {
      live_[fd].used = false;
      --live_count_;
      Count([](GateStats& s) {
        ++s.closed;
        --s.live;
      });
      if (closed_) closed_();
    }
    if (pending_count_ + live_count_ >= limits_.max_connections) {
      CheckClosed();
      if (pending_count_ + live_count_ >= limits_.max_connections &&
          !EvictOldest()) {
        Count([](GateStats& s) { ++s.refused; });
        close(fd);
        Warn(WarnKind::kCap,
             "ext_proc connection refused: connection limit reached",
             {{"max_connections", limits_.max_connections}});
        continue;
      }
    }
    AddPending(fd);
  }
  return Error();
}

void ConnectionGate::PauseAccepting(int listen_fd) {
  epoll_event ev{};
  ev.data.u64 = kListenTag;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_fd, &ev) == 0) {
    listening_ = false;
    resume_at_ = Clock::now() + kAcceptPause;
  }
}

void ConnectionGate::AddPending(int fd) {
  if (static_cast<size_t>(fd) >= pending_seq_.size())
    pending_seq_.resize(static_cast<size_t>(fd) + 1, 0);
  const uint64_t seq = ++seq_;
  pending_seq_[fd] = seq;
  ++pending_count_;
  pending_.push_back(
      Pending{fd, seq, Clock::now() + limits_.handshake_timeout});
  Count([](GateStats& s) { ++s.pending; });
  epoll_event ev{};
  // Edge-triggered: a handshake that is still short is peeked at again only
  // when more bytes arrive.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = static_cast<uint64_t>(fd);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ClosePending(fd, &GateStats::rejected);
  }
}

void ConnectionGate::OnReadable(int fd, uint32_t events) {
  if (static_cast<size_t>(fd) >= pending_seq_.size() || pending_seq_[fd] == 0)
    return;
  unsigned char head[kPrefaceBytes + kFrameHeaderBytes];
  ssize_t n = recv(fd, head, sizeof head, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  Handshake h =
      n > 0 ? Check(head, static_cast<size_t>(n)) : Handshake::kInvalid;
  if (h == Handshake::kIncomplete &&
      (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    h = Handshake::kInvalid;  // the client will send no more
  }
  switch (h) {
    case Handshake::kIncomplete:
      return;
    case Handshake::kInvalid:
      ClosePending(fd, &GateStats::rejected);
      return;
    case Handshake::kComplete:
      break;
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  pending_seq_[fd] = 0;
  --pending_count_;
  if (static_cast<size_t>(fd) >= live_.size())
    live_.resize(static_cast<size_t>(fd) + 1);
  live_[fd] = Live{Identify(fd), true, Clock::now()};
  ++live_count_;
  Count([](GateStats& s) {
    --s.pending;
    ++s.live;
    ++s.admitted;
  });
  admit_(fd);
}

void ConnectionGate::ClosePending(int fd, uint64_t GateStats::*reason) {
  pending_seq_[fd] = 0;
  --pending_count_;
  // Counted before the client can see the close.
  Count([reason](GateStats& s) {
    --s.pending;
    if (reason) ++(s.*reason);
  });
  close(fd);  // also leaves the epoll set
}

bool ConnectionGate::IsPending(const Pending& p) const {
  return pending_seq_[p.fd] == p.seq;
}

const ConnectionGate::Pending* ConnectionGate::FirstPending() {
  while (!pending_.empty() && !IsPending(pending_.front()))
    pending_.pop_front();
  return pending_.empty() ? nullptr : &pending_.front();
}

void ConnectionGate::ExpireHandshakes(Clock::time_point now) {
  for (const Pending* p = FirstPending(); p && p->deadline <= now;
       p = FirstPending()) {
    ClosePending(p->fd, &GateStats::timed_out);
    pending_.pop_front();
  }
}

bool ConnectionGate::EvictOldest() {
  const Pending* p = FirstPending();
  if (!p) return false;
  ClosePending(p->fd, &GateStats::evicted);
  pending_.pop_front();
  return true;
}

void ConnectionGate::CheckClosed() {
  next_check_ = Clock::now() + limits_.closed_check;
  if (live_count_ == 0) return;
  int gone = 0;
  for (size_t fd = 0; fd < live_.size(); ++fd) {
    Live& l = live_[fd];
    if (!l.used || Identify(static_cast<int>(fd)) == l.id) continue;
    l.used = false;
    ++gone;
  }
  if (gone == 0) return;
  live_count_ -= gone;
  Count([gone](GateStats& s) {
    s.closed += static_cast<uint64_t>(gone);
    s.live -= gone;
  });
  if (closed_) closed_();
}

void ConnectionGate::CheckHeap(Clock::time_point now) {
  next_heap_check_ = now + limits_.heap_check;
  const int64_t heap = HeapInUse();
  if (heap <= limits_.heap_limit_bytes || live_count_ == 0) return;
  int victim = -1;
  double victim_rate = -1;
  Clock::time_point victim_admitted{};
  for (size_t i = 0; i < live_.size(); ++i) {
    const Live& l = live_[i];
    if (!l.used) continue;
    const int fd = static_cast<int>(i);
    if (Identify(fd) != l.id) continue;  // closed; CheckClosed counts it
    const int64_t bytes = BytesReceived(fd);
    const double age =
        std::max(1.0, std::chrono::duration<double>(now - l.admitted).count());
    const double rate = bytes < 0 ? 0 : static_cast<double>(bytes) / age;
    if (rate > victim_rate ||
        (rate == victim_rate && l.admitted > victim_admitted)) {
      victim = fd;
      victim_rate = rate;
      victim_admitted = l.admitted;
    }
  }
  const int own = victim < 0 ? -1 : HoldSame(victim);
  if (own < 0) return;
  next_heap_check_ = now + kCutHoldoff;
  // Counted and told before the peer can see the cut.
  Count([](GateStats& s) { ++s.cut; });
  Warn(WarnKind::kHeap, "ext_proc connection cut: heap limit exceeded",
       {{"heap_bytes", heap},
        {"heap_limit_bytes", limits_.heap_limit_bytes},
        {"received_bytes_per_second", static_cast<int64_t>(victim_rate)}});
  ::shutdown(own, SHUT_RDWR);
  close(own);
}

ConnectionGate::SocketId ConnectionGate::Identify(int fd) {
  SocketId id;
  struct stat st {};
  if (fstat(fd, &st) != 0) return id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  socklen_t len = sizeof id.cookie;
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &id.cookie, &len) != 0)
    id.cookie = 0;
  return id;
}

int ConnectionGate::HoldSame(int fd) {
  // The descriptor is the transport's, which may close it at any moment and
  // see the number reused by an unrelated socket. A duplicate holds on to
  // whatever socket the number refers to now: checked through it and shut
  // down through it, that is the same socket, never a later one.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0 && (errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
    close(spare_);
    own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    spare_ = OpenSpare();
  }
  if (own >= 0 && Identify(own) != live_[fd].id) {
    close(own);
    own = -1;
  }
  return own;
}

}  // namespace tarsel::net
