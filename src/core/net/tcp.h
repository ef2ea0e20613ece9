// Opening TCP listeners, shared by the ext_proc listener and the admin
// endpoint so that both report failures the same way.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarsel::net {

// "op: <system error text>".
Error Errno(std::string_view op, int err);

// Opens a listening TCP socket at "host:port". An empty host listens on all
// interfaces (one dual-stack IPv6 socket, IPv4 where the host has no IPv6);
// an empty port picks a free one; a host name resolving to several
// addresses listens on its first IPv4 one. Errors read
// "listen tcp \"<addr>\": <cause>".
Result<int> ListenTCP(std::string_view addr);

// The IP text and port of a socket address.
void AddressOf(const sockaddr_storage& ss, std::string& ip, int& port);

// "ip:port" of a bound socket, an IPv6 address in brackets ("[::]:21101").
std::string LocalAddress(int fd);

}  // namespace tarsel::net
