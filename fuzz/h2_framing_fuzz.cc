// gRPC's framing: DATA bytes cut at arbitrary points must give the same
// messages and the same error as a straight reading of the whole input, with
// nothing kept for a message over the limit; the header helpers must accept
// exactly their grammar.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/h2/grpc_framing.h"
#include "fuzz_support.h"

namespace {

using tarsel::h2::Deframer;

// Reads `in` whole: the messages, then the result that ended it.
Deframer::Result Reference(std::string_view in, size_t max,
                           std::vector<std::string>& out) {
  while (in.size() >= 5) {
    auto b = [&](int i) { return static_cast<unsigned char>(in[i]); };
    uint32_t len = (uint32_t{b(1)} << 24) | (uint32_t{b(2)} << 16) |
                   (uint32_t{b(3)} << 8) | b(4);
    if (b(0) == 1) return Deframer::Result::kCompressed;
    if (b(0) != 0) return Deframer::Result::kBadFlag;
    if (len > max) return Deframer::Result::kTooLarge;
    if (in.size() - 5 < len) break;
    out.emplace_back(in.substr(5, len));
    in.remove_prefix(5 + len);
  }
  return Deframer::Result::kNeedMore;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const size_t max = fdp.ConsumeIntegralInRange<size_t>(0, 64);
  std::vector<size_t> cuts;
  const int ncuts = fdp.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < ncuts; ++i)
    cuts.push_back(fdp.ConsumeIntegralInRange<size_t>(0, 40));
  const std::string header = fdp.ConsumeRandomLengthString(24);
  const std::string in = fdp.ConsumeRemainingBytesAsString();

  std::vector<std::string> want;
  Deframer::Result want_end = Reference(in, max, want);

  Deframer d(max);
  std::vector<std::string> got;
  Deframer::Result end = Deframer::Result::kNeedMore;
  std::string_view rest = in;
  size_t cut = 0;
  while (!rest.empty() && end == Deframer::Result::kNeedMore) {
    size_t n = cut < cuts.size() ? cuts[cut++] : rest.size();
    std::string piece(rest.substr(0, n));  // copied: views must not outlive it
    rest.remove_prefix(std::min(n, rest.size()));
    std::string_view p = piece;
    while (!p.empty()) {
      std::string_view m;
      Deframer::Result r = d.Next(p, m);
      FUZZ_CHECK(d.buffered() <= max);
      if (r == Deframer::Result::kMessage) {
        got.emplace_back(m);
        continue;
      }
      if (r != Deframer::Result::kNeedMore) end = r;
      break;
    }
  }
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(end == want_end);

  // Header helpers.
  auto t = tarsel::h2::ParseTimeout(header);
  if (t) FUZZ_CHECK(t->count() >= 0);
  bool digits = header.size() >= 2 && header.size() <= 9;
  for (size_t i = 0; digits && i + 1 < header.size(); ++i)
    digits = header[i] >= '0' && header[i] <= '9';
  FUZZ_CHECK(t.has_value() ==
             (digits && std::string_view("HMSmun").find(header.back()) !=
                            std::string_view::npos));
  std::string enc = tarsel::h2::PercentEncode(header);
  for (char c : enc) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  FUZZ_CHECK(tarsel::h2::PercentDecode(enc) == header);
  if (tarsel::h2::IsGrpcContentType(header))
    FUZZ_CHECK(header.rfind("application/grpc", 0) == 0);
  return 0;
}
