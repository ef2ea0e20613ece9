#include "core/observability/admin_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace tarsel::observability {
namespace {

using tarsel::testing::ConnectLoopback;

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Reply = http::response<http::string_body>;
using namespace std::chrono_literals;

// Keeps every record as "LEVEL msg key=value ...".
class CaptureSink final : public log::Sink {
 public:
  std::string RenderBound(const log::Attr&) const override { return ""; }
  void Write(log::Level level, std::string_view msg, std::string_view,
             std::span<const log::Attr> attrs) override {
    std::string line(log::LevelName(level));
    line += " ";
    line += msg;
    for (const log::Attr& a : attrs) {
      line += " ";
      line += a.key;
      line += "=";
      if (auto* s = std::get_if<std::string_view>(&a.value)) line += *s;
      if (auto* b = std::get_if<bool>(&a.value)) line += *b ? "true" : "false";
    }
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until a line starts with `prefix`; false after `limit`.
  bool WaitFor(std::string_view prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(
          lines_.begin(), lines_.end(),
          [&](const std::string& l) { return l.starts_with(prefix); });
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits up to `limit` for input or a close; false when neither came.
bool WaitReadable(int fd, Clock::time_point until) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) return true;
  }
}

// Reads until the peer closes or `limit` passes; nullopt on the latter.
std::optional<std::string> ReadToClose(int fd,
                                       std::chrono::milliseconds limit) {
  std::string out;
  auto until = Clock::now() + limit;
  for (;;) {
    if (!WaitReadable(fd, until)) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One client connection that reads whole answers, each within 5 seconds.
class Conn {
 public:
  explicit Conn(int port) : fd_(ConnectLoopback(port)) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Reads the next answer; nullopt when the connection closes or the answer
  // is incomplete after 5 seconds. `head` for answers to HEAD.
  std::optional<Reply> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.eager(true);
    auto until = Clock::now() + 5s;
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        size_t n = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, n);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        if (!ec && n > 0) continue;
      }
      if (!WaitReadable(fd_, until)) return std::nullopt;
      char buf[16384];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends one request with `headers` (each ending in CRLF) and reads its
  // answer.
  std::optional<Reply> Do(std::string_view method, std::string_view target,
                          std::string_view headers = "") {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: admin\r\n" + std::string(headers) +
                      "\r\n";
    Send(fd_, req);
    return Read(method == "HEAD");
  }

  // True when the server closes the connection within `limit` without
  // sending anything more.
  bool ClosesQuietly(std::chrono::milliseconds limit = 2s) {
    std::optional<std::string> rest = ReadToClose(fd_, limit);
    return rest && pending_.empty() && rest->empty();
  }

 private:
  int fd_;
  std::string pending_;  // received, not yet parsed
};

// Raises the soft limit on open files so that a test can hold `n`.
void AllowOpenFiles(rlim_t n) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur >= n) return;
  ASSERT_GE(lim.rlim_max, n) << "hard limit on open files too low";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// One admin server serving on a free loopback port for the length of a test.
class AdminServerTest : public ::testing::Test {
 protected:
  void Start(ScrapeSource source, ReadyFunc ready = nullptr,
             std::chrono::milliseconds header_limit = kHeaderReadLimit) {
    if (source.addr.empty()) source.addr = "127.0.0.1:0";
    server_ =
        NewAdminServer(std::move(source), std::move(ready),
                       log::Logger(sink_, log::Level::kDebug), header_limit);
    ASSERT_NE(server_, nullptr);
    serve_ =
        std::async(std::launch::async, [this] { return server_->Serve(); });
    // The port is known before the line is written.
    ASSERT_TRUE(sink_->WaitFor("INFO admin endpoint listening", 60s));
    ASSERT_NE(server_->port(), 0);
  }

