/*
 * Decides by text alone, with no name lookup, whether an address stays on this machine.
 * ListenAddress turns its two flags into one target and passes it to LocalTarget, which checks
 * port and host separately.
 */
#include "local_target.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace tarsel::bench {
namespace {

bool IsPort(std::string_view text) {
  int port = 0;
  // The whole text must be digits: "80x" stops early, "" fails to parse, and "-1" parses but fails
  // the range check.
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port > 0 &&
         port < 65536;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

Result<std::string> LocalTarget(std::string_view target) {
  if (target.starts_with("unix:")) {
    std::string_view path = target.substr(5);
    if (path.starts_with("//")) path.remove_prefix(2);
    if (path.empty()) return Error::New("empty unix socket path");
    return std::string(target);
  }
  // The last colon splits "[::1]:9001" into "[::1]" and "9001".
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || !IsPort(target.substr(colon + 1))) {
    return Error::New("target " + Quote(target) +
                      " is neither unix:PATH nor HOST:PORT");
  }
  if (!IsLoopbackHost(target.substr(0, colon))) {
    return Error::New("target " + Quote(target) +
                      " is not a loopback address (127.0.0.0/8, localhost, "
                      "[::1]) or a unix socket");
  }
  return std::string(target);
}

Result<std::string> ListenAddress(std::string_view socket_path,
                                  std::string_view host_port) {
  // Equal means both empty or both given.
  if (socket_path.empty() == host_port.empty()) {
    return Error::New("give exactly one of --socket PATH or --addr HOST:PORT");
  }
  if (!socket_path.empty())
    return LocalTarget("unix:" + std::string(socket_path));
  return LocalTarget(host_port);
}

}  // namespace tarsel::bench
