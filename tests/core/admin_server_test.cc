#include "core/observability/admin_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsel::observability {
namespace {

using Clock = std::chrono::steady_clock;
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
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, std::string_view data) {
  ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
}

// Reads until the peer closes or `limit` passes; nullopt on the latter.
std::optional<std::string> ReadToClose(int fd,
                                       std::chrono::milliseconds limit) {
  std::string out;
  auto until = Clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One admin server serving on a free loopback port for the length of a test.
class AdminServerTest : public ::testing::Test {
 protected:
  void Start(ScrapeSource source, ReadyFunc ready = nullptr) {
    if (source.addr.empty()) source.addr = "127.0.0.1:0";
    server_ = NewAdminServer(std::move(source), std::move(ready),
                             log::Logger(sink_, log::Level::kDebug));
    ASSERT_NE(server_, nullptr);
    serve_ =
        std::async(std::launch::async, [this] { return server_->Serve(); });
    auto until = Clock::now() + 5s;
    while (server_->port() == 0 && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(server_->port(), 0) << "server did not start listening";
  }

  // Shuts down and checks that Serve returned none without a stop line.
  void TearDown() override {
    if (!server_ || !serve_.valid()) return;
    (void)server_->Shutdown(Clock::now() + 5s);
    ASSERT_EQ(serve_.wait_for(5s), std::future_status::ready);
    Error err = serve_.get();
    EXPECT_FALSE(err) << err.message();
    for (const std::string& line : sink_->Lines())
      EXPECT_EQ(line.find("admin endpoint stopped"), std::string::npos) << line;
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(5, 0);
    return c;
  }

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
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"POST", "/healthz", 200, "ok\n"},
      {"DELETE", "/healthz", 200, "ok\n"},
      {"OPTIONS", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/healthz?verbose=1", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"PUT", "/readyz", 200, "ready\n"},
      {"GET", "/metrics", 200, "up 1\n# accept=*/*\n"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/", 404, "404 page not found\n"},
      {"GET", "/HEALTHZ", 404, "404 page not found\n"},
  };
  httplib::Client c = Client();  // one kept-alive connection for all
  for (const Case& tc : cases) {
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << tc.method << " " << tc.path << ": " << res.error();
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.method << " " << tc.path;
  }
  auto probe = c.Get("/healthz");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->get_header_value("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_FALSE(probe->has_header("Keep-Alive"));

  // The scrape gets the scraper's Accept header and answers with the
  // handler's content type.
  auto scrape = c.Get("/metrics", {{"Accept", "application/openmetrics-text"}});
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->body, "up 1\n# accept=application/openmetrics-text\n");
  EXPECT_EQ(scrape->get_header_value("Content-Type"),
            "text/plain; version=0.0.4");

  // A body is not read, so its connection is closed after the answer
  // instead of being parsed as the next request.
  auto post =
      c.Post("/healthz", "x=1&y=2", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "ok\n");
  EXPECT_EQ(post->get_header_value("Connection"), "close");
  auto after = c.Get("/readyz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ready\n");
}

TEST_F(AdminServerTest, ReadinessFollowsTheReadyFunc) {
  std::atomic<bool> serving{false};
  Start(Scrape(), [&]() -> Error {
    if (!serving.load()) return Error::New("ext_proc server is not serving");
    return Error();
  });
  httplib::Client c = Client();
  auto before = c.Get("/readyz");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 503);
  EXPECT_EQ(before->body, "not ready\n");
  // Liveness does not depend on readiness.
  auto live = c.Get("/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);

  serving.store(true);
  auto after = c.Get("/readyz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "ready\n");

  std::vector<std::string> lines = sink_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG readiness check failed error=ext_proc server is "
                      "not serving"),
            lines.end());
  EXPECT_EQ(lines.front(),
            "INFO admin endpoint listening addr=127.0.0.1:0 metrics=true");
}

TEST_F(AdminServerTest, ScrapePathOnAProbeIsLeftOut) {
  Start(Scrape("/readyz"));
  httplib::Client c = Client();
  auto res = c.Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ready\n");
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 404);
  EXPECT_EQ(sink_->Lines().front(),
            "ERROR scrape path is reserved by the admin probes; metrics will "
            "not be scrapable path=/readyz");
}