  // Shuts down and checks that Serve returned none without a stop line.
  void TearDown() override {
    if (!server_ || !serve_.valid()) return;
    (void)server_->Shutdown(Clock::now() + 5s);
    ASSERT_EQ(serve_.wait_for(60s), std::future_status::ready);
    Error err = serve_.get();
    EXPECT_FALSE(err) << err.message();
    for (const std::string& line : sink_->Lines())
      EXPECT_EQ(line.find("admin endpoint stopped"), std::string::npos) << line;
  }

  int port() const { return server_->port(); }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  AdminServerPtr server_;
  std::future<Error> serve_;
};

ScrapeSource Scrape(std::string path = "/metrics") {
  return ScrapeSource{
      "", std::move(path),
      [](const std::string& accept, std::string* type, std::string* body) {
        *type = "text/plain; version=0.0.4";
        *body = "up 1\n# accept=" + accept + "\n";
      }};
}

TEST(AdminServerBuild, NoAddressMeansNoServer) {
  EXPECT_EQ(NewAdminServer(ScrapeSource{"", "/metrics", nullptr}, nullptr,
                           log::Logger()),
            nullptr);
  EXPECT_EQ(NewAdminServer(Scrape(), nullptr, log::Logger()), nullptr);
}

TEST(AdminServerBuild, ReservedPaths) {
  EXPECT_TRUE(IsReservedAdminPath("/healthz"));
  EXPECT_TRUE(IsReservedAdminPath("/readyz"));
  EXPECT_FALSE(IsReservedAdminPath("/healthz/"));
  EXPECT_FALSE(IsReservedAdminPath("/Healthz"));
  EXPECT_FALSE(IsReservedAdminPath("/metrics"));
}

TEST_F(AdminServerTest, RoutesExactPathsForEveryMethod) {
  // No host: all interfaces, reached here over IPv4 loopback.
  ScrapeSource source = Scrape();
  source.addr = ":0";
  Start(std::move(source));
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"POST", "/healthz", 200, "ok\n"},
      {"DELETE", "/healthz", 200, "ok\n"},
      {"OPTIONS", "/healthz", 200, "ok\n"},
      {"PROPFIND", "/healthz", 200, "ok\n"},
      // Methods nobody registered are tokens like any other.
      {"BREW", "/healthz", 200, "ok\n"},
      {"M-SEARCH", "/readyz", 200, "ready\n"},
      {"get", "/healthz", 200, "ok\n"},
      {"X_CUSTOM.1~", "/metrics", 200, "up 1\n# accept=\n"},
      {"PROPFIND", "/nothing", 404, "404 page not found\n"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/healthz?verbose=1", 200, "ok\n"},
      {"GET", "/heal%74hz", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"PUT", "/readyz", 200, "ready\n"},
      {"GET", "/metrics", 200, "up 1\n# accept=\n"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/", 404, "404 page not found\n"},
      {"GET", "/HEALTHZ", 404, "404 page not found\n"},
      {"HEAD", "/nothing", 404, ""},
      // Absolute-form targets route on their path alone.
      {"GET", "http://127.0.0.1:9106/healthz", 200, "ok\n"},
      {"GET", "HTTP://admin/readyz?x=1", 200, "ready\n"},
      {"GET", "https://admin:1/metrics", 200, "up 1\n# accept=\n"},
      {"GET", "http://admin/heal%74hz", 200, "ok\n"},
      {"GET", "http://admin", 404, "404 page not found\n"},
      {"GET", "http://admin?/healthz", 404, "404 page not found\n"},
      {"GET", "http://admin/healthz/", 404, "404 page not found\n"},
      {"GET", "ftp://admin/healthz", 404, "404 page not found\n"},
  };
  Conn c(port());  // one kept-alive connection for all
  for (const Case& tc : cases) {
    std::optional<Reply> res = c.Do(tc.method, tc.path);
    ASSERT_TRUE(res) << tc.method << " " << tc.path;
    EXPECT_EQ(res->result_int(), tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res->body(), tc.body) << tc.method << " " << tc.path;
  }
  // HEAD gets what GET would, without the body.
  std::optional<Reply> head = c.Do("HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[http::field::content_length], "3");
  std::optional<Reply> probe = c.Do("GET", "/healthz");
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(probe->count("Keep-Alive"), 0u);
  EXPECT_EQ(probe->count(http::field::connection), 0u);

  // The scrape gets the scraper's Accept header and answers with the
  // handler's content type.
  std::optional<Reply> scrape =
      c.Do("GET", "/metrics", "Accept: application/openmetrics-text\r\n");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->body(), "up 1\n# accept=application/openmetrics-text\n");
  EXPECT_EQ((*scrape)[http::field::content_type], "text/plain; version=0.0.4");

  // Pipelined requests are answered in order.
  Send(c.fd(),
       "GET /readyz HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  for (std::string want : {"ready\n", "404 page not found\n", "ok\n"}) {
    std::optional<Reply> res = c.Read();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body(), want);
  }
  EXPECT_TRUE(c.ClosesQuietly());

  // HTTP/1.0 closes unless asked to keep the connection.
  Conn old(port());
  Send(old.fd(), "GET /healthz HTTP/1.0\r\n\r\n");
  std::optional<Reply> res = old.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->version(), 10u);
  EXPECT_EQ(res->body(), "ok\n");
  EXPECT_TRUE(old.ClosesQuietly());
}

