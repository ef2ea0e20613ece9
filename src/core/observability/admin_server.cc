#include "core/observability/admin_server.h"

#include <absl/base/thread_annotations.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "core/net/tcp.h"

namespace tarsel::observability {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How long a closing connection waits for the client to read our answer
// before a reset could destroy it.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);

// Longest pause of the accept loop while the process is out of descriptors.
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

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

// Out of a resource that closing connections gives back.
bool ResourceError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path that routing matches: the target without its query, with
// percent escapes decoded (a malformed escape is kept as it is). An
// absolute-form target ("http://host:port/healthz", which HTTP/1.1 servers
// must accept) routes on its path; its authority is not checked.
std::string PathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!StartsWithNoCase(target, scheme)) continue;
    target.remove_prefix(scheme.size());
    const size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos || target[slash] == '?'
                 ? std::string_view("/")
                 : target.substr(slash);
    break;
  }
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() &&
        HexDigit(target[i + 1]) >= 0 && HexDigit(target[i + 2]) >= 0) {
      path += static_cast<char>(HexDigit(target[i + 1]) * 16 +
                                HexDigit(target[i + 2]));
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

// Errors of the request itself, answered 400 before the connection closes;
// the others (the client went away, the deadline closed the socket) end the
// connection without an answer.
bool MalformedRequest(const error_code& ec) {
  if (ec.category() !=
      http::make_error_code(http::error::bad_method).category())
    return false;
  return ec != http::error::end_of_stream &&
         ec != http::error::partial_message &&
         ec != http::error::header_limit && ec != http::error::buffer_overflow;
}

// Parses a request's line and headers, keeping only what an answer needs:
// routing reads no other header, and the request's size is bounded by the
// header limit alone. Bodies are never read.
class RequestHead final : public http::basic_parser<true> {
 public:
  bool head() const { return head_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  // The first Accept header, empty when there is none.
  const std::string& accept() const { return accept_; }

 private:
  void on_request_impl(http::verb method, beast::string_view,
                       beast::string_view target, int version,
                       error_code&) override {
    head_ = method == http::verb::head;
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field name, beast::string_view,
                     beast::string_view value, error_code&) override {
    if (name == http::field::accept && !has_accept_) {
      accept_.assign(value.data(), value.size());
      has_accept_ = true;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         error_code&) override {}
  size_t on_body_impl(beast::string_view, error_code& ec) override {
    ec = http::error::unexpected_body;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            error_code& ec) override {
    ec = http::error::unexpected_body;
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view,
                            error_code& ec) override {
    ec = http::error::unexpected_body;
    return 0;
  }
  void on_finish_impl(error_code&) override {}

  bool head_ = false;
  std::string target_;
  unsigned version_ = 11;
  std::string accept_;
  bool has_accept_ = false;
};

}  // namespace

bool IsReservedAdminPath(std::string_view path) {
  return path == "/healthz" || path == "/readyz";
}

class AdminServer::Impl {
 public:
  Impl(ScrapeSource source, ReadyFunc ready, log::Logger logger,
       Clock::duration header_read_limit, Clock::duration idle_limit,
       size_t header_bytes_limit);
  ~Impl();

  const std::string& addr() const { return addr_; }
  int port() const { return port_.load(); }

  Error Serve();
  Error Shutdown(Clock::time_point deadline);

 private:
  class Connection;
  enum class Route { kMetrics, kLiveness, kReadiness };

  bool Stopping() ABSL_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    return stopping_;
  }
  // Shutdown's end: no connection left and the listener closed.
  bool Drained() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return open_ == 0 && (!listening_ || accept_done_);
  }

  void Log(std::string_view msg, const Error& err) {
    if (logger_) logger_.Error(msg, {{"addr", addr_}, {"error", err}});
  }

  // The accept loop and what ends it; io thread only.
  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void StopAccepting(Error err);
  // Closes the connections waiting for their next request (all of them when
  // `all`); io thread only.
  void CloseConnections(bool all);

  const std::string addr_;
  const Clock::duration header_read_limit_;
  const Clock::duration idle_limit_;
  // Request line and headers together, per request; larger ones get 431. A
  // probe or a scrape sends a few hundred bytes; each connection reading a
  // request may hold this much.
  const size_t header_limit_;
  const ReadyFunc ready_;
  const log::Logger logger_;
  MetricsHandler metrics_;
  std::map<std::string, Route, std::less<>> routes_;
  std::atomic<int> port_{0};

  // Every change to the fields below that a waiter's condition reads is
  // followed by changed_.SignalAll().
  base::Mutex mu_;
  base::CondVar changed_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Serve bound the port.
  bool listening_ ABSL_GUARDED_BY(mu_) = false;
  // The listener is closed.
  bool accept_done_ ABSL_GUARDED_BY(mu_) = false;
  // What ended accepting.
  Error accept_error_ ABSL_GUARDED_BY(mu_);
  // Open connections.
  size_t open_ ABSL_GUARDED_BY(mu_) = 0;

  // Owned by the io thread.
  std::list<Connection*> conns_;
  std::chrono::milliseconds backoff_{0};

  // Declared last, so that connections still queued in it are destroyed
  // while the members they use exist.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer backoff_timer_{ioc_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
      work_;
  // Scrapes render here, so that a slow exposition never holds up the
  // probes.
  std::optional<asio::thread_pool> scrape_pool_;
  std::thread io_thread_;
};

