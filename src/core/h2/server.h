// A gRPC server on Debian's libnghttp2: HTTP/2 from the library (with its
// flood and reset protections), gRPC's framing of our own, and one epoll loop
// per CPU thread. Connections are accepted elsewhere (the connection gate)
// and handed over with Admit; each is dealt to a loop in turn and stays on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/h2/call.h"

namespace tarsel::h2 {

// What one peer may make the server hold or do. The defaults suit an ext_proc
// peer (a proxy with one or a few long-lived connections).
struct Limits {
  // Largest request message; larger ones end their call with
  // RESOURCE_EXHAUSTED before any byte of them is kept.
  size_t max_message_bytes = kDefaultMaxMessageBytes;
  // Request header list of one call (names and values plus 32 bytes per
  // field, as HTTP/2 counts them). A larger one resets the stream.
  size_t max_header_list_bytes = 4 << 20;
  // Streams open at once on one connection (advertised in SETTINGS).
  uint32_t max_concurrent_streams = 100;
  // Flow-control windows we grant: per stream and per connection.
  int32_t stream_window_bytes = 1 << 20;
  int32_t connection_window_bytes = 4 << 20;
  // Bytes of partly received messages and request headers held by all
  // connections together; the stream that would go over it is ended with
  // RESOURCE_EXHAUSTED.
  int64_t buffered_bytes = int64_t{256} << 20;
  // A connection whose unsent output exceeds this is not read from until the
  // peer has taken most of it, so that a peer that does not read cannot grow
  // our memory with pings or requests.
  size_t max_output_backlog_bytes = 8 << 20;
  // Outgoing SETTINGS and PING acks queued before the peer counts as
  // misbehaving (library default 1000).
  size_t max_outbound_acks = 1000;
  // Entries in one SETTINGS frame (library default 32).
  size_t max_settings = 32;
  // RST_STREAM frames from the peer: a token bucket (library defaults).
  uint64_t reset_burst = 1000;
  uint64_t reset_rate_per_second = 33;
  // A connection without open streams for this long is sent GOAWAY and
  // closed. Zero: never.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // A connection this old is sent GOAWAY; its streams then have
  // `age_grace` to end before it is closed. Zero: no age limit.
  std::chrono::milliseconds max_age{0};
  std::chrono::milliseconds age_grace = std::chrono::minutes(5);
};

class Server {
 public:
  // `loops` event loops (0: one per CPU the calling thread may run on).
  // Factories must outlive the server.
  Server(Limits limits, int loops = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves calls to `path` ("/package.Service/Method") with `factory`.
  // Before Start only.
  void Register(std::string path, CallHandlerFactory* factory);

  // Starts the loops.
  void Start();

  // Takes over an accepted, non-blocking descriptor; from any thread. After
  // Shutdown has begun the descriptor is closed.
  void Admit(int fd);

  // Sends GOAWAY on every connection, lets open calls run until `deadline`,
  // then closes what is left and stops the loops. Returns when they have
  // stopped.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Runs `task` once on every loop thread; from any thread.
  void PostToAll(const std::function<void()>& task);

  int loop_count() const;
  // Bytes counted against Limits::buffered_bytes now.
  int64_t buffered_bytes() const;
  // Connections open now.
  int connection_count() const;

  // Internals of server.cc.
  class Loop;
  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  bool started_ = false;
};

}  // namespace tarsel::h2
