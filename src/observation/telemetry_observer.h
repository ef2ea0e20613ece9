// The observation of each ext_proc stream, as the stream loop's observer:
// one protocol span, one in-flight count, one metric record and one
// completion line per stream, with the request id and trace id bound to the
// stream's logger so that every later line of the stream carries them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "extproc/stream_observer.h"
#include "observation/provider.h"

namespace tarsel::mcp {

using observability::Telemetry;

// The factory of every stream's observer, or null (nothing observed, at no
// cost) when `telemetry` is null or neither tracing nor the MCP metrics are
// on.
std::unique_ptr<StreamObserverFactory> NewTelemetryObservers(
    std::shared_ptr<const Telemetry> telemetry);

// A fresh request id: 26 characters of the base32 alphabet drawn from the
// system's secure random source; empty when no secure source answers.
std::string NewRequestID();

// A call with the form of getrandom(2).
using RandomCall = ssize_t (*)(void* buf, size_t len, unsigned flags);

// Fills `out` with `n` secure random bytes from `random` (getrandom), and
// from reading the device at `fallback` (/dev/urandom) once `random` fails
// with anything but EINTR, as it does without the system call (ENOSYS) or
// under a filter that refuses it (EPERM). False when neither gives every
// byte; a failing source is never retried.
bool FillSecureRandom(unsigned char* out, size_t n, RandomCall random,
                      const char* fallback);

}  // namespace tarsel::mcp