// One client connection, served by async operations on the io thread: an
// idle or slow client costs this object and its socket, not a thread.
// Requests are read one at a time; their bodies are never read, so a request
// with a body is answered and its connection closed.
class AdminServer::Impl::Connection
    : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(server.header_limit_) {
    self_ = server_.conns_.insert(server_.conns_.end(), this);
    base::MutexLock lock(&server_.mu_);
    ++server_.open_;
  }

  ~Connection() {
    server_.conns_.erase(self_);
    base::MutexLock lock(&server_.mu_);
    --server_.open_;
    server_.changed_.SignalAll();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The first request's headers are due the header read limit after
  // accept.
  void Start() { ReadRequest(); }

  bool Idle() const { return state_ == State::kIdle; }

  // Ends the connection: pending operations complete with an error and the
  // last of them releases the object.
  void Close() {
    state_ = State::kClosed;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  enum class State { kReading, kAnswering, kIdle, kLingering, kClosed };

  // Closes the connection unless the timer is re-armed or disarmed first.
  void Arm(Clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), seq = ++seq_](error_code ec) {
      if (!ec && seq == self->seq_) self->Close();
    });
  }
  void Disarm() {
    ++seq_;
    timer_.cancel();
  }

  void ReadRequest() {
    state_ = State::kReading;
    header_bytes_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.header_limit_));
    // Bodies are never read, so their size does not matter.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Arm(server_.header_read_limit_);
    ReadHeader();
  }

  // Reads until the header is complete: the parser takes the request line
  // first and the header fields then, and the limit covers both.
  void ReadHeader() {
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t n) {
          if (self->state_ != State::kReading) return;
          self->header_bytes_ += n;
          if (!ec && !self->parser_->is_header_done()) {
            const size_t limit = self->server_.header_limit_;
            if (self->header_bytes_ >= limit) {
              ec = http::error::header_limit;
            } else {
              self->parser_->header_limit(
                  static_cast<uint32_t>(limit - self->header_bytes_));
              self->ReadHeader();
              return;
            }
          }
          self->OnHeader(ec);
        });
  }

  void OnHeader(error_code ec) {
    Disarm();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      close_after_ = true;
      Answer(http::status::request_header_fields_too_large, kTextPlain,
             "request header fields too large\n");
      return;
    }
    if (MalformedRequest(ec)) {
      close_after_ = true;
      Answer(http::status::bad_request, kTextPlain, "bad request\n");
      return;
    }
    if (ec) {
      Close();
      return;
    }
    version_ = parser_->version();
    head_ = parser_->head();
    close_after_ = !parser_->is_done() || !parser_->keep_alive();
    std::string path = PathOf(parser_->target());
    std::string accept = parser_->accept();
    parser_.reset();

    auto route = server_.routes_.find(path);
    if (route == server_.routes_.end()) {
      Answer(http::status::not_found, kTextPlain, "404 page not found\n");
      return;
    }
    switch (route->second) {
      case Route::kLiveness:
        Answer(http::status::ok, kTextPlain, "ok\n");
        return;
      case Route::kReadiness: {
        Error err = server_.ready_ ? server_.ready_() : Error();
        if (err) {
          server_.logger_.Debug("readiness check failed", {{"error", err}});
          Answer(http::status::service_unavailable, kTextPlain, "not ready\n");
        } else {
          Answer(http::status::ok, kTextPlain, "ready\n");
        }
        return;
      }
      case Route::kMetrics:
        Scrape(std::move(accept));
        return;
    }
  }

  void Scrape(std::string accept) {
    state_ = State::kAnswering;
    asio::post(*server_.scrape_pool_, [self = shared_from_this(),
                                       accept = std::move(accept)]() mutable {
      http::status status = http::status::ok;
      std::string type, body;
      try {
        self->server_.metrics_(accept, &type, &body);
      } catch (const std::exception&) {
        // A failing exposition costs one scrape, not the process.
        status = http::status::internal_server_error;
        type = kTextPlain;
        body = "internal server error\n";
      }
      Connection& conn = *self;
      asio::post(conn.socket_.get_executor(),
                 [self = std::move(self), status, type = std::move(type),
                  body = std::move(body)]() mutable {
                   self->Answer(status, type, std::move(body));
                 });
    });
  }

  void Answer(http::status status, std::string_view type, std::string body) {
    if (state_ == State::kClosed) return;
    state_ = State::kAnswering;
    // After a Shutdown, the answer is the connection's last.
    if (server_.Stopping()) close_after_ = true;
    res_.emplace(status, version_);
    res_->set(http::field::content_type,
              beast::string_view(type.data(), type.size()));
    res_->keep_alive(!close_after_);
    res_->content_length(body.size());
    if (!head_) res_->body() = std::move(body);
    http::async_write(socket_, *res_,
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->OnWritten(ec);
                      });
  }

  void OnWritten(error_code ec) {
    res_.reset();
    if (ec || state_ == State::kClosed) {
      Close();
      return;
    }
    if (close_after_ || server_.Stopping()) {
      Linger();
      return;
    }
    head_ = false;
    version_ = 11;
    if (buffer_.size() > 0) {
      ReadRequest();  // pipelined: the next request has begun already
      return;
    }
    // Kept alive: the next request must begin within the idle limit, and
    // holds no buffer meanwhile; its header deadline starts at its first
    // byte.
    buffer_.shrink_to_fit();
    state_ = State::kIdle;
    Arm(server_.idle_limit_);
    socket_.async_read_some(
        asio::buffer(&first_byte_, 1),
        [self = shared_from_this()](error_code ec, size_t n) {
          if (ec || self->state_ != State::kIdle) {
            self->Close();
            return;
          }
          self->buffer_.commit(asio::buffer_copy(
              self->buffer_.prepare(n), asio::buffer(&self->first_byte_, n)));
          self->ReadRequest();
        });
  }

  // Closing with unread input makes the kernel send a reset, which can
  // destroy an answer the client has not read yet: half-close first and let
  // the client finish for a short while.
  void Linger() {
    state_ = State::kLingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLingerLimit);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(512),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec || self->state_ != State::kLingering) {
                                self->Close();
                                return;
                              }
                              self->Drain();
                            });
  }

  Impl& server_;
  tcp::socket socket_;
  // The header deadline, the idle limit or the linger limit.
  asio::steady_timer timer_;
  // Invalidates a deadline that fired after its wait was over.
  uint64_t seq_ = 0;
  State state_ = State::kReading;
  beast::flat_buffer buffer_;
  // The request being read; empty between requests.
  std::optional<RequestHead> parser_;
  // Request line and header bytes the parser has taken so far.
  size_t header_bytes_ = 0;
  std::optional<http::response<http::string_body>> res_;
  // Of the request being answered.
  unsigned version_ = 11;
  bool head_ = false;
  bool close_after_ = false;
  // Where an idle connection receives the next request's first byte.
  char first_byte_ = 0;
  std::list<Connection*>::iterator self_;
};

