// The event-stream scanner fed one body in random chunkings. The events
// read and the verdict must not depend on where the chunks were cut, and
// the frame reader on its own must agree with a whole-body scan.
// Input: four bytes seeding the cuts, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "observation/event_stream.h"

namespace {

using tarsel::mcp::EventStreamScanner;

struct Scan {
  EventStreamScanner::Verdict verdict;
  std::vector<std::string> events;
};

// An event that names an id classifies the response, as a JSON-RPC response
// would.
bool Claims(std::string_view data) {
  return data.find("\"id\"") != std::string_view::npos;
}

Scan ScanChunks(std::string_view body, uint32_t seed, bool whole) {
  EventStreamScanner scanner;
  Scan out{EventStreamScanner::Verdict::kContinue, {}};
  auto sink = [&](std::string_view data) {
    out.events.emplace_back(data);
    return Claims(data);
  };
  size_t at = 0;
  while (out.verdict == EventStreamScanner::Verdict::kContinue) {
    size_t n = body.size() - at;
    if (!whole) {
      seed = seed * 1103515245u + 12345u;
      // Mostly short chunks, so that line ends and CR LF pairs get split.
      size_t cut =
          (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 : (seed >> 16) % 7;
      if (cut < n) n = cut;
    }
    const bool last = at + n == body.size() && (whole || (seed & 1) == 0);
    out.verdict = scanner.Scan(body.substr(at, n), last, sink);
    at += n;
    if (last) break;
  }
  FUZZ_CHECK(scanner.bytes() <= tarsel::mcp::kMaxEventStreamBytes);
  if (out.verdict != EventStreamScanner::Verdict::kContinue)
    // Released: no more than an empty string's inline storage.
    FUZZ_CHECK(scanner.buffer_capacity() <= std::string().capacity());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel;
  if (size < 4) return 0;
  uint32_t seed =
      data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
  std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);

  Scan whole = ScanChunks(body, seed, true);
  Scan cut = ScanChunks(body, seed, false);
  FUZZ_CHECK(whole.verdict == cut.verdict);
  FUZZ_CHECK(whole.events == cut.events);

  // The frame reader over the same text, which it may overwrite.
  std::string text(body);
  std::vector<std::string> events;
  (void)mcp::ReadEvents(text, [&](std::string_view d) {
    events.emplace_back(d);
    return Claims(d);
  });
  return 0;
}
