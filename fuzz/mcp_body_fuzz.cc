// The MCP request body reader and the id forms taken from it, plus the
// small body readers of the observation (object keys, result text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/decoder.h"
#include "extproc/jsonrpc_request.h"
#include "fuzz_support.h"
#include "observation/record.h"
#include "policy/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  mcp::MCPBody parsed = mcp::MCPFromBody(body, fuzz::DevNullLogger());
  if (parsed.ok) FUZZ_CHECK(json::Valid(body));
  std::string typed = mcp::RPCID(parsed.id);
  std::string literal = mcp::RPCIDLiteral(parsed.id);
  if (typed.empty())
    FUZZ_CHECK(literal.empty());
  else
    FUZZ_CHECK(typed.rfind("string:", 0) == 0 ||
               typed.rfind("integer:", 0) == 0);
  // The id forms also see whatever text a response carries.
  (void)mcp::RPCID(body);
  (void)mcp::RPCIDLiteral(body);

  if (auto keys = mcp::ObjectKeys(body)) {
    FUZZ_CHECK(json::Valid(body));
    for (size_t i = 1; i < keys->size(); ++i)
      FUZZ_CHECK((*keys)[i - 1] < (*keys)[i]);
  }
  (void)mcp::MCPResultText(body);
  return 0;
}
