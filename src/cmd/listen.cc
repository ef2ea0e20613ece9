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

namespace tarsel::cmd {
namespace {

Error Errno(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += std::strerror(err);
  return Error::New(std::move(text));
}

// Removes a socket or an empty directory left at `path` by an earlier run.
// Anything else is an operator's file and stays where it is.
Error RemoveStale(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Errno("lstat " + path, errno);
  }
  if (S_ISSOCK(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return Errno("remove " + path, errno);
    return Error();
  }
  if (S_ISDIR(st.st_mode)) {
    if (rmdir(path.c_str()) != 0 && errno != ENOENT)
      return Errno("remove " + path, errno);
    return Error();
  }
  return Error::New("remove " + path + ": existing file is not a socket");
}

Result<ListenerPtr> ListenUnix(const std::string& path) {
  if (Error e = RemoveStale(path)) {
    return Error::WithCause(
        "remove stale socket " + Quote(path) + ": " + e.message(), e);
  }
  auto fail = [&](Error cause) -> Result<ListenerPtr> {
    return Error::WithCause(
        "listen unix " + Quote(path) + ": " + cause.message(), cause);
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path))
    return fail(Error::New("bind: socket path too long"));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Errno("socket", errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    return fail(Errno("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return fail(Errno("listen", err));
  }
  return std::make_unique<Listener>(fd, "unix", path, path);
}

std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  port = ntohs(s4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

Result<int> BindTCP(const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, sa, len) != 0) {
    int err = errno;
    close(fd);
    return Errno("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return Errno("listen", err);
  }
  return fd;
}

Result<ListenerPtr> ListenTCP(std::string_view addr) {
  auto fail = [&](Error cause) -> Result<ListenerPtr> {
    return Error::WithCause(
        "listen tcp " + Quote(addr) + ": " + cause.message(), cause);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail(Error::New("address " + std::string(addr) +
                           ": missing port in address"));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  Result<int> fd = Error();
  if (host.empty()) {
    // All interfaces: one dual-stack IPv6 socket, or IPv4 when the host has
    // no IPv6.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc != 0)
      return fail(Error::New("lookup port " + port + ": " + gai_strerror(rc)));
    fd = BindTCP(res->ai_addr, res->ai_addrlen, true);
    freeaddrinfo(res);
    if (!fd.ok() && fd.error().message().rfind("socket:", 0) == 0) {
      hints.ai_family = AF_INET;
      rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
      if (rc != 0)
        return fail(
            Error::New("lookup port " + port + ": " + gai_strerror(rc)));
      fd = BindTCP(res->ai_addr, res->ai_addrlen, false);
      freeaddrinfo(res);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0)
      return fail(Error::New("lookup " + host + ": " + gai_strerror(rc)));
    // Prefer IPv4 for names that resolve to both, as most listeners do.
    addrinfo* pick = res;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    fd = BindTCP(pick->ai_addr, pick->ai_addrlen, false);
    freeaddrinfo(res);
  }
  if (!fd.ok()) return fail(fd.error());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::make_unique<Listener>(
      *fd, "tcp", FormatAddr(reinterpret_cast<sockaddr*>(&ss)), "");
}

}  // namespace

Listener::Listener(int fd, std::string network, std::string address,
                   std::string unlink_path)
    : fd_(fd),
      network_(std::move(network)),
      address_(std::move(address)),
      unlink_path_(std::move(unlink_path)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a thread blocked in accept
  ::close(fd_);
  if (!unlink_path_.empty()) unlink(unlink_path_.c_str());
}

Result<ListenerPtr> listen(std::string_view socket_path,
                           std::string_view addr) {
  if (!socket_path.empty()) return ListenUnix(std::string(socket_path));
  return ListenTCP(addr);
}

}  // namespace tarsel::cmd
