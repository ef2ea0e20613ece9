// Small text helpers over std::string_view. This abseil build has its own
// string_view type, so its string utilities do not take ours.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/strings/string_view.h"

namespace telemetry::internal {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAlpha(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
inline char ToLower(char c) {
  // ASCII letters differ by 32 between cases ('A' is 65, 'a' is 97); other bytes, including those
  // of multi-byte UTF-8 characters, pass through unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The result is a view into the caller's storage, so it must not outlive it; text made only of
// spaces gives an empty view.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Splits at every `sep`; "" gives one empty part.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    // Without a separator `i` is npos and substr takes the whole rest, so the last part is stored
    // before returning: "a,,b" gives "a", "", "b", and "a," ends with an empty part.
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Splits at runs of spaces, dropping empty parts.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view p : Split(s, ' ')) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// Splits at the first `sep`; the second part is empty without one.
inline std::pair<std::string_view, std::string_view> Cut(std::string_view s,
                                                         char sep) {
  const size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

// On a mismatch `s` is left as it was, so another prefix can be tried next; substr clamps, so a
// shorter `s` simply compares unequal.
inline bool ConsumePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

inline bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
inline bool EndsWith(std::string_view s, std::string_view p) {
  // The size test must come first: otherwise the unsigned subtraction would wrap and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Succeeds only if the number fills the whole text: "12" parses, while "", "12x", " 12", "+12" and
// values out of range for `T` give nullopt.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

template <typename T>
bool Parse(std::string_view s, T* out) {
  std::optional<T> v = ParseNumber<T>(s);
  // `*out` is written only on success, so a default set beforehand survives bad input.
  if (v) *out = *v;
  return v.has_value();
}

inline std::string Join(const std::vector<std::string>& parts,
                        std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Shortest text that reads back as `v`: plain decimals for exponents from
// -4 to 20, scientific notation outside ("0.0005", "1e-05", "1e+21").
inline std::string FormatDouble(double v) {
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    // from_chars accepts '-' but not '+', hence the skip: "1e+21" is read from "21" as 21, and
    // "5e-04" from "-04" as -4.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1),
                    sci.data() + sci.size(), exp);
  }
  // The limits also keep the fixed form within 64 bytes; the largest double would need 309 digits.
  // Infinity and NaN have no 'e', so `exp` stays 0 and they take the fixed path.
  if (exp < -4 || exp > 20) return std::string(sci);
  char fixed[64];
  auto [fend, fec] =
      std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
  return std::string(fixed, fend - fixed);
}

// Lower-case hex digits of `a`, as trace and span ids are written.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[a[i] >> 4];
    out[2 * i + 1] = kDigits[a[i] & 15];
  }
  return out;
}

namespace text_detail {
inline void Append(std::string& out, std::string_view s) { out += s; }
inline void Append(std::string& out, const char* s) { out += s; }
inline void Append(std::string& out, absl::string_view s) {
  out.append(s.data(), s.size());
}
// A std::string converts to both string_view types, so without this exact overload the call would
// be ambiguous.
inline void Append(std::string& out, const std::string& s) { out += s; }
inline void Append(std::string& out, char c) { out += c; }
// `char` is left to the overload above, which adds it as a character; a uint8_t comes here and is
// written as a number, so 65 gives "65".
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> &&
                                                  !std::is_same_v<T, char>>>
void Append(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace text_detail

template <typename... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (text_detail::Append(out, args), ...);
  return out;
}

}  // namespace telemetry::internal