AdminServer::Impl::Impl(ScrapeSource source, ReadyFunc ready,
                        log::Logger logger, Clock::duration header_read_limit,
                        Clock::duration idle_limit, size_t header_bytes_limit)
    : addr_(std::move(source.addr)),
      header_read_limit_(header_read_limit),
      idle_limit_(idle_limit),
      header_limit_(header_bytes_limit),
      ready_(std::move(ready)),
      logger_(std::move(logger)) {
  if (source.metrics) {
    if (IsReservedAdminPath(source.path)) {
      logger_.Error(
          "scrape path is reserved by the admin probes; metrics will not be "
          "scrapable",
          {{"path", source.path}});
    } else {
      metrics_ = std::move(source.metrics);
      routes_[source.path] = Route::kMetrics;
    }
  }
  routes_["/healthz"] = Route::kLiveness;
  routes_["/readyz"] = Route::kReadiness;
}

AdminServer::Impl::~Impl() {
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (!io_thread_.joinable()) return;
  asio::post(ioc_, [this] {
    StopAccepting(Error());
    backoff_timer_.cancel();
    CloseConnections(true);
  });
  // A scrape in progress still hands its answer to the io thread, which
  // then runs out of work.
  scrape_pool_->join();
  work_.reset();
  io_thread_.join();
}

