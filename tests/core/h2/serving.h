// A server of the nghttp2 transport behind the real connection gate on a
// loopback port, for the tests and the test server binary.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/h2/server.h"
#include "core/net/connection_gate.h"
#include "core/net/tcp.h"

namespace tarsel::h2::testing {

class Serving {
 public:
  // Listens on `addr` ("127.0.0.1:0" picks a port). Register methods on
  // server() before Start.
  explicit Serving(Limits limits = {}, std::string addr = "127.0.0.1:0",
                   int loops = 1)
      : server_(limits, loops) {
    Result<int> fd = net::ListenTCP(addr);
    if (!fd.ok()) return;
    listen_fd_ = *fd;
    std::string local = net::LocalAddress(listen_fd_);
    port_ = std::stoi(local.substr(local.rfind(':') + 1));
  }
  ~Serving() {
    if (gate_) {
      gate_->Stop();
      accepting_.join();
    }
    if (!shut_) server_.Shutdown(std::chrono::steady_clock::now());
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  bool ok() const { return listen_fd_ >= 0; }
  Server& server() { return server_; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  void Start() {
    server_.Start();
    gate_ = std::make_unique<net::ConnectionGate>(
        net::GateLimits{}, [this](int fd) { server_.Admit(fd); }, nullptr,
        log::Logger());
    accepting_ = std::thread([this] { (void)gate_->Run(listen_fd_); });
  }
  // Stops accepting, then drains the server until `grace` has passed.
  void Drain(std::chrono::milliseconds grace) {
    gate_->Stop();
    accepting_.join();
    gate_.reset();
    shut_ = true;
    server_.Shutdown(std::chrono::steady_clock::now() + grace);
  }

 private:
  Server server_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool shut_ = false;
  std::unique_ptr<net::ConnectionGate> gate_;
  std::thread accepting_;
};

}  // namespace tarsel::h2::testing
