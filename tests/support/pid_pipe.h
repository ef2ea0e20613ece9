// A named pipe that test scripts write their pids to ("echo $$ > PATH"): the
// test reads each line as it arrives instead of polling a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarsel::testing {

class PidPipe {
 public:
  // Creates the pipe at `path` (which must not exist).
  explicit PidPipe(std::string path);
  ~PidPipe();
  PidPipe(const PidPipe&) = delete;
  PidPipe& operator=(const PidPipe&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return read_fd_ >= 0 && write_fd_ >= 0; }

  // The numbers on the next line written; empty when none came within
  // `limit`.
  std::vector<pid_t> Next(
      std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::string path_;
  int read_fd_ = -1;
  // Held so that the pipe never reports an end between two writers.
  int write_fd_ = -1;
  std::string pending_;
};

}  // namespace tarsel::testing
