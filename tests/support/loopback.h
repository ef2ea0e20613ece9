// Loopback helpers for tests that talk to a gateway process over TCP.
#pragma once

#include <string>

namespace tarsel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; -1 if none was found.
int FreePort();

// A socket connected to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port);

// Sends `request` on a connection of its own to the loopback port and returns
// everything read until the server closes the connection or `seconds` pass
// ("" when the connection is refused).
std::string SendAndRead(int port, const std::string& request, int seconds = 5);

// The body of GET `path` on the loopback port (with an Accept header when
// `accept` is not empty), or "" when the connection fails.
std::string HttpGet(int port, const std::string& path,
                    const std::string& accept = "");

// Lower-case hex of `bytes`, as trace and span ids are written.
std::string Hex(const std::string& bytes);

}  // namespace tarsel::testing
