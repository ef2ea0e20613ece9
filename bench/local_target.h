// Addresses the bench tools may use: a Unix socket or a loopback TCP address.
// Load tools must never be pointed beyond this machine, so anything else is
// refused before a channel or a listener is created.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarsel::bench {

// Checks `target` and returns it in the form gRPC takes for both channels
// and listeners. Accepted: "unix:/path", "unix:///path", "127.x.y.z:port",
// "localhost:port" and "[::1]:port". Example: LocalTarget("localhost:9001").
[[nodiscard]] Result<std::string> LocalTarget(std::string_view target);

// The listen address of a server from its --socket and --addr flags; exactly
// one of them must be non-empty. A socket path becomes "unix:" + path.
[[nodiscard]] Result<std::string> ListenAddress(std::string_view socket_path,
                                                std::string_view host_port);

}  // namespace tarsel::bench
