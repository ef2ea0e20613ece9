/*
 * Matches header names without regard to ASCII case and collects the client's "x-mcp-" names for
 * removal. Lower makes the copies that go into the removal list, while EqualFoldASCII compares in
 * place without allocating. The functions share no state, and those that take a header map accept
 * null.
 */
#include "extproc/headers.h"

namespace tarsel::mcp {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> MCPHeadersToRemove(
    const envoy::config::core::v3::HeaderMap* headers) {
  std::vector<std::string> out;
  if (headers == nullptr) return out;
  constexpr std::string_view kPrefix = "x-mcp-";
  for (const auto& h : headers->headers()) {
    const std::string& key = h.key();
    // The bare prefix matches too, so "X-MCP-" is listed as "x-mcp-".
    if (key.size() >= kPrefix.size() &&
        EqualFoldASCII(std::string_view(key).substr(0, kPrefix.size()),
                       kPrefix)) {
      out.push_back(Lower(key));
    }
  }
  return out;
}

bool HeaderValuePresent(const envoy::config::core::v3::HeaderMap* headers,
                        std::string_view name) {
  if (headers == nullptr || name.empty()) return false;
  // An empty header does not end the search: a later one of the same name with a value still
  // counts.
  for (const auto& h : headers->headers()) {
    if (EqualFoldASCII(h.key(), name) &&
        (!h.value().empty() || !h.raw_value().empty()))
      return true;
  }
  return false;
}

}  // namespace tarsel::mcp
