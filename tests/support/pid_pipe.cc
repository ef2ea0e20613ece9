/*
 * Receives lines of numbers from other processes through a FIFO. The constructor opens both ends,
 * and Next collects bytes in pending_ until a full line can be parsed.
 */
#include "support/pid_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace tarsel::testing {

PidPipe::PidPipe(std::string path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0600) != 0) return;
  // Not inherited: the scripts open the pipe by its path.
  read_fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Opened second: a non-blocking open for writing fails while the FIFO has no reader.
  write_fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

PidPipe::~PidPipe() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
  unlink(path_.c_str());
}

std::vector<pid_t> PidPipe::Next(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  size_t nl;
  // One read may bring several lines; those left in pending_ are returned by later calls without
  // polling, even with a zero limit.
  while ((nl = pending_.find('\n')) == std::string::npos) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (read_fd_ < 0 || left.count() <= 0) return {};
    pollfd p{read_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(pending_.substr(0, nl));
  pending_.erase(0, nl + 1);
  std::vector<pid_t> out;
  for (pid_t p; line >> p;) out.push_back(p);
  return out;
}

}  // namespace tarsel::testing
