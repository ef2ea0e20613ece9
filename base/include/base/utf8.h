// UTF-8 checks and repair. Decoding follows the usual strict rules: no
// overlong forms, no surrogates, nothing above U+10FFFF. Text leaving the
// process must pass them (OTLP string fields that do not are rejected with
// the whole request), as must text decoded from JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// `s` is empty or starts with an invalid sequence.
size_t ValidPrefixRune(std::string_view s);

bool Valid(std::string_view s);

// `s` with each byte that does not start a valid sequence replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// Appends Sanitize(s) to out.
void AppendSanitized(std::string& out, std::string_view s);

// Byte length of the Unicode white space (White_Space property) that starts
// `s`, or 0.
size_t SpaceAt(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True when `s` holds nothing but Unicode white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace base::utf8