Error AdminServer::Impl::Serve() {
  {
    base::MutexLock lock(&mu_);
    if (stopping_) return Error();
    if (listening_) return Error::New("admin endpoint is already serving");
  }
  Result<int> fd = net::ListenTCP(addr_);
  if (!fd.ok()) {
    Log("admin endpoint bind failed; metrics will not be scrapable",
        fd.error());
    return fd.error();
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string ip;
  int port = 0;
  net::AddressOf(ss, ip, port);
  {
    base::MutexLock lock(&mu_);
    if (stopping_) {
      close(*fd);
      return Error();
    }
    error_code ec;
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      close(*fd);
      Error err = net::Errno("accept", ec.value());
      Log("admin endpoint stopped; scrape is unavailable", err);
      return err;
    }
    listening_ = true;
    changed_.SignalAll();
    port_.store(port);
    work_.emplace(ioc_.get_executor());
    scrape_pool_.emplace(1);
    io_thread_ = std::thread([this] { ioc_.run(); });
  }
  logger_.Info("admin endpoint listening",
               {{"addr", addr_}, {"metrics", true}});
  asio::post(ioc_, [this] { Accept(); });

  Error err;
  {
    base::MutexLock lock(&mu_);
    changed_.Wait(&mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return accept_done_;
    });
    port_.store(0);
    err = accept_error_;
  }
  if (err) Log("admin endpoint stopped; scrape is unavailable", err);
  return err;
}

Error AdminServer::Impl::Shutdown(Clock::time_point deadline) {
  base::MutexLock lock(&mu_);
  if (!stopping_) {
    stopping_ = true;
    if (listening_) {
      asio::post(ioc_, [this] {
        StopAccepting(Error());
        backoff_timer_.cancel();
        CloseConnections(false);
      });
    }
  }
  bool drained = changed_.WaitUntil(
      &mu_, deadline,
      [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return Drained(); });
  if (!drained) return Error::New("context deadline exceeded");
  return Error();
}

void AdminServer::Impl::Accept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void AdminServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (!acceptor_.is_open()) return;  // closed by Shutdown
  if (ec) {
    int err =
        ec.category() == boost::system::system_category() ? ec.value() : EPROTO;
    if (!TransientAcceptError(err)) {
      StopAccepting(net::Errno("accept", err));
      return;
    }
    if (ResourceError(err)) {
      // Wait for connections to give some back.
      backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)),
                          kMaxAcceptBackoff);
      backoff_timer_.expires_after(backoff_);
      backoff_timer_.async_wait([this](error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    Accept();
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  if (!Stopping()) {
    // Like every descriptor of the gateway, not inherited across exec.
    fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::make_shared<Connection>(*this, std::move(socket))->Start();
  }
  Accept();
}

void AdminServer::Impl::StopAccepting(Error err) {
  if (!acceptor_.is_open()) return;
  error_code ignored;
  acceptor_.close(ignored);
  base::MutexLock lock(&mu_);
  accept_done_ = true;
  accept_error_ = std::move(err);
  changed_.SignalAll();
}

void AdminServer::Impl::CloseConnections(bool all) {
  for (Connection* conn : conns_)
    if (all || conn->Idle()) conn->Close();
}

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminServer::~AdminServer() = default;

Error AdminServer::Serve() { return impl_->Serve(); }

Error AdminServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

const std::string& AdminServer::addr() const { return impl_->addr(); }

int AdminServer::port() const { return impl_->port(); }

AdminServerPtr NewAdminServer(ScrapeSource source, ReadyFunc ready,
                              log::Logger logger,
                              std::chrono::milliseconds header_read_limit,
                              std::chrono::milliseconds idle_limit,
                              size_t header_bytes_limit) {
  if (source.addr.empty()) return nullptr;
  return std::make_unique<AdminServer>(std::make_unique<AdminServer::Impl>(
      std::move(source), std::move(ready), std::move(logger), header_read_limit,
      idle_limit, header_bytes_limit));
}

}  // namespace tarsel::observability
