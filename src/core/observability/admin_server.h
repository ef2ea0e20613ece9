// The admin endpoint: a small plain-HTTP server for operators and
// orchestrators with a liveness probe ("/healthz"), a readiness probe
// ("/readyz") and the metrics scrape. Paths match exactly and every method is
// answered alike. Its failures never stop the gateway: the caller logs them
// and keeps serving ext_proc.
//
// Connections are served by one event loop, so an idle or slow client costs
// a few KiB of memory and a descriptor, never a thread; their number is
// bounded only by the process's limit on open files. A request's line and
// headers (up to 64 KiB together; more gets 431) must arrive within 5
// seconds of its start, or the connection is dropped; a kept-alive
// connection whose next request has not begun 60 seconds after the last
// answer is closed.
//
// Example:
//   AdminServerPtr admin = NewAdminServer(scrape, ready, logger);
//   std::thread serving([&] {
//     if (Error err = admin->Serve()) ...  // already logged; keep going
//   });
//   ...
//   admin->Shutdown(std::chrono::steady_clock::now() + 5s);
//   serving.join();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log/logger.h"

namespace tarsel::observability {

// None means ready. Called on the server's event loop, once per readiness
// probe: it must answer at once (start-up's reads an atomic flag).
using ReadyFunc = std::function<Error()>;

// Renders the metrics exposition for a scrape that sent `accept` as its
// Accept header (empty when absent). Runs on a worker thread of its own, so
// that a slow exposition never holds up the probes; scrapes take turns.
using MetricsHandler = std::function<void(
    const std::string& accept, std::string* content_type, std::string* body)>;

// What the admin endpoint takes from the telemetry provider.
struct ScrapeSource {
  // Listen address, "host:port"; ":9106" listens on all interfaces and port
  // 0 on a free port. Empty (metrics off, or Prometheus port 0) means no
  // admin endpoint at all.
  std::string addr;
  // The scrape path ("/metrics").
  std::string path;
  // The exposition; empty means the scrape path is not routed.
  MetricsHandler metrics;
};

// True for the probe paths, which a scrape path may not take.
bool IsReservedAdminPath(std::string_view path);

class AdminServer {
 public:
  class Impl;
  explicit AdminServer(std::unique_ptr<Impl> impl);
  // Requires that Serve is not running. Connections still open (after a
  // Shutdown whose deadline passed) are cut; a scrape in progress is waited
  // for.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds the address and serves until Shutdown. Returns none after a
  // Shutdown (also one that came first), and an error, logged at ERROR with
  // "addr" and "error", when the port cannot be bound or accepting fails.
  [[nodiscard]] Error Serve();

  // Stops accepting at once, closes idle connections and waits until the
  // requests in progress end or `deadline` passes; then returns the error
  // "context deadline exceeded". Safe to call from another thread than
  // Serve's, before or while it runs.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The configured listen address.
  const std::string& addr() const;

  // The bound TCP port while listening, else 0.
  int port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

using AdminServerPtr = std::unique_ptr<AdminServer>;

// A request's line and headers must have arrived this long after the
// request began (at accept for the first one, at its first byte for the next
// ones on a kept-alive connection), or the connection is dropped unanswered.
inline constexpr std::chrono::milliseconds kHeaderReadLimit{5000};

// A kept-alive connection is closed, by default, when its next request has
// not begun this long after the last answer.
inline constexpr std::chrono::milliseconds kIdleLimit{60000};

// A request's line and headers together may take this many bytes by
// default; a larger request is answered 431 and its connection closed.
inline constexpr size_t kHeaderBytesLimit = 64 << 10;

// Builds the server (nothing is bound yet), or returns none when
// `source.addr` is empty. A scrape path equal to a probe path is left out and
// logged at ERROR. Readiness failures are logged at DEBUG on `logger`.
// `header_read_limit` is the gateway's 5 seconds everywhere but in tests;
// `idle_limit` and `header_bytes_limit` are the operator's.
AdminServerPtr NewAdminServer(
    ScrapeSource source, ReadyFunc ready, log::Logger logger,
    std::chrono::milliseconds header_read_limit = kHeaderReadLimit,
    std::chrono::milliseconds idle_limit = kIdleLimit,
    size_t header_bytes_limit = kHeaderBytesLimit);

}  // namespace tarsel::observability
