/*
 * Reads the system's wall clock in nanoseconds since the Unix epoch; it can step back.
 */
#pragma once

#include <chrono>
#include <cstdint>

namespace telemetry::internal {

inline uint64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace telemetry::internal
