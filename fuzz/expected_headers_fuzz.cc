// The expected-headers document and the two HITL decisions taken from it,
// with the request's path, destination, method and tool chosen by the input.
// Input: the document, then four NUL-separated texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "policy/config.h"
#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  static const mcp::Config cfg = mcp::DefaultConfig();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 4; ++i) {
    size_t nul = in.rfind('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(in.substr(nul + 1));
    in = in.substr(0, nul);
  }
  parts.resize(4);
  const std::string_view doc = in, path = parts[3], destination = parts[2],
                         method = parts[1], tool = parts[0];

  auto policy = mcp::DecodePolicy(doc, cfg, fuzz::DevNullLogger());
  if (!policy.ok()) {
    mcp::LogExpectedHeadersError(cfg, fuzz::DevNullLogger(), policy.error());
    return 0;
  }
  const mcp::ExpectedHeadersEnvelope* env = policy->get();
  (void)mcp::ShouldInsertHITL(env, cfg, path, destination, method, tool);
  (void)mcp::ShouldRestoreClientHITL(env, cfg, path, destination, tool);
  if (env != nullptr) {
    for (const auto& p : env->paths) {
      (void)mcp::MatchesAnyRule(p.headers, destination, cfg.method_header,
                                method);
      (void)mcp::HasPresentTrue(p.headers, destination, cfg.hitl_header);
    }
  }
  (void)mcp::DestMatches(destination, tool);
  return 0;
}
