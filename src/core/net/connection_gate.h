// The ext_proc accept loop: admits a connection to the HTTP/2 server only
// once it has sent the client preface and the head of its SETTINGS frame,
// closes connections that have not done so within a deadline, caps the
// connections held at once and notices when admitted ones close. One thread
// and one epoll set serve every connection still in its handshake.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/error.h"
#include "core/log/logger.h"

namespace tarsel::net {

struct GateLimits {
  // Connections held at once: admitted ones and those still in their
  // handshake. At the cap the oldest connection still in its handshake makes
  // room for a new one; with none, the new one is closed.
  int max_connections = 1024;
  // Time a new connection has to send the client preface and the head of its
  // SETTINGS frame.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(5);
  // How often admitted connections are checked for having closed.
  std::chrono::milliseconds closed_check = std::chrono::seconds(1);
  // Heap in use above which one admitted connection is cut (its socket shut
  // down, so that the transport drops it and what it holds): the one that
  // received the most bytes per second of its life (TCP), else the newest.
  // For what the transport cannot bound itself, such as a header block that
  // never ends. Zero: never.
  int64_t heap_limit_bytes = 0;
  std::chrono::milliseconds heap_check = std::chrono::milliseconds(100);
};

// What the gate has done so far; for logs and tests.
struct GateStats {
  uint64_t admitted = 0;
  uint64_t timed_out = 0;  // closed at the handshake deadline
  uint64_t rejected = 0;   // closed for not speaking HTTP/2
  uint64_t evicted = 0;    // closed in their handshake to make room
  uint64_t refused = 0;    // closed at once, the cap being held by admitted
  uint64_t no_descriptors = 0;  // accepts that failed for lack of descriptors
  uint64_t closed = 0;          // admitted connections seen closed
  uint64_t cut = 0;             // admitted connections cut over the heap limit
  int pending = 0;              // in their handshake now
  int live = 0;                 // admitted and still open
};

class ConnectionGate {
 public:
  // `admit` takes over a connection's descriptor (non-blocking,
  // close-on-exec). `closed` runs on the gate's thread after admitted
  // connections have been seen closed; may be empty. Warnings (rate-limited)
  // go to `logger`.
  ConnectionGate(GateLimits limits, std::function<void(int fd)> admit,
                 std::function<void()> closed, log::Logger logger);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Accepts on `listen_fd` until Stop; returns none then, or an error when
  // accepting fails for good. Connections still in their handshake are
  // closed on the way out; admitted ones belong to `admit`'s owner.
  Error Run(int listen_fd);

  // Makes Run return; safe from any thread, before or during Run.
  void Stop();

  GateStats Stats();

  // Whether `head` (the first bytes a client sent) may still be, or already
  // is, an HTTP/2 client preface followed by a SETTINGS frame header.
  enum class Handshake { kIncomplete, kComplete, kInvalid };
  static Handshake Check(const unsigned char* head, size_t n);

 private:
  struct Pending {
    int fd;
    uint64_t seq;  // tells this connection from a later one on the same fd
    std::chrono::steady_clock::time_point deadline;
  };
  // Which socket a descriptor refers to. The cookie is never reused while
  // the system runs (0 where the kernel has none); the inode backs it up.
  struct SocketId {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t cookie = 0;
    bool operator==(const SocketId&) const = default;
  };
  static SocketId Identify(int fd);
  // An admitted descriptor and the socket it referred to, so that a
  // descriptor number taken again by something else is told apart.
  struct Live {
    SocketId id;
    bool used = false;
    std::chrono::steady_clock::time_point admitted{};
  };
  enum class WarnKind { kDescriptors, kCap, kHeap, kCount };

  Error Accept(int listen_fd);
  void PauseAccepting(int listen_fd);
  void AddPending(int fd);
  void OnReadable(int fd, uint32_t events);
  // Closes a connection in its handshake, counting it under `reason` (if
  // any).
  void ClosePending(int fd, uint64_t GateStats::*reason);
  bool IsPending(const Pending& p) const;
  // The oldest connection still in its handshake, or null.
  const Pending* FirstPending();
  void ExpireHandshakes(std::chrono::steady_clock::time_point now);
  bool EvictOldest();
  void CheckClosed();
  void CheckHeap(std::chrono::steady_clock::time_point now);
  // A descriptor of our own for the socket admitted on `fd`, if `fd` still
  // refers to it; -1 otherwise.
  int HoldSame(int fd);
  void Warn(WarnKind kind, std::string_view msg,
            std::initializer_list<log::Attr> attrs);
  template <typename F>
  void Count(F f) {
    base::MutexLock lock(&mu_);
    f(stats_);
  }

  const GateLimits limits_;
  const std::function<void(int)> admit_;
  const std::function<void()> closed_;
  const log::Logger logger_;
  const int epoll_;
  const int wake_;  // eventfd written by Stop
  std::atomic<bool> stopping_{false};

  // The rest is the loop's own.
  int spare_;  // closed to accept and drop when descriptors run out
  bool listening_ = false;
  std::chrono::steady_clock::time_point resume_at_{};
  // In accept order, which is deadline order; entries of connections that
  // have left their handshake are skipped.
  std::deque<Pending> pending_;
  std::vector<uint64_t> pending_seq_;  // by descriptor; 0: not pending
  uint64_t seq_ = 0;
  int pending_count_ = 0;
  std::vector<Live> live_;  // by descriptor
  int live_count_ = 0;
  std::chrono::steady_clock::time_point
      last_warn_[static_cast<int>(WarnKind::kCount)]{};
  std::chrono::steady_clock::time_point next_check_{};
  std::chrono::steady_clock::time_point next_heap_check_{};

  base::Mutex mu_;
  GateStats stats_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsel::net