// A body is never read, so it cannot be taken for the next request: the
// answer says so and the connection closes after it, however large the
// body claims to be.
TEST_F(AdminServerTest, RequestsWithBodiesAreAnsweredAndClosed) {
  Start(Scrape());
  const std::string requests[] = {
      "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\n"
      "x=1&y=2",
      "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nGET \r\n0\r\n\r\n",
      "PUT /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n"
      "GET /readyz HTTP/1.1\r\n\r\n",
  };
  for (const std::string& req : requests) {
    Conn c(port());
    Send(c.fd(), req);
    std::optional<Reply> res = c.Read();
    ASSERT_TRUE(res) << req;
    EXPECT_EQ(res->result_int(), 200u) << req;
    EXPECT_EQ(res->body(), "ok\n") << req;
    EXPECT_EQ((*res)[http::field::connection], "close") << req;
    EXPECT_TRUE(c.ClosesQuietly()) << req;
  }
  // An empty body keeps the connection.
  Conn c(port());
  ASSERT_TRUE(c.Do("POST", "/healthz", "Content-Length: 0\r\n"));
  std::optional<Reply> next = c.Do("GET", "/readyz");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "ready\n");
}

// Request line and headers may take up to 1 MiB together; beyond that, or
// for a request that does not parse, the client gets an error and the
// connection closes.
TEST_F(AdminServerTest, OversizedAndMalformedRequestsAreRefused) {
  Start(Scrape());
  // Request line and headers together may take 64 KiB.
  const std::string big_target = "/healthz?" + std::string(60'000, 'q');
  const std::string long_header = "X-Big: " + std::string(60'000, 'h');
  const std::string many_headers = [] {
    std::string h;
    while (h.size() < 64'000) h += "X-Pad: " + std::string(100, 'p') + "\r\n";
    return h;
  }();
  struct Case {
    std::string name, request;
    unsigned status;
  };
  const Case cases[] = {
      {"long target", "GET " + big_target + " HTTP/1.1\r\nHost: a\r\n\r\n",
       200},
      {"long header", "GET /healthz HTTP/1.1\r\n" + long_header + "\r\n\r\n",
       200},
      {"many headers under 64 KiB",
       "GET /healthz HTTP/1.1\r\n" + many_headers + "\r\n", 200},
      {"target over 64 KiB",
       "GET " + big_target + std::string(6'000, 'q') + " HTTP/1.1\r\n\r\n",
       431},
      {"target and header over 64 KiB together",
       "GET " + big_target + " HTTP/1.1\r\n" + long_header.substr(0, 6'000) +
           "\r\n\r\n",
       431},
      {"header of 65 KiB",
       "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(65 << 10, 'h') +
           "\r\n\r\n",
       431},
      {"headers over 64 KiB",
       "GET /healthz HTTP/1.1\r\n" + many_headers +
           long_header.substr(0, 2000) + "\r\n\r\n",
       431},
      {"no version", "GET /healthz\r\n\r\n", 400},
      {"bad header", "GET /healthz HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"two lengths",
       "GET /healthz HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: "
       "2\r\n\r\n",
       400},
  };
  for (const Case& tc : cases) {
    Conn c(port());
    Send(c.fd(), tc.request);
    std::optional<Reply> res = c.Read();
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->result_int(), tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(res->body(), "ok\n") << tc.name;
      std::optional<Reply> next = c.Do("GET", "/readyz");
      ASSERT_TRUE(next) << tc.name << ": connection not kept";
      EXPECT_EQ(next->body(), "ready\n");
    } else {
      EXPECT_EQ((*res)[http::field::connection], "close") << tc.name;
      EXPECT_TRUE(c.ClosesQuietly()) << tc.name;
    }
  }
}

TEST_F(AdminServerTest, ReadinessFollowsTheReadyFunc) {
  std::atomic<bool> serving{false};
  Start(Scrape(), [&]() -> Error {
    if (!serving.load()) return Error::New("ext_proc server is not serving");
    return Error();
  });
  Conn c(port());
  std::optional<Reply> before = c.Do("GET", "/readyz");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->result_int(), 503u);
  EXPECT_EQ(before->body(), "not ready\n");
  // Liveness does not depend on readiness.
  std::optional<Reply> live = c.Do("GET", "/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->result_int(), 200u);

  serving.store(true);
  std::optional<Reply> after = c.Do("GET", "/readyz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 200u);
  EXPECT_EQ(after->body(), "ready\n");

  std::vector<std::string> lines = sink_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "DEBUG readiness check failed error=ext_proc server is "
                       "not serving"),
            1);
  EXPECT_EQ(lines.front(),
            "INFO admin endpoint listening addr=127.0.0.1:0 metrics=true");
}

TEST_F(AdminServerTest, ScrapePathOnAProbeIsLeftOut) {
  Start(Scrape("/readyz"));
  Conn c(port());
  std::optional<Reply> res = c.Do("GET", "/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ready\n");
  std::optional<Reply> metrics = c.Do("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->result_int(), 404u);
  EXPECT_EQ(sink_->Lines().front(),
            "ERROR scrape path is reserved by the admin probes; metrics will "
            "not be scrapable path=/readyz");
}

TEST_F(AdminServerTest, NoHandlerMeansNoScrapeRoute) {
  Start(ScrapeSource{"", "/metrics", nullptr});
  std::optional<Reply> res = Conn(port()).Do("GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 404u);
}

TEST(AdminServerServe, PortInUseFailsWithOneLine) {
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto sink = std::make_shared<CaptureSink>();
  AdminServerPtr server =
      NewAdminServer(ScrapeSource{addr, "/metrics", nullptr}, nullptr,
                     log::Logger(sink, log::Level::kDebug));
  ASSERT_NE(server, nullptr);
  Error err = server->Serve();
  close(blocker);
  ASSERT_TRUE(err);
  std::string want =
      "listen tcp \"" + addr + "\": bind: Address already in use";
  EXPECT_EQ(err.message(), want);
  EXPECT_EQ(sink->Lines(),
            std::vector<std::string>{
                "ERROR admin endpoint bind failed; metrics will not be "
                "scrapable addr=" +
                addr + " error=" + want});
}

TEST(AdminServerServe, ShutdownBeforeServeBindsNothing) {
  AdminServerPtr server = NewAdminServer(
      ScrapeSource{"127.0.0.1:0", "/metrics", nullptr}, nullptr, log::Logger());
  EXPECT_FALSE(server->Shutdown(Clock::now() + 1s));
  EXPECT_FALSE(server->Serve());
  EXPECT_EQ(server->port(), 0);
}

// Clients that send their request too slowly never delay a well-behaved
// client: with a header limit that the test never reaches, a dozen silent
// or trickling clients are held while others are answered.
TEST_F(AdminServerTest, SlowHeadersNeverDelayOtherClients) {
  Start(Scrape(), nullptr, std::chrono::minutes(10));
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Conn>(port()));
    ASSERT_GE(slow.back()->fd(), 0);
    if (i % 2 == 1)
      Send(slow.back()->fd(), "GET /healthz HTTP/1.1\r\nX-Slow: ");
  }
  for (int round = 0; round < 3; ++round) {
    std::optional<Reply> res = Conn(port()).Do("GET", "/healthz");
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(res->body(), "ok\n");
    for (size_t i = 1; i < slow.size(); i += 2) Send(slow[i]->fd(), "a");
  }
  for (auto& c : slow) {
    pollfd p{c->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a slow client was answered or dropped";
  }
}

// Each slow client is dropped, unanswered, once its request has taken the
// header limit, however steadily it trickles bytes; never before. On a
// kept-alive connection the next request may begin as late as it likes; its
// limit starts with its first byte. (The drops are awaited as events; only
// their lower bound is a time.)
TEST_F(AdminServerTest, SlowHeadersAreDroppedAtTheLimitNeverBefore) {
  constexpr auto kLimit = 1500ms;
  Start(Scrape(), nullptr, kLimit);
  struct Slow {
    int fd;
    Clock::time_point start;
    std::optional<Clock::duration> dropped_after;
    std::string received;
  };
  Conn idle(port()), late(port());
  ASSERT_TRUE(idle.Do("GET", "/healthz"));
  ASSERT_TRUE(late.Do("GET", "/healthz"));
  std::vector<Slow> slow;
  for (int i = 0; i < 12; ++i) {
    // Timed from before the connection, so never later than the server's
    // own start of the limit.
    Clock::time_point start = Clock::now();
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0);
    // Half of them send nothing at all; the others trickle a header.
    if (i % 2 == 1) Send(fd, "GET /healthz HTTP/1.1\r\nX-Slow: ");
    slow.push_back(Slow{fd, start, std::nullopt, ""});
  }
  // The kept-alive connection's second request begins only now.
  Clock::time_point late_started = Clock::now();
  Send(late.fd(), "GET /readyz HTTP/1.1\r\n");
  std::optional<Clock::duration> late_dropped_after;

  auto give_up = Clock::now() + 60s;
  auto all_dropped = [&] {
    return late_dropped_after &&
           std::all_of(slow.begin(), slow.end(), [](const Slow& s) {
             return s.dropped_after.has_value();
           });
  };
  while (!all_dropped() && Clock::now() < give_up) {
    // Wakes for a drop, or to trickle one more byte every 100 ms.
    std::vector<pollfd> fds;
    for (const Slow& s : slow)
      fds.push_back(pollfd{s.dropped_after ? -1 : s.fd, POLLIN, 0});
    fds.push_back(pollfd{late_dropped_after ? -1 : late.fd(), POLLIN, 0});
    poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < slow.size(); ++i) {
      Slow& s = slow[i];
      if (s.dropped_after) continue;
      if (fds[i].revents != 0) {
        char buf[256];
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
          s.received.append(buf, static_cast<size_t>(n));
        } else {
          s.dropped_after = Clock::now() - s.start;
        }
      } else if (i % 2 == 1) {
        send(s.fd, "a", 1, MSG_NOSIGNAL);
      }
    }
    if (!late_dropped_after) {
      if (fds.back().revents != 0)
        late_dropped_after = Clock::now() - late_started;
      else
        send(late.fd(), "X", 1, MSG_NOSIGNAL);
    }
  }
  for (Slow& s : slow) {
    ASSERT_TRUE(s.dropped_after) << "slow client still connected after 60 s";
    EXPECT_GE(*s.dropped_after, kLimit);
    EXPECT_EQ(s.received, "");
    close(s.fd);
  }
  ASSERT_TRUE(late_dropped_after) << "slow second request never dropped";
  EXPECT_GE(*late_dropped_after, kLimit);
  EXPECT_TRUE(late.ClosesQuietly());

  // Idle past the limit, still served.
  std::optional<Reply> res = idle.Do("GET", "/readyz");
  ASSERT_TRUE(res) << "idle kept-alive connection was dropped";
  EXPECT_EQ(res->body(), "ready\n");
}

// A kept-alive connection whose next request does not begin within the
// idle limit is closed, unanswered; one that keeps asking stays open past
// it. (The close is awaited as an event; only its lower bound is a time.)
TEST_F(AdminServerTest, IdleKeptAliveConnectionsAreClosedAtTheIdleLimit) {
  constexpr auto kIdle = 1200ms;
  ScrapeSource source = Scrape();
  source.addr = "127.0.0.1:0";
  server_ =
      NewAdminServer(std::move(source), nullptr,
                     log::Logger(sink_, log::Level::kDebug), 10min, kIdle);
  ASSERT_NE(server_, nullptr);
  serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  ASSERT_TRUE(sink_->WaitFor("INFO admin endpoint listening", 60s));

  Conn idle(port()), busy(port());
  ASSERT_TRUE(idle.Do("GET", "/healthz"));
  const Clock::time_point answered = Clock::now();
  // The busy one asks every 300 ms for twice the limit: each answer starts
  // its idle time afresh.
  while (Clock::now() - answered < 2 * kIdle) {
    std::optional<Reply> res = busy.Do("GET", "/readyz");
    ASSERT_TRUE(res) << "an active connection was closed";
    pollfd p{busy.fd(), POLLIN, 0};
    poll(&p, 1, 300);
  }
  EXPECT_TRUE(idle.ClosesQuietly(60s)) << "idle connection left open";
  EXPECT_GE(Clock::now() - answered, kIdle);
  ASSERT_TRUE(busy.Do("GET", "/healthz"));
}

// A scrape whose page fails to build costs that scrape alone: 500, not a
// "not ready" 503 that an orchestrator would act on, and the next one is
// served.
TEST_F(AdminServerTest, AFailedScrapeAnswers500AndServingGoesOn) {
  std::atomic<int> calls{0};
  Start(ScrapeSource{
      "", "/metrics",
      [&](const std::string&, std::string* type, std::string* body) {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("collector");
        *type = "text/plain; version=0.0.4";
        *body = "up 1\n";
      }});
  Conn c(port());
  std::optional<Reply> failed = c.Do("GET", "/metrics");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500u);
  EXPECT_EQ(failed->body(), "internal server error\n");
  std::optional<Reply> next = c.Do("GET", "/metrics");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result_int(), 200u);
  EXPECT_EQ(next->body(), "up 1\n");
}

