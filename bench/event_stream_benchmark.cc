// The event-stream scanner on tools/call answers streamed in 16 KiB chunks,
// as Envoy hands a response body over.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "observation/event_stream.h"

namespace {

using tarsel::mcp::EventStreamScanner;
using tarsel::mcp::kMaxEventStreamBytes;
using tarsel::mcp::kMaxEventStreamFrames;

constexpr size_t kChunk = 16384;

// Stands in for the JSON-RPC classification of the response to request 7.
bool IsResultFor7(std::string_view data) {
  return data.find(R"("id":7)") != std::string_view::npos &&
         data.find(R"("result")") != std::string_view::npos;
}

std::string Event(std::string_view data) {
  return std::string("event: message\ndata: ").append(data).append("\n\n");
}

const std::string& Result() {
  static const std::string result =
      Event(R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text",)"
            R"("text":"Indexed 5000 files, 3 failed"}],"isError":false}})");
  return result;
}

// A progress notification of about 200 bytes.
std::string Progress(int i) {
  return Event(R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
               R"({"progressToken":"index-7","progress":)" +
               std::to_string(i) +
               R"(,"total":5000,"message":"Indexing src/mcp/file_)" +
               std::to_string(i) + R"(.cc and its headers"}})");
}

// A log notification padded to `size` bytes, as a server streaming command
// output or a large resource chunk sends it.
std::string LogLine(int i, size_t size) {
  std::string head =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":)"
      R"({"level":"info","logger":"build","data":"step )" +
      std::to_string(i) + ": ";
  const std::string tail = R"("}})";
  const size_t fixed = Event(head + tail).size();
  head.append(size > fixed ? size - fixed : 0, 'o');
  return Event(head + tail);
}

void ScanStream(benchmark::State& state, const std::string& stream) {
  const std::string_view s = stream;
  for (auto _ : state) {
    EventStreamScanner scanner;
    EventStreamScanner::Verdict v = EventStreamScanner::Verdict::kContinue;
    for (size_t at = 0; at < s.size(); at += kChunk) {
      v = scanner.Scan(s.substr(at, kChunk), at + kChunk >= s.size(),
                       IsResultFor7);
    }
    if (v != EventStreamScanner::Verdict::kObserved) {
      state.SkipWithError("the result was not observed");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(stream.size()));
  state.SetLabel(std::to_string(stream.size()) + " bytes");
}

// 250 progress notifications of about 200 bytes, then the result: as many
// frames as one response may hold.
void BM_ScanProgressStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < kMaxEventStreamFrames - 6; ++i) stream += Progress(i);
  ScanStream(state, stream + Result());
}
BENCHMARK(BM_ScanProgressStream);

// 1 MiB: 255 log notifications of about 4 KiB, then the result. Small frames
// cannot fill 1 MiB within the frame-end limit.
void BM_ScanMegabyteStream(benchmark::State& state) {
  const int frames = kMaxEventStreamFrames - 1;
  const size_t each = (kMaxEventStreamBytes - Result().size()) / frames;
  std::string stream;
  for (int i = 0; i < frames; ++i) stream += LogLine(i, each);
  ScanStream(state, stream + Result());
}
BENCHMARK(BM_ScanMegabyteStream);

}  // namespace

BENCHMARK_MAIN();
