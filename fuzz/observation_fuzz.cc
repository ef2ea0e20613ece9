// The observation record on its own (no phase handler decode to reuse), for
// each protocol its readers serve: MCP, A2A 0.2 and 1.0, REST. Whatever the
// stream held, the record must neither crash nor take a status outside
// 100 to 599 (its vocabularies are enums and cannot leave their sets).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extproc/protocol.h"
#include "fuzz_support.h"
#include "observation/record.h"
#include "stream_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  fuzz::StreamInput in = fuzz::ParseStream(
      std::string_view(reinterpret_cast<const char*>(data), size));
  mcp::RouteProtocol route;
  if (!in.requests.empty()) route = mcp::SelectedProtocol(in.requests[0]);

  mcp::MCPObservation obs(observability::Span(), route.protocol, route.version,
                          true);
  for (const auto& req : in.requests) obs.Observe(req);
  const mcp::MCPResult& r = obs.result();
  FUZZ_CHECK(r.status == 0 || (r.status >= 100 && r.status <= 599));
  return 0;
}
