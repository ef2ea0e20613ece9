// Runs the real gateway binary for integration tests and collects its
// output lines.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"

namespace tarsel::testing {

class GatewayProcess {
 public:
  // Starts the gateway with `args`; stdout and stderr are captured.
  explicit GatewayProcess(std::vector<std::string> args,
                          const std::string& binary = TARSEL_GATEWAY_BIN);
  // As above, with `env` added to (or replacing in) the inherited
  // environment.
  GatewayProcess(std::vector<std::string> args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& binary = TARSEL_GATEWAY_BIN);
  ~GatewayProcess();

  // Waits for a stdout line containing `needle`; returns it.
  std::optional<std::string> WaitForLine(
      const std::string& needle,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least `count` stdout lines contain `needle`; returns how
  // many do. Log lines are written by a thread of the gateway's own, so they
  // may come a while after the exchange that caused them.
  int WaitForCount(
      const std::string& needle, int count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the "started" line; returns the gRPC target to dial
  // ("unix:/path" or "127.0.0.1:port").
  std::string WaitStarted();

  void Signal(int sig);
  // Waits for the exit status (-1 on timeout); returns as soon as the
  // process has ended.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits until the process has closed both output streams (it has ended
  // and so has anything it left holding them), so that every line it wrote
  // is in; false after `timeout`.
  bool WaitOutputClosed(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::vector<std::string> StdoutLines();
  std::vector<std::string> StderrLines();
  pid_t pid() const { return pid_; }

 private:
  void Reader(int fd, std::vector<std::string>* lines);

  pid_t pid_ = -1;
  // Becomes readable when the process ends; -1 if the kernel has none.
  int pidfd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  int readers_done_ = 0;
  std::thread out_thread_, err_thread_;
};

// A unique temporary path (not created).
std::string TempPath(const std::string& name);

namespace ep = envoy::service::ext_proc::v3;

// Header list for a request-headers message.
ep::ProcessingRequest Headers(
    const std::vector<std::pair<std::string, std::string>>& headers);
ep::ProcessingRequest Body(const std::string& body);
// Adds the route selector to a request's attributes.
void SetRoute(ep::ProcessingRequest& req, const std::string& protocol,
              const std::string& version = "");

// One ext_proc exchange on one stream: sends each request and reads its
// response, then half-closes and returns the final status.
struct Exchange {
  std::vector<ep::ProcessingResponse> responses;
  grpc::Status status;
};
Exchange RunExchange(
    const std::shared_ptr<grpc::Channel>& channel,
    const std::vector<ep::ProcessingRequest>& requests,
    const std::vector<std::pair<std::string, std::string>>& metadata = {});

}  // namespace tarsel::testing
