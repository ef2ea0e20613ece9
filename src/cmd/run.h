// The process entry: flags, start-up, serving and the orderly shutdown.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"

namespace tarsel::cmd {

// Minimum level of the process logger for a --log-level text: exactly
// "debug", "warn" or "error"; anything else is info.
log::Level ParseLogLevel(std::string_view text);

// Runs the gateway with the process arguments (without the program name).
// Exits the process itself for -h (0) and for a bad command line (2).
// Every failing path has logged before returning its error.
Error Run(const std::vector<std::string>& args);

}  // namespace tarsel::cmd
