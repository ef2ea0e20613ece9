#include "core/observability/admin_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/net/tcp.h"

namespace tarsel::observability {

namespace {

using Clock = std::chrono::steady_clock;

// A request's line and headers must have arrived this long after the request
// began, or the connection is dropped.
constexpr auto kHeaderReadLimit = std::chrono::seconds(5);

// Connections served at once. Each has its own thread, so that slow or idle
// clients never hold up others; the cap keeps a flood of connections from
// costing the gateway unbounded threads.
constexpr size_t kMaxConnections = 256;

// How long a closing connection waits for the client to read our answer
// before a reset could destroy it.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);

constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// Accept failures that concern one connection or a passing shortage, not
// the listener: Linux reports a pending network error of the new connection
// through accept itself.
bool TransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// One client connection as cpp-httplib's parser sees it. Reads are buffered
// (the parser reads a byte at a time) and bounded by the current request's
// deadline: the handlers never read a request body, so every read made for a
// request is a read of its line or headers, and a client that trickles bytes
// cannot stretch the limit the way a per-read timeout would let it.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  // Starts the next request, whose line and headers must arrive by
  // `deadline`.
  void BeginRequest(Clock::time_point deadline) { deadline_ = deadline; }
  // True when bytes of the next request are already buffered.
  bool Buffered() const { return off_ < len_; }
  // True once a request missed its deadline; nothing more is written.
  bool TimedOut() const { return timed_out_; }

