/*
 * Opens the socket on which ext_proc connections arrive and ties a Unix socket's file to the
 * object that owns the descriptor. Listen picks the Unix or the TCP opener; the Unix one first
 * clears what an earlier run left at the path, and both hand a listening descriptor to a Listener.
 * The Listener notes the device and inode of the bound file, so it has to be built after bind.
 * Close compares that identity before it unlinks the path.
 */
#include "cmd/listen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/net/tcp.h"

namespace tarsel::cmd {
namespace {

// Removes a socket or an empty directory left at `path` by an earlier run.
// Anything else is an operator's file and stays where it is.
Error RemoveStale(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused below even when it points at a
  // socket.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return net::Errno("lstat " + path, errno);
  }
  if (S_ISSOCK(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return net::Errno("remove " + path, errno);
    return Error();
  }
  if (S_ISDIR(st.st_mode)) {
    if (rmdir(path.c_str()) != 0 && errno != ENOENT)
      return net::Errno("remove " + path, errno);
    return Error();
  }
  return Error::New("remove " + path + ": existing file is not a socket");
}

Result<ListenerPtr> ListenUnix(const std::string& path) {
  if (Error e = RemoveStale(path)) {
    return Error::WithCause(
        "remove stale socket " + Quote(path) + ": " + e.message(), e);
  }
  auto fail = [&](const Error& cause) -> Result<ListenerPtr> {
    return Error::WithCause(
        "listen unix " + Quote(path) + ": " + cause.message(), cause);
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal length is refused too: the last byte stays zero from the initializer and terminates
  // the path.
  if (path.size() >= sizeof(sa.sun_path))
    return fail(Error::New("bind: socket path too long"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(net::Errno("socket", errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    return fail(net::Errno("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    // bind has already created the file, and no Listener exists yet to remove it.
    unlink(path.c_str());
    return fail(net::Errno("listen", err));
  }
  return std::make_unique<Listener>(fd, "unix", path, path);
}

Result<ListenerPtr> ListenTCP(std::string_view addr) {
  Result<int> fd = net::ListenTCP(addr);
  if (!fd.ok()) return fd.error();
  return std::make_unique<Listener>(*fd, "tcp", net::LocalAddress(*fd), "");
}

}  // namespace

Listener::Listener(int fd, std::string network, std::string address,
                   std::string unlink_path)
    : fd_(fd),
      network_(std::move(network)),
      address_(std::move(address)),
      unlink_path_(std::move(unlink_path)) {
  struct stat st;
  // If this lookup fails, bound_file_ stays false and Close leaves the path alone.
  if (!unlink_path_.empty() && lstat(unlink_path_.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    bound_file_ = true;
  }
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // Only the first caller passes. A second close could hit an unrelated descriptor that has since
  // been given the same number.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a thread blocked in accept
  ::close(fd_);
  if (!bound_file_) return;
  struct stat st;
  if (lstat(unlink_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(unlink_path_.c_str());
  }
}

Result<ListenerPtr> Listen(std::string_view socket_path,
                           std::string_view addr) {
  if (!socket_path.empty()) return ListenUnix(std::string(socket_path));
  return ListenTCP(addr);
}

}  // namespace tarsel::cmd
