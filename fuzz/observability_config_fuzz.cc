// The observability document and the host:port splitting of its endpoints.
// A document that passes must satisfy every bound the checks promise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/observability.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseConfig(text);
  if (cfg.ok() && *cfg) {
    const config::Observability& o = **cfg;
    if (o.tracing) {
      FUZZ_CHECK(o.tracing->sample_ratio >= 0 && o.tracing->sample_ratio <= 1);
    }
    if (o.metrics && o.metrics->prometheus) {
      FUZZ_CHECK(o.metrics->prometheus->port >= 0 &&
                 o.metrics->prometheus->port <= 65535);
    }
  }
  auto hp = config::SplitHostPort(text);
  // The separating colon is never part of either half.
  if (hp.ok()) FUZZ_CHECK(hp->host.size() + hp->port.size() < size);
  return 0;
}
