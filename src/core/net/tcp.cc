/*
 * Turns "host:port" text into a listening socket, and socket addresses back into text. ListenTCP
 * splits the address and chooses the family, then BindFirst resolves, binds and listens; a failure
 * in either comes back under one "listen tcp" prefix. A returned descriptor is the caller's to
 * close.
 */
#include "core/net/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace tarsel::net {
namespace {

// Binds and listens on the first address `host`/`port` resolve to in
// `family` (AF_UNSPEC: the first IPv4 address, else the first).
Result<int> BindFirst(const std::string& host, const std::string& port,
                      int family, bool dual_stack) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV refuses service names
  // such as "http" as the port.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                       &hints, &res);
  if (rc != 0) {
    return Error::New("lookup " + (host.empty() ? "port " + port : host) +
                      ": " + gai_strerror(rc));
  }
  // `pick` points into this list, so the guard has to outlive the bind call.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  if (family != AF_UNSPEC) pick = res;
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) {
    // Set explicitly, before bind, because the default is a system-wide setting.
    int v6only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    // Saved first, as close may overwrite errno.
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

}  // namespace

Error Errno(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += std::strerror(err);
  return Error::New(std::move(text));
}

Result<int> ListenTCP(std::string_view addr) {
  auto fail = [&](const Error& cause) -> Result<int> {
    return Error::WithCause(
        "listen tcp " + Quote(addr) + ": " + cause.message(), cause);
  };
  // The last colon splits, so "[::1]:80" gives host "[::1]" and port "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(Error::New("address " + std::string(addr) +
                           ": missing port in address"));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  // getaddrinfo takes IPv6 literals without brackets; "[]" becomes the empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  Result<int> fd = Error();
  if (host.empty()) {
    fd = BindFirst(host, port, AF_INET6, true);
    // Matches the text that Errno("socket", ...) produces in BindFirst, so the two must change
    // together. Other failures, such as a port in use, are returned without an IPv4 attempt.
    if (!fd.ok() && fd.error().message().rfind("socket:", 0) == 0)
      fd = BindFirst(host, port, AF_INET, false);
  } else {
    fd = BindFirst(host, port, AF_UNSPEC, false);
  }
  if (!fd.ok()) return fail(fd.error());
  return fd;
}

void AddressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    port = ntohs(s4->sin_port);
  }
  ip = host;
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string ip;
  int port = 0;
  AddressOf(ss, ip, port);
  if (ss.ss_family == AF_INET6) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(port);
}

}  // namespace tarsel::net
