// Shared pieces of the fuzz targets: a logger that renders every record
// (so that logging untrusted values is exercised too) and drops the text,
// and a check that stops the run when an invariant breaks.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "core/log/logger.h"

namespace tarsel::fuzz {

inline const log::Logger& DevNullLogger() {
  static const log::Logger logger =
      log::NewJSONLogger(std::fopen("/dev/null", "w"), log::Level::kDebug);
  return logger;
}

// Invariants are checked in release builds too: a broken one is a finding.
#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

}  // namespace tarsel::fuzz
