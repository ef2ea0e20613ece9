// The observation of each ext_proc stream, attached to the stream loop's
// hooks: one protocol span, one in-flight count, one metric record and one
// completion line per stream, with the request id and trace id bound to the
// stream's logger so that every later line of the stream carries them.
#pragma once

#include <memory>
#include <string>

#include "mcp/interceptor.h"
#include "mcp/telemetry/provider.h"

namespace tarsel::mcp {

// The hooks that observe every stream, or empty hooks (nothing observed, at
// no cost) when `telemetry` is null or neither tracing nor the MCP metrics
// are on.
ObservationHooks newObservationHooks(
    const std::shared_ptr<const Telemetry>& telemetry);

// A fresh request id: 26 characters of the base32 alphabet drawn from the
// system's secure random source.
std::string newRequestID();

}  // namespace tarsel::mcp
