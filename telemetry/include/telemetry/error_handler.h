// Process-wide sink for errors that happen away from any caller: failed
// exports, dropped spans, rejected data. Installed once; later calls to
// SetErrorHandlerOnce change nothing.
#pragma once

#include <functional>

#include "absl/status/status.h"

namespace telemetry {

using ErrorHandler = std::function<void(const absl::Status&)>;

// Installs `handler` when no handler was installed before in this process.
// Returns true when this call installed it. Safe to call from any thread.
bool SetErrorHandlerOnce(ErrorHandler handler);

// Hands `error` to the installed handler, or writes one line to standard
// error when none is installed. Never called on a recording hot path.
void ReportError(const absl::Status& error);

}  // namespace telemetry
