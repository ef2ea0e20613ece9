// The JSON record decoder on a realistic 314-byte tools/call body, decoded
// by the phase handler's JSON-RPC request decode, and the bare syntax check
// beside RapidJSON's.
#include <benchmark/benchmark.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/decoder.h"
#include "extproc/jsonrpc_request.h"

namespace {

using namespace tarsel;

// RapidJSON's SAX reader with a handler that keeps nothing: a well-known
// parser's bare syntax check, the outside yardstick for json::Valid.
class NullHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

bool RapidJsonValid(std::string_view text) {
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream is(text.data(), text.size());
  NullHandler h;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  // The stream stops at the end of the value; anything after it is an error.
  return !r.IsError() && is.Tell() == text.size();
}

const std::string& ToolsCall() {
  static const std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":)"
      R"("github__create_issue","arguments":{"owner":"tarsel","repo":"gateway",)"
      R"("title":"Stamped headers are missing on retries","body":"When the )"
      R"(upstream retries a tools/call the stamped method header is absent )"
      R"(on the second attempt.","labels":["bug","p2"]}}})";
  return body;
}

void BM_DecodeToolsCall(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    mcp::MCPBody req = mcp::DecodeJSONRPCRequest(body);
    if (!req.ok || req.tool != "github__create_issue")
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeToolsCall);

void BM_ValidToolsCall(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    bool ok = json::Valid(body);
    if (!ok) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ValidToolsCall);

void BM_ValidToolsCallRapidJSON(benchmark::State& state) {
  const std::string& body = ToolsCall();
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    bool ok = RapidJsonValid(body);
    if (!ok) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ValidToolsCallRapidJSON);

}  // namespace

BENCHMARK_MAIN();