// Idle and half-sent connections cost no thread, so there is no cap on
// them to run into: far more than a thread per connection would allow are
// held while a probe is answered at once.
TEST_F(AdminServerTest, ManyIdleConnectionsAreHeldWhileProbesAnswer) {
  constexpr int kEach = 600;
  AllowOpenFiles(4 * kEach + 100);
  // A header limit the test never reaches: a connection closed below was
  // turned away, not timed out.
  Start(Scrape(), nullptr, std::chrono::minutes(10));
  std::vector<std::unique_ptr<Conn>> kept;
  for (int i = 0; i < kEach; ++i) {
    kept.push_back(std::make_unique<Conn>(port()));
    ASSERT_GE(kept.back()->fd(), 0);
    ASSERT_TRUE(kept.back()->Do("GET", "/healthz")) << i;
  }
  std::vector<std::unique_ptr<Conn>> partial;
  for (int i = 0; i < kEach; ++i) {
    partial.push_back(std::make_unique<Conn>(port()));
    ASSERT_GE(partial.back()->fd(), 0);
    Send(partial.back()->fd(), "GET /heal");
  }

  std::optional<Reply> res = Conn(port()).Do("GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ok\n");

  // None of them was turned away.
  for (auto* set : {&kept, &partial}) {
    for (auto& c : *set) {
      pollfd p{c->fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 0), 0) << "a held connection was closed";
    }
  }
}

