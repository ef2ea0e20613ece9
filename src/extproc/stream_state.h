// The phase handler's per-stream record, kept by the stream loop.
#pragma once

#include <memory>
#include <string>

#include "core/log/logger.h"

namespace tarsel::mcp {

struct ExpectedHeadersEnvelope;  // the expected-headers policy document

struct StreamState {
  // Request path without its query.
  std::string path;
  // The stream's expected-headers policy, or null.
  std::shared_ptr<const ExpectedHeadersEnvelope> expected;
  // The client sent the HITL header with a non-empty value.
  bool client_hitl = false;
  // The stream's logger; empty falls back to the handler's.
  log::Logger logger;

  // The state's logger, else the fallback, else the default text logger.
  const log::Logger& Log(const log::Logger& fallback) const;
};

}  // namespace tarsel::mcp