  // read() does the waiting, against the deadline.
  bool is_readable() const override { return !timed_out_; }
  bool is_writable() const override { return !timed_out_; }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  // Blocking: answers have no write time limit.
  ssize_t write(const char* ptr, size_t size) override {
    if (timed_out_) return -1;
    for (;;) {
      ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      net::AddressOf(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      net::AddressOf(ss, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t Fill() {
    if (timed_out_) return -1;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               Clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return -1;
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return -1;
      if (rc == 0) continue;  // the deadline check above ends it
      ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
      return n;
    }
  }

  int fd_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
  Clock::time_point deadline_{};
  bool timed_out_ = false;
};

// cpp-httplib parses each request and writes its answer; the accept loop,
// the connection threads and the header limit are ours (the library's own
// limit applies per read and its fixed thread pool lets a handful of slow
// clients hold up everyone).
class HttpParser final : public httplib::Server {
 public:
  bool ServeRequest(httplib::Stream& stream, bool close_connection,
                    bool& connection_closed,
                    const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, close_connection, connection_closed, setup);
  }
};

// A request with a body we will not read: the connection cannot carry
// another request after it.
bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

}  // namespace

bool IsReservedAdminPath(std::string_view path) {
  return path == "/healthz" || path == "/readyz";
}

class AdminServer::Impl {
 public:
  Impl(ScrapeSource source, ReadyFunc ready, log::Logger logger)
      : addr_(std::move(source.addr)),
        ready_(std::move(ready)),
        logger_(std::move(logger)) {
    if (source.metrics) {
      if (IsReservedAdminPath(source.path)) {
        logger_.Error(
            "scrape path is reserved by the admin probes; metrics will not "
            "be scrapable",
            {{"path", source.path}});
      } else {
        routes_[source.path] = [metrics = std::move(source.metrics)](
                                   const httplib::Request& req,
                                   httplib::Response& res) {
          std::string content_type, body;
          metrics(req.get_header_value("Accept"), &content_type, &body);
          res.status = 200;
          res.set_content(std::move(body), content_type);
        };
      }
    }
    routes_["/healthz"] = [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content("ok\n", kTextPlain);
    };
    routes_["/readyz"] = [this](const httplib::Request&,
                                httplib::Response& res) {
      Error err = ready_ ? ready_() : Error();
      if (err) {
        logger_.Debug("readiness check failed", {{"error", err}});
        res.status = 503;
        res.set_content("not ready\n", kTextPlain);
      } else {
        res.status = 200;
        res.set_content("ready\n", kTextPlain);
      }
    };
    http_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          auto route = routes_.find(req.path);
          if (route != routes_.end()) {
            route->second(req, res);
          } else {
            res.status = 404;
            res.set_content("404 page not found\n", kTextPlain);
          }
          if (HasBody(req)) res.set_header("Connection", "close");
          return httplib::Server::HandlerResponse::Handled;
        });
    // The library advertises its own keep-alive limits, which we do not
    // apply.
    http_.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) {
          res.headers.erase("Keep-Alive");
        });
  }

  ~Impl() {
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Conn& c : conns_)
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
      conns.splice(conns.end(), conns_);
    }
    for (Conn& c : conns) c.thread.join();
  }

  const std::string& addr() const { return addr_; }
  int port() const { return port_.load(); }

  Error Serve() {
    if (Stopping()) return Error();
    Result<int> fd = net::ListenTCP(addr_);
    if (!fd.ok()) {
      Log("admin endpoint bind failed; metrics will not be scrapable",
          fd.error());
      return fd.error();
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(*fd);
        return Error();
      }
      listen_fd_ = *fd;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      std::string ip;
      int port = 0;
      net::AddressOf(ss, ip, port);
      port_.store(port);
    }
    logger_.Info("admin endpoint listening",
                 {{"addr", addr_}, {"metrics", true}});

    Error result;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      int c = accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        backoff = std::chrono::milliseconds(0);
        Start(c);
        continue;
      }
      int err = errno;
      if (Stopping()) break;  // Shutdown woke the accept
      if (TransientAcceptError(err)) {
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of a resource: wait for connections to give some back.
          backoff =
              std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                       std::chrono::milliseconds(1000));
          std::this_thread::sleep_for(backoff);
        }
        continue;
      }
      result = net::Errno("accept", err);
      Log("admin endpoint stopped; scrape is unavailable", result);
      break;
    }
    std::lock_guard lock(mu_);
    close(listen_fd_);
    listen_fd_ = -1;
    port_.store(0);
    return result;
  }

  Error Shutdown(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // Wakes the accept; Serve closes the socket itself, so that its number
    // cannot be reused under a running accept.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (Conn& c : conns_)
      if (!c.done && c.idle) ::shutdown(c.fd, SHUT_RDWR);
    bool drained = done_cv_.wait_until(lock, deadline, [&] {
      for (const Conn& c : conns_)
        if (!c.done) return false;
      return true;
    });
    if (!drained) return Error::New("context deadline exceeded");
    return Error();
  }

 private:
  struct Conn {
    int fd = -1;
    // Waiting for the next request on a kept-alive connection.
    bool idle = false;
    // The connection is closed and its thread about to end.
    bool done = false;
    std::thread thread;
  };

  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void Log(std::string_view msg, const Error& err) {
    if (logger_) logger_.Error(msg, {{"addr", addr_}, {"error", err}});
  }

  // Hands a new connection to a thread of its own.
  void Start(int fd) {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping_ || conns_.size() >= kMaxConnections) {
      close(fd);
      return;
    }
    Conn& conn = conns_.emplace_back();
    conn.fd = fd;
    try {
      conn.thread = std::thread([this, &conn] { ServeConnection(conn); });
    } catch (const std::system_error&) {
      close(fd);
      conns_.pop_back();
    }
  }

  void ServeConnection(Conn& conn) {
    ConnectionStream stream(conn.fd);
    bool answered = false;  // the last request got an answer
    for (bool first = true;; first = false) {
      if (!first) {
        // Kept alive: the next request may take as long as it likes to
        // start; Shutdown ends the wait by shutting the socket.
        {
          std::lock_guard lock(mu_);
          if (stopping_) break;
          conn.idle = true;
        }
        bool readable = stream.Buffered() || WaitReadable(conn.fd);
        std::lock_guard lock(mu_);
        conn.idle = false;
        if (stopping_ || !readable) break;
      }
      stream.BeginRequest(Clock::now() + kHeaderReadLimit);
      bool close_after = Stopping();
      bool closed = false;
      bool ok = http_.ServeRequest(
          stream, close_after, closed,
          [&](httplib::Request& req) { close_after |= HasBody(req); });
      answered = ok && !stream.TimedOut();
      if (!ok || closed || close_after || stream.TimedOut()) break;
    }
    if (answered) Linger(conn.fd);
    std::lock_guard lock(mu_);
    close(conn.fd);
    conn.done = true;
    done_cv_.notify_all();
  }

  static bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      int rc = poll(&p, 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  // Closing with unread input makes the kernel send a reset, which can
  // destroy an answer the client has not read yet: half-close first and let
  // the client finish for a short while.
  static void Linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + kLingerLimit;
    char sink[4096];
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return;
      ssize_t n = recv(fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

  const std::string addr_;
  const ReadyFunc ready_;
  const log::Logger logger_;
  std::map<std::string, httplib::Server::Handler, std::less<>> routes_;
  HttpParser http_;

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool stopping_ = false;  // guarded by mu_
  int listen_fd_ = -1;     // guarded by mu_
  std::list<Conn> conns_;  // guarded by mu_
  std::atomic<int> port_{0};
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminServer::~AdminServer() = default;

Error AdminServer::Serve() { return impl_->Serve(); }

Error AdminServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

const std::string& AdminServer::addr() const { return impl_->addr(); }

int AdminServer::port() const { return impl_->port(); }

AdminServerPtr NewAdminServer(ScrapeSource source, ReadyFunc ready,
                              log::Logger logger) {
  if (source.addr.empty()) return nullptr;
  return std::make_unique<AdminServer>(std::make_unique<AdminServer::Impl>(
      std::move(source), std::move(ready), std::move(logger)));
}

}  // namespace tarsel::observability
