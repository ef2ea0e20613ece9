// The ext_proc listener: a Unix stream socket or a TCP address, opened by us
// so that failures carry the operating system's reason and so that the
// socket file can be cleaned up on close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarsel::cmd {

class Listener {
 public:
  // `unlink_path`, when not empty, is the socket file bound at `fd`.
  Listener(int fd, std::string network, std::string address,
           std::string unlink_path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  // "unix" or "tcp".
  const std::string& network() const { return network_; }
  // The socket path, or host and port ("[::]:21101" for all interfaces).
  const std::string& address() const { return address_; }

  // Stops accepting: wakes a blocked accept, closes the socket and removes
  // the socket file while it is still the one bound here (a replacement
  // process may have bound the path since). Idempotent and safe to call
  // from another thread.
  void Close();

 private:
  int fd_;
  std::string network_;
  std::string address_;
  std::string unlink_path_;
  // Identity of the socket file bound at unlink_path_.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool bound_file_ = false;
  std::atomic<bool> closed_{false};
};

using ListenerPtr = std::unique_ptr<Listener>;

// Opens the listener: `socket_path` when not empty (a stale socket or empty
// directory at the path is removed first; any other file is left alone and
// reported), otherwise TCP at `addr` ("host:port"; an empty host listens on
// all interfaces, IPv4 and IPv6).
Result<ListenerPtr> Listen(std::string_view socket_path, std::string_view addr);

}  // namespace tarsel::cmd
