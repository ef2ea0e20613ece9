// A no-op ext_proc server on the nghttp2 transport (src/core/h2), with the
// same answers as noop-server-cq: the empty response of each message's
// phase. It is that transport's floor, measured against the completion-queue
// one. Connections pass the gateway's own accept loop first, as they will in
// the gateway.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "core/h2/server.h"
#include "core/net/connection_gate.h"
#include "core/net/tcp.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "local_target.h"
#include "noop_response.h"
#include "shutdown_signal.h"

ABSL_FLAG(std::string, socket, "", "Unix socket path to listen on");
ABSL_FLAG(std::string, addr, "", "loopback HOST:PORT to listen on");
ABSL_FLAG(int, threads, 0,
          "event loops (0: one per CPU this process may run on)");
ABSL_FLAG(uint32_t, max_streams_per_connection, 100,
          "concurrent streams per connection (the memory benchmark holds "
          "thousands on each of its few connections)");

namespace tarsel::bench {
namespace {

using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

// One stream; the request and response messages are reused for every
// message of the stream.
class Noop final : public h2::CallHandler {
 public:
  explicit Noop(h2::Call& call) : call_(call) {}
  // A message that does not parse ends the stream with kInternal and gets no response. Otherwise
  // exactly one response goes out per message, sent before the callback returns. Parsing clears
  // the previous request first, so no fields carry over between messages.
  void OnMessage(std::string_view m) override {
    if (!request_.ParseFromArray(m.data(), static_cast<int>(m.size()))) {
      return call_.Finish({h2::StatusCode::kInternal, "bad request message"});
    }
    SetEmptyResponse(request_, response_);
    call_.Send(response_);
  }
  // Each message was answered inside OnMessage, so nothing is pending when the client stops
  // sending and the stream can end at once.
  void OnHalfClose() override { call_.Finish({}); }
  void OnReset() override {}
  void OnReceiveFailed(const h2::Status&) override {}

 private:
  // Not owned: the handler must not use the call beyond its lifetime.
  h2::Call& call_;
  ProcessingRequest request_;
  ProcessingResponse response_;
};

class NoopFactory final : public h2::CallHandlerFactory {
 public:
  h2::CallHandlerPtr Create(h2::Call& call) override {
    return std::make_unique<Noop>(call);
  }
};

// Returns a listening descriptor that the caller must close, or -1 on failure.
int ListenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(a.sun_path)) return -1;
  // The zeroed address supplies the terminating NUL, since the length check leaves at least one
  // byte free: the 108-byte sun_path on Linux takes up to 107 characters.
  std::memcpy(a.sun_path, path.data(), path.size());
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Run(int listen_fd, int threads) {
  // Declared before the server, which is given a bare pointer to it, so that it is destroyed after
  // the server.
  NoopFactory factory;
  h2::Limits limits;
  limits.max_concurrent_streams =
      absl::GetFlag(FLAGS_max_streams_per_connection);
  h2::Server server(limits, threads);
  server.Register("/envoy.service.ext_proc.v3.ExternalProcessor/Process",
                  &factory);
  server.Start();
  net::ConnectionGate gate(
      net::GateLimits{}, [&](int fd) { server.Admit(fd); }, nullptr,
      log::Logger());
  // The accept loop occupies its own thread, which leaves this one free to wait for the signal.
  std::thread accepting([&] { (void)gate.Run(listen_fd); });
  std::cerr << "noop-server-h2: serving with " << server.loop_count()
            << " event loops" << std::endl;
  int signal_number = WaitForShutdownSignal();
  std::cerr << "noop-server-h2: signal " << signal_number << ", shutting down"
            << std::endl;
  // The order matters: once the gate has stopped and its thread is joined, no new connection can
  // reach Admit while the server shuts down. The deadline is two seconds from then.
  gate.Stop();
  accepting.join();
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return 0;
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  // Threads inherit the signal mask, so this comes before any is started; a thread without it
  // could take SIGTERM with the default action and end the process before the orderly shutdown.
  tarsel::bench::BlockShutdownSignals();
  absl::ParseCommandLine(argc, argv);
  std::string path = absl::GetFlag(FLAGS_socket);
  std::string addr = absl::GetFlag(FLAGS_addr);
  // Equal means both empty or both given, and either is refused.
  if (path.empty() == addr.empty()) {
    std::cerr << "noop-server-h2: give exactly one of --socket and --addr\n";
    return 2;
  }
  // Stays -1 when an address fails the LocalTarget check or cannot be bound, so those cases share
  // the error exit below.
  int fd = -1;
  if (!path.empty()) {
    fd = tarsel::bench::ListenUnix(path);
  } else if (auto local = tarsel::bench::LocalTarget(addr); local.ok()) {
    auto tcp = tarsel::net::ListenTCP(addr);
    if (tcp.ok()) fd = *tcp;
  }
  if (fd < 0) {
    std::cerr << "noop-server-h2: cannot listen\n";
    return 1;
  }
  int rc = tarsel::bench::Run(fd, absl::GetFlag(FLAGS_threads));
  close(fd);
  // Closing a Unix socket does not remove its file.
  if (!path.empty()) unlink(path.c_str());
  return rc;
}