TEST_F(AdminServerTest, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  Start(Scrape());
  int p = port();
  Conn idle(p);
  ASSERT_TRUE(idle.Do("GET", "/healthz"));
  // Had the idle connection been waited for, the deadline would pass.
  EXPECT_FALSE(server_->Shutdown(Clock::now() + 60s));
  ASSERT_EQ(serve_.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(idle.ClosesQuietly(10s)) << "idle connection left open";
  EXPECT_EQ(ConnectLoopback(p), -1);
}

TEST_F(AdminServerTest, ShutdownWaitsForRequestsUntilTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Start(ScrapeSource{
      "", "/metrics",
      [&](const std::string&, std::string* type, std::string* body) {
        entered.set_value();
        released.wait();
        *type = "text/plain";
        *body = "late\n";
      }});
  int p = port();
  Conn scraper(p);
  Send(scraper.fd(), "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  // A scrape that hangs holds up neither the probes nor other scrapes'
  // connections.
  std::optional<Reply> live = Conn(p).Do("GET", "/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body(), "ok\n");

  // The scrape cannot end before it is released, so Shutdown returns by
  // its deadline or not at all.
  auto t0 = Clock::now();
  std::future<Error> shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(Clock::now() + 300ms);
  });
  ASSERT_EQ(shutdown.wait_for(60s), std::future_status::ready);
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_EQ(shutdown.get().message(), "context deadline exceeded");
  // The listener closed at once, so Serve has returned.
  ASSERT_EQ(serve_.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ConnectLoopback(p), -1);

  // The request in progress still gets its answer, and then the connection
  // closes; a second Shutdown now finds nothing left.
  release.set_value();
  std::optional<Reply> res = scraper.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "late\n");
  EXPECT_EQ((*res)[http::field::connection], "close");
  EXPECT_TRUE(scraper.ClosesQuietly());
  EXPECT_FALSE(server_->Shutdown(Clock::now() + 1s));
}

// A request still being read counts as in progress: Shutdown waits for it
// until its deadline, and destroying the server then cuts it.
TEST(AdminServerServe, DestroyingTheServerCutsWhatShutdownLeft) {
  auto sink = std::make_shared<CaptureSink>();
  AdminServerPtr server =
      NewAdminServer(ScrapeSource{"127.0.0.1:0", "/metrics", nullptr}, nullptr,
                     log::Logger(sink, log::Level::kDebug));
  std::future<Error> serve =
      std::async(std::launch::async, [&] { return server->Serve(); });
  ASSERT_TRUE(sink->WaitFor("INFO admin endpoint listening", 60s));
  Conn half(server->port());
  Send(half.fd(), "GET /healthz HTTP/1.1\r\n");
  // Answered in turn, so the connection above has been accepted.
  ASSERT_TRUE(Conn(server->port()).Do("GET", "/healthz"));
  EXPECT_EQ(server->Shutdown(Clock::now() + 100ms).message(),
            "context deadline exceeded");
  EXPECT_FALSE(serve.get());
  server.reset();
  EXPECT_TRUE(half.ClosesQuietly(10s));
}

}  // namespace
}  // namespace tarsel::observability
