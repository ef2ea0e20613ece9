// UTF-8 repair for strings leaving the process: OTLP string fields must be
// valid UTF-8, or the receiver rejects the whole request.
#pragma once

#include <string>
#include <string_view>

namespace telemetry::internal {

bool ValidUtf8(std::string_view s);

// `s` with every byte that does not start a valid sequence replaced by
// U+FFFD (no overlong forms, no surrogates, nothing above U+10FFFF).
std::string SanitizeUtf8(std::string_view s);

}  // namespace telemetry::internal
