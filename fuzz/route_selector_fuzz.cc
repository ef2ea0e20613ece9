// The route selector: the protocol a stream's first request names, read
// from a Struct or from the protobuf text form of the route's metadata. The
// text form is fed directly, since random message bytes rarely reach it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "extproc/protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  namespace ep = envoy::service::ext_proc::v3;
  FuzzedDataProvider in(data, size);
  ep::ProcessingRequest req;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      auto& filter = (*req.mutable_attributes())["envoy.filters.http.ext_proc"];
      (*filter.mutable_fields())["xds.route_metadata"].set_string_value(
          in.ConsumeRemainingBytesAsString());
      break;
    }
    case 1: {
      // A Struct under the direct key, as a serialized message.
      google::protobuf::Struct s;
      if (!s.ParseFromString(in.ConsumeRemainingBytesAsString())) return 0;
      (*req.mutable_attributes())["xds.route_metadata"] = std::move(s);
      break;
    }
    default:
      if (!req.ParseFromString(in.ConsumeRemainingBytesAsString())) return 0;
  }
  mcp::RouteProtocol p = mcp::SelectedProtocol(req);
  using mcp::A2AVersion, mcp::Protocol;
  FUZZ_CHECK(p.protocol == Protocol::kMCP || p.protocol == Protocol::kREST ||
             p.protocol == Protocol::kA2A || p.protocol == Protocol::kUnknown);
  if (p.protocol == Protocol::kA2A)
    FUZZ_CHECK(p.version == A2AVersion::k02 || p.version == A2AVersion::k10);
  else
    FUZZ_CHECK(p.version == A2AVersion::kNone);
  return 0;
}
