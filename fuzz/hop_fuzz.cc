// The trusted next-hop metadata, as Envoy would send it (a serialized
// Metadata message), or three member texts for Canonical. A destination read
// from metadata must survive the trip through the dynamic metadata written
// back, and canonical forms must be fixed points.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "policy/hop.h"

namespace {

void CheckRoundTrip(const tarsel::hop::Destination& dest) {
  using namespace tarsel;
  auto again = dest.Canonical();
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == dest);
  auto dynamic = hop::DynamicMetadata(dest);
  // Protobuf strings carry UTF-8 only; anything else is refused, not sent.
  const bool valid = base::utf8::Valid(dest.service) &&
                     base::utf8::Valid(dest.namespace_name) &&
                     base::utf8::Valid(dest.partition);
  FUZZ_CHECK(dynamic.ok() == valid);
  if (!valid) return;
  auto it = dynamic->fields().find(std::string(hop::kNamespace));
  FUZZ_CHECK(it != dynamic->fields().end());
  auto back = hop::DestinationFromStruct(it->second.struct_value());
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == dest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    hop::Destination d;
    d.service = in.ConsumeRandomLengthString(64);
    d.namespace_name = in.ConsumeRandomLengthString(64);
    d.partition = in.ConsumeRandomLengthString(64);
    auto c = d.Canonical();
    if (c.ok()) CheckRoundTrip(*c);
    return 0;
  }
  std::string bytes = in.ConsumeRemainingBytesAsString();
  envoy::config::core::v3::Metadata md;
  if (!md.ParseFromString(bytes)) return 0;
  auto dest = hop::FromMetadata(md);
  if (dest.ok()) CheckRoundTrip(*dest);
  return 0;
}
