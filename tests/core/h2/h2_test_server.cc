// A no-op ext_proc server on the nghttp2 transport, with a "/healthz"
// endpoint, taking the gateway's --addr and --observability-json (its
// Prometheus port) so that attacks/h2attack.py can aim at it as it aims at
// the gateway. Each message is answered with the empty response of its
// phase. Ends on SIGTERM or SIGINT.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "core/h2/health.h"
#include "core/h2/serving.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace {

using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;
using namespace tarsel::h2;

class Noop final : public CallHandler {
 public:
  explicit Noop(Call& call) : call_(call) {}
  void OnMessage(std::string_view m) override {
    // A message that does not parse ends the call with an error status instead of an answer.
    if (!req_.ParseFromArray(m.data(), static_cast<int>(m.size()))) {
      return call_.Finish({StatusCode::kInternal, "bad request message"});
    }
    // The response is reused between messages. Without this, a request that falls to the default
    // case would be answered with the phase of the one before it.
    resp_.Clear();
    switch (req_.request_case()) {
      case ProcessingRequest::kRequestHeaders:
        // Calling the mutable accessor is enough to select this member of the response's oneof;
        // its content stays empty. The other cases work the same way.
        resp_.mutable_request_headers();
        break;
      case ProcessingRequest::kResponseHeaders:
        resp_.mutable_response_headers();
        break;
      case ProcessingRequest::kRequestBody:
        resp_.mutable_request_body();
        break;
      case ProcessingRequest::kResponseBody:
        resp_.mutable_response_body();
        break;
      case ProcessingRequest::kRequestTrailers:
        resp_.mutable_request_trailers();
        break;
      case ProcessingRequest::kResponseTrailers:
        resp_.mutable_response_trailers();
        break;
      default:
        break;
    }
    call_.Send(resp_);
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnReset() override {}
  void OnReceiveFailed(const Status&) override {}

 private:
  Call& call_;
  ProcessingRequest req_;
  ProcessingResponse resp_;
};

class NoopFactory final : public CallHandlerFactory {
 public:
  CallHandlerPtr Create(Call& call) override {
    return std::make_unique<Noop>(call);
  }
};

// Runs until the process ends and handles one connection at a time. A failure to listen ends the
// whole process, so the server does not run on without the endpoint it was asked for.
void ServeHealthz(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(fd, 64) != 0) {
    std::perror("h2-test-server: admin listen");
    std::exit(1);
  }
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[4096];
    // The request is read once and not looked at, so any path gets the same reply.
    ssize_t n = read(c, buf, sizeof(buf));
    (void)n;
    // The length of 3 counts "ok" and the newline. The write below leaves out the array's closing
    // NUL.
    const char kOk[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    ssize_t w = write(c, kOk, sizeof(kOk) - 1);
    (void)w;
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  int admin = 0;
  // Arguments are taken in pairs: an unknown flag is skipped together with its value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr") {
      addr = v;
    } else if (k == "--observability-json") {
      std::smatch m;
      // For example, {"Port": 9090} sets admin to 9090. Without a match it stays 0 and no
      // "/healthz" thread is started.
      if (std::regex_search(v, m, std::regex("\"Port\"\\s*:\\s*(\\d+)")))
        admin = std::stoi(m[1]);
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Must come before any thread is started, since new threads inherit the mask. Otherwise a signal
  // could be delivered to one of them and kill the process instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection that the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  testing::Serving serving(Limits{}, addr, 0);
  if (!serving.ok()) {
    std::fprintf(stderr, "h2-test-server: cannot listen on %s\n", addr.c_str());
    return 1;
  }
  NoopFactory noop;
  serving.server().Register(
      "/envoy.service.ext_proc.v3.ExternalProcessor/Process", &noop);
  Health health(serving.server(), {});
  serving.Start();
  health.Serving();
  if (admin > 0) std::thread(ServeHealthz, admin).detach();
  std::fprintf(stderr, "h2-test-server: listening on %s\n",
               serving.target().c_str());
  int sig;
  sigwait(&stop, &sig);
  // Comes before the drain because it ends open health watches, which would otherwise count as
  // open streams and could use up the five seconds.
  health.NotServing();
  serving.Drain(std::chrono::seconds(5));
  return 0;
}
