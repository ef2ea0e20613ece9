// Parsers of flag values that are not plain text: durations, byte sizes and
// counts, written as operators write them ("5s", "256MiB", "1024").
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace tarsel::flags {

// A decimal number followed by a unit: "ms", "s", "m" or "h"; "0" alone is
// zero. Fractions are allowed ("1.5s"); negative values are not.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// A whole number of bytes, optionally followed by "KiB", "MiB" or "GiB"
// (powers of 1024); at most 2^62.
Result<int64_t> ParseBytes(std::string_view text);

// A whole number between `min` and `max`.
Result<int64_t> ParseCount(std::string_view text, int64_t min, int64_t max);

}  // namespace tarsel::flags