TEST_F(AdminServerTest, NoHandlerMeansNoScrapeRoute) {
  Start(ScrapeSource{"", "/metrics", nullptr});
  auto res = Client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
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

// More slow clients than a fixed pool of workers would have: none of them
// may delay a well-behaved client, and each is dropped, unanswered, once its
// request has taken 5 seconds, however steadily it trickles bytes.
TEST_F(AdminServerTest, SlowHeadersAreDroppedAfterFiveSecondsWithoutBlocking) {
  Start(Scrape());
  struct Slow {
    int fd;
    Clock::time_point start;
    std::optional<Clock::duration> dropped_after;
    std::string received;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 12; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    // Half of them send nothing at all; the others trickle a header.
    if (i % 2 == 1) Send(fd, "GET /healthz HTTP/1.1\r\nX-Slow: ");
    slow.push_back(Slow{fd, Clock::now(), std::nullopt, ""});
  }
  auto test_start = Clock::now();
  while (Clock::now() - test_start < 7s) {
    // A well-behaved client is answered at once.
    auto t0 = Clock::now();
    auto res = Client().Get("/healthz");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - t0, 1s);

    for (size_t i = 0; i < slow.size(); ++i) {
      Slow& s = slow[i];
      if (s.dropped_after) continue;
      if (i % 2 == 1) send(s.fd, "a", 1, MSG_NOSIGNAL);
      pollfd p{s.fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buf[256];
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
          s.received.append(buf, static_cast<size_t>(n));
        } else {
          s.dropped_after = Clock::now() - s.start;
        }
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  for (Slow& s : slow) {
    ASSERT_TRUE(s.dropped_after) << "slow client still connected after 7 s";
    EXPECT_GE(*s.dropped_after, 4900ms);
    EXPECT_LT(*s.dropped_after, 6500ms);
    EXPECT_EQ(s.received, "");
    close(s.fd);
  }
}

// Each connection costs a thread, so their number is capped: past the cap a
// connection is closed at once, and room comes back as connections end.
TEST_F(AdminServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Start(Scrape());
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  int extra = Connect(server_->port());
  ASSERT_GE(extra, 0);
  std::optional<std::string> got = ReadToClose(extra, 2s);
  ASSERT_TRUE(got) << "connection past the cap was kept";
  EXPECT_EQ(*got, "");
  close(extra);

  for (int fd : held) close(fd);
  auto until = Clock::now() + 5s;
  std::optional<httplib::Result> res;
  while (Clock::now() < until) {
    res = Client().Get("/healthz");
    if (*res) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(res && *res) << "no room after the held connections closed";
  EXPECT_EQ((*res)->body, "ok\n");
}

TEST_F(AdminServerTest, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  Start(Scrape());
  int port = server_->port();
  int idle = Connect(port);
  ASSERT_GE(idle, 0);
  Send(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // answered; the connection is idle
  auto t0 = Clock::now();
  EXPECT_FALSE(server_->Shutdown(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_EQ(serve_.wait_for(1s), std::future_status::ready);
  std::optional<std::string> rest = ReadToClose(idle, 1s);
  ASSERT_TRUE(rest) << "idle connection left open";
  EXPECT_EQ(rest->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  close(idle);
  EXPECT_EQ(Connect(port), -1);
}

TEST_F(AdminServerTest, ShutdownWaitsForRequestsUntilTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  Start(ScrapeSource{
      "", "/metrics",
      [&](const std::string&, std::string* type, std::string* body) {
        entered++;
        released.wait();
        *type = "text/plain";
        *body = "late\n";
      }});
  int port = server_->port();
  auto scrape = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c.Get("/metrics");
  });
  while (entered.load() == 0) std::this_thread::sleep_for(5ms);

  auto t0 = Clock::now();
  Error err = server_->Shutdown(Clock::now() + 300ms);
  auto waited = Clock::now() - t0;
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 1s);
  // The listener closed at once, so Serve has returned.
  ASSERT_EQ(serve_.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(Connect(port), -1);

  // The request in progress still gets its answer, and then the connection
  // closes; a second Shutdown now finds nothing left.
  release.set_value();
  auto res = scrape.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late\n");
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  EXPECT_FALSE(server_->Shutdown(Clock::now() + 1s));
}

}  // namespace
}  // namespace tarsel::observability
