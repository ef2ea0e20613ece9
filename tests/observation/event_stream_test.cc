#include "observation/event_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Verdict = EventStreamScanner::Verdict;

// Stands in for the JSON-RPC classification of the response to request 7.
bool IsResultFor7(std::string_view data) {
  return data.find(R"("id":7)") != std::string_view::npos &&
         data.find(R"("result")") != std::string_view::npos;
}

// A Streamable HTTP answer to tools/call id 7: progress, a log message and a
// server request, then the result.
constexpr std::string_view kProgressData =
    R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
    R"({"progressToken":"call-7","progress":1,"total":2,"message":"Fetching issues"}})";
constexpr std::string_view kMessageData =
    R"({"jsonrpc":"2.0","method":"notifications/message","params":)"
    R"({"level":"info","logger":"github","data":"rate limit: 4990 left"}})";
constexpr std::string_view kSamplingData =
    R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage","params":{}})";
constexpr std::string_view kResultData =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text",)"
    R"("text":"3 open issues"}],"isError":false}})";

// One event as servers write it, every line ended by `eol`.
std::string Event(std::string_view data, std::string_view eol = "\n") {
  std::string out = "event: message";
  out.append(eol).append("data: ").append(data).append(eol).append(eol);
  return out;
}

struct ScanRun {
  Verdict verdict = Verdict::kContinue;
  std::vector<std::string> events;  // data handed to the sink, in order
  int64_t bytes = 0;
  int64_t frames = 0;
};

// Scans `chunks` in order, the last one with the end-of-stream flag when
// `end` is set. Every chunk is handed over even after a final verdict, which
// must then stick without reaching the sink.
ScanRun ScanChunks(const std::vector<std::string_view>& chunks,
                   bool end = true) {
  EventStreamScanner scanner;
  ScanRun run;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Verdict before = run.verdict;
    const size_t seen = run.events.size();
    run.verdict = scanner.Scan(chunks[i], end && i + 1 == chunks.size(),
                               [&](std::string_view data) {
                                 run.events.emplace_back(data);
                                 return IsResultFor7(data);
                               });
    if (before != Verdict::kContinue) {
      EXPECT_EQ(run.verdict, before) << "chunk " << i;
      EXPECT_EQ(run.events.size(), seen) << "sink called after the end";
    }
  }
  run.bytes = scanner.bytes();
  run.frames = scanner.frames();
  return run;
}

ScanRun ScanText(std::string_view text, bool end = true) {
  return ScanChunks({text}, end);
}

// `text` in chunks of `size` bytes, as a proxy streams a large body.
std::vector<std::string_view> Chunked(std::string_view text, size_t size) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size(); at += size) {
    out.push_back(text.substr(at, size));
  }
  return out;
}

TEST(EventStreamScannerTest, ResultAfterNotificationsIsObserved) {
  const std::string before =
      Event(kProgressData) + Event(kMessageData) + Event(kSamplingData);
  const std::string stream = before + Event(kResultData) +
                             Event(R"({"jsonrpc":"2.0","id":7,"result":{}})");
  ScanRun run = ScanChunks({stream, Event(kProgressData)});
  EXPECT_EQ(run.verdict, Verdict::kObserved);
  // The scan stops at the result; the frame after it is never read.
  EXPECT_THAT(run.events, ElementsAre(kProgressData, kMessageData,
                                      kSamplingData, kResultData));
  EXPECT_EQ(run.frames, 4);
  EXPECT_EQ(run.bytes, static_cast<int64_t>(stream.size()));

  // Without the result the stream reads to its end and stays unclassified.
  run = ScanText(before);
  EXPECT_EQ(run.verdict, Verdict::kUnsupported);
  EXPECT_THAT(run.events,
              ElementsAre(kProgressData, kMessageData, kSamplingData));
  EXPECT_EQ(run.frames, 3);
}

TEST(EventStreamScannerTest, EveryChunkBoundaryGivesTheSameEvents) {
  for (std::string_view eol : {"\n", "\r\n", "\r"}) {
    const std::string stream = Event(kProgressData, eol) +
                               Event(kResultData, eol) +
                               Event(kMessageData, eol);
    for (size_t i = 0; i <= stream.size(); ++i) {
      for (size_t j = i; j <= stream.size(); ++j) {
        const std::string_view s = stream;
        ScanRun run =
            ScanChunks({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
        ASSERT_EQ(run.verdict, Verdict::kObserved) << i << " " << j;
        ASSERT_THAT(run.events, ElementsAre(kProgressData, kResultData))
            << i << " " << j;
        ASSERT_EQ(run.frames, 2) << i << " " << j;
      }
    }
  }
}

TEST(EventStreamScannerTest, FramesAndEvents) {
  struct TestCase {
    std::string name;
    std::string text;
    std::vector<std::string> events;
    int64_t frames;
  };
  const TestCase cases[] = {
      {"lf_lf", "data: a\n\ndata: b\n\n", {"a", "b"}, 2},
      {"cr_cr", "data: a\r\rdata: b\r\r", {"a", "b"}, 2},
      {"cr_then_lf", "data: a\rdata: b\n\n", {"a\nb"}, 1},
      {"crlf_crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}, 2},
      {"mixed", "data: a\r\n\ndata: b\n\r\n", {"a", "b"}, 2},
      // The frame buffer holds "data: x" CR LF: one line end, no empty line.
      {"cr_lf_lf", "data: x\r\n\n", {"x"}, 1},
      {"blank_lines_count", "\ndata: a\n\n\n\r\n", {"a"}, 4},
      {"multi_line_data", "data: a\ndata: b\n\n", {"a\nb"}, 1},
      {"multi_line_crlf",
       "data: a\r\ndata:\r\ndata:  c\r\n\r\n",
       {"a\n\n c"},
       1},
      {"fields_between_data",
       "data: {\"a\":\ndata: 1\nid: 9\ndata: }\n\n",
       {"{\"a\":\n1\n}"},
       1},
      {"no_space", "data:x\n\n", {"x"}, 1},
      {"no_colon", "data\n\n", {""}, 1},
      {"event_only", "event: ping\n\n", {""}, 1},
      {"id_only", "id: 4\n\n", {""}, 1},
      {"id_with_nul", std::string("id: 4\0\n\n", 8), {}, 1},
      {"retry_only", "retry: 1000\n\n", {}, 1},
      {"comments",
       ": keep-alive\n\n:ping\ndata: a\n: mid\ndata: b\n\n",
       {"a\nb"},
       2},
      {"unknown_fields", "foo: 1\nData: 2\ndata : 3\ndata: x\n\n", {"x"}, 1},
      {"bom",
       "\xEF\xBB\xBF"
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {"a", "b"},
       2},
      // Only at the start of a frame: elsewhere it is part of a field name.
      {"bom_mid_frame",
       "data: a\n\xEF\xBB\xBF"
       "data: b\n\n",
       {"a"},
       1},
      {"crlf_lf_then_next", "data: a\r\n\ndata: b\n\n", {"a", "b"}, 2},
  };
  for (const TestCase& c : cases) {
    // Each case holds at every chunk boundary as well.
    for (size_t i = 0; i <= c.text.size(); ++i) {
      const std::string_view s = c.text;
      ScanRun run = ScanChunks({s.substr(0, i), s.substr(i)});
      ASSERT_EQ(run.verdict, Verdict::kUnsupported) << c.name << " at " << i;
      ASSERT_THAT(run.events, ElementsAreArray(c.events))
          << c.name << " at " << i;
      ASSERT_EQ(run.frames, c.frames) << c.name << " at " << i;
    }
  }
}

TEST(EventStreamScannerTest, EndOfStream) {
  const std::string result = Event(kResultData);
  const std::string result_open = result.substr(0, result.size() - 1);
  struct TestCase {
    std::string name;
    std::vector<std::string_view> chunks;
    Verdict verdict;
    std::vector<std::string> events;
  };
  const TestCase cases[] = {
      {"complete_frames", {"data: x\n\n"}, Verdict::kUnsupported, {"x"}},
      {"empty_last_chunk", {"data: x\n\n", ""}, Verdict::kUnsupported, {"x"}},
      {"empty_stream", {""}, Verdict::kUnsupported, {}},
      {"open_frame", {"data: x\n\ndata: y"}, Verdict::kIncomplete, {"x"}},
      {"open_after_line_end", {"data: x\n"}, Verdict::kIncomplete, {}},
      {"open_cr_then_empty_chunk", {"data: x\r", ""}, Verdict::kIncomplete, {}},
      {"open_comment", {": keep-alive\n"}, Verdict::kIncomplete, {}},
      // The pending frame is not read, even when it holds the answer.
      {"open_result", {result_open}, Verdict::kIncomplete, {}},
  };
  for (const TestCase& c : cases) {
    ScanRun run = ScanChunks(c.chunks);
    EXPECT_EQ(run.verdict, c.verdict) << c.name;
    EXPECT_THAT(run.events, ElementsAreArray(c.events)) << c.name;
  }
  // Without the end-of-stream flag the scan waits.
  EXPECT_EQ(ScanText("data: x\n\ndata: y", false).verdict, Verdict::kContinue);
}

TEST(EventStreamScannerTest, FinalVerdictReleasesTheFrameBuffer) {
  EventStreamScanner scanner;
  int calls = 0;
  auto sink = [&](std::string_view data) {
    ++calls;
    return IsResultFor7(data);
  };
  EXPECT_EQ(scanner.Scan(": " + std::string(20000, 'c'), false, sink),
            Verdict::kContinue);
  EXPECT_GE(scanner.buffer_capacity(), 20000u);
  EXPECT_EQ(scanner.Scan("\n\n" + Event(kResultData), false, sink),
            Verdict::kObserved);
  EXPECT_LE(scanner.buffer_capacity(), std::string().capacity());
  EXPECT_EQ(scanner.Scan(Event(kResultData), true, sink), Verdict::kObserved);
  EXPECT_EQ(calls, 1);
}

// Comment frames of at most 16 KiB filling exactly `size` bytes (size >= 3),
// so that only the byte limit can be reached.
std::string Filler(size_t size) {
  std::string out;
  while (size > 0) {
    const size_t frame = size > 16384 ? 8192 : size;
    out.append(":").append(frame - 3, 'p').append("\n\n");
    size -= frame;
  }
  return out;
}

TEST(EventStreamScannerTest, ResponseByteLimit) {
  const std::string result = Event(kResultData);
  const size_t fits = kMaxEventStreamBytes - result.size();
  for (size_t fill : {fits, fits + 1}) {
    const std::string filler = Filler(fill);
    std::vector<std::string_view> chunks = Chunked(filler, 16384);
    chunks.push_back(result);
    ScanRun run = ScanChunks(chunks);
    if (fill == fits) {
      EXPECT_EQ(run.verdict, Verdict::kObserved);
      EXPECT_EQ(run.bytes, kMaxEventStreamBytes);
    } else {
      // The chunk that would pass the limit is refused unread.
      EXPECT_EQ(run.verdict, Verdict::kLimitExceeded);
      EXPECT_EQ(run.bytes, static_cast<int64_t>(fill));
      EXPECT_THAT(run.events, IsEmpty());
    }
  }
  ScanRun run = ScanText(std::string(kMaxEventStreamBytes + 1, '\n'));
  EXPECT_EQ(run.verdict, Verdict::kLimitExceeded);
  EXPECT_EQ(run.frames, 0);
}

TEST(EventStreamScannerTest, FrameBufferLimit) {
  // A result frame after 1,000 comment lines, `counted` bytes in the frame
  // buffer, where a CR LF pair counts one byte.
  auto frame = [](size_t counted, std::string_view eol) {
    std::string out;
    for (int i = 0; i < 1000; ++i) out.append(":").append(eol);
    const std::string head =
        R"(data: {"jsonrpc":"2.0","id":7,"result":{"content":[{"text":")";
    const std::string tail = R"("}]}})";
    const size_t fixed = size_t{1000} * 2 + head.size() + tail.size() + 2;
    out.append(head).append(counted - fixed, 'r').append(tail);
    return out.append(eol).append(eol);
  };
  for (std::string_view eol : {"\n", "\r\n", "\r"}) {
    for (size_t counted : {kMaxEventStreamFrame, kMaxEventStreamFrame + 1}) {
      const std::string text = frame(counted, eol);
      ScanRun run = ScanChunks(Chunked(text, 16384));
      if (counted == kMaxEventStreamFrame) {
        EXPECT_EQ(run.verdict, Verdict::kObserved) << text.size();
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(run.events[0].size(), counted - size_t{1000} * 2 - 6 - 2);
      } else {
        EXPECT_EQ(run.verdict, Verdict::kLimitExceeded) << text.size();
        EXPECT_THAT(run.events, IsEmpty());
      }
    }
  }  // The refused byte may be line content as well.
  for (size_t counted : {kMaxEventStreamFrame, kMaxEventStreamFrame + 1}) {
    EXPECT_EQ(ScanText(":" + std::string(counted - 1, 'c'), false).verdict,
              counted == kMaxEventStreamFrame ? Verdict::kContinue
                                              : Verdict::kLimitExceeded);
  }
}

TEST(EventStreamScannerTest, FrameEndLimit) {
  const std::string result = Event(kResultData);
  for (std::string_view blank : {"\n", "\r\n"}) {
    for (int64_t blanks : {kMaxEventStreamFrames - 1, kMaxEventStreamFrames}) {
      std::string text;
      for (int64_t i = 0; i < blanks; ++i) text.append(blank);
      text.append(result);
      ScanRun run = ScanText(text);
      EXPECT_EQ(run.frames, blanks + 1);
      if (blanks + 1 <= kMaxEventStreamFrames) {
        EXPECT_EQ(run.verdict, Verdict::kObserved);
        EXPECT_THAT(run.events, ElementsAre(kResultData));
      } else {
        // Refused before its frame is read, the answer in it included.
        EXPECT_EQ(run.verdict, Verdict::kLimitExceeded);
        EXPECT_THAT(run.events, IsEmpty());
      }
    }
  }
}

// The scan done one byte at a time, step by step, as a model for the
// scanner's copying of whole runs of line content.
ScanRun ScanByteByByte(const std::vector<std::string_view>& chunks) {
  ScanRun run;
  std::string frame;
  int64_t line_bytes = 0;
  bool cr = false;
  auto scan = [&](std::string_view chunk, bool end) {
    if (run.bytes + static_cast<int64_t>(chunk.size()) > kMaxEventStreamBytes) {
      return Verdict::kLimitExceeded;
    }
    run.bytes += static_cast<int64_t>(chunk.size());
    for (char c : chunk) {
      if (cr && c == '\n') {
        cr = false;
        continue;
      }
      cr = c == '\r';
      if (frame.size() == kMaxEventStreamFrame) return Verdict::kLimitExceeded;
      frame.push_back(c);
      if (c != '\r' && c != '\n') {
        ++line_bytes;
        continue;
      }
      if (line_bytes > 0) {
        line_bytes = 0;
        continue;
      }
      if (++run.frames > kMaxEventStreamFrames) return Verdict::kLimitExceeded;
      switch (ReadEvents(frame, [&](std::string_view data) {
        run.events.emplace_back(data);
        return IsResultFor7(data);
      })) {
        case FrameRead::kClaimed:
          return Verdict::kObserved;
        case FrameRead::kError:
          return Verdict::kUnsupported;
        case FrameRead::kDone:
          break;
      }
      frame.clear();
    }
    if (!end) return Verdict::kContinue;
    return frame.empty() ? Verdict::kUnsupported : Verdict::kIncomplete;
  };
  for (size_t i = 0; i < chunks.size(); ++i) {
    run.verdict = scan(chunks[i], i + 1 == chunks.size());
    if (run.verdict != Verdict::kContinue) break;
  }
  return run;
}

TEST(EventStreamScannerTest, MatchesByteByByteScanOnRandomStreams) {
  const std::string_view tokens[] = {
      "data: a",  "data:", "data: {\"id\":7,\"result\":1}",
      "id: 1",    ":c",    "event: e",
      "retry: 5", "x",     "\xEF\xBB\xBF",
      "\r",       "\n",    "\r\n",
      "\n\n",     "\r\r"};
  std::mt19937 rng(20261215);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int count = std::uniform_int_distribution<>(0, 40)(rng);
    for (int i = 0; i < count; ++i) {
      text.append(tokens[std::uniform_int_distribution<size_t>(
          0, std::size(tokens) - 1)(rng)]);
    }
    // Cut into up to four chunks at random places, empty ones included.
    std::vector<size_t> cuts = {0, text.size()};
    for (int i = std::uniform_int_distribution<>(0, 3)(rng); i > 0; --i) {
      cuts.push_back(
          std::uniform_int_distribution<size_t>(0, text.size())(rng));
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> chunks;
    for (size_t i = 1; i < cuts.size(); ++i) {
      chunks.push_back(
          std::string_view(text).substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
    }
    const ScanRun want = ScanByteByByte(chunks);
    const ScanRun got = ScanChunks(chunks);
    ASSERT_EQ(got.verdict, want.verdict) << testing::PrintToString(text);
    ASSERT_EQ(got.events, want.events) << testing::PrintToString(text);
    ASSERT_EQ(got.frames, want.frames) << testing::PrintToString(text);
    ASSERT_EQ(got.bytes, want.bytes) << testing::PrintToString(text);
  }
}

TEST(ReadEventsTest, EventSizeLimit) {
  // The event's text counts from its first line through its empty line; a
  // byte order mark does not count, nor does an earlier event.
  auto event = [](size_t size, std::string_view eol) {
    return std::string("data: ")
        .append(size - 6 - 2 * eol.size(), 'x')
        .append(eol)
        .append(eol);
  };
  for (std::string_view eol : {"\n", "\r\n"}) {
    for (size_t size : {kMaxEventSize, kMaxEventSize + 1}) {
      std::string text =
          "\xEF\xBB\xBF"
          "data: a\n\n" +
          event(size, eol) + "data: b\n\n";
      std::vector<std::string> events;
      const FrameRead got = ReadEvents(text, [&](std::string_view data) {
        events.emplace_back(data);
        return false;
      });
      if (size == kMaxEventSize) {
        EXPECT_EQ(got, FrameRead::kDone);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1], std::string(size - 6 - 2 * eol.size(), 'x'));
      } else {
        EXPECT_EQ(got, FrameRead::kError);
        EXPECT_THAT(events, ElementsAre("a"));
      }
    }
  }
  // An over-long event that the text's end would dispatch is an error too.
  std::string open = "data: " + std::string(kMaxEventSize, 'x');
  EXPECT_EQ(ReadEvents(open, [](std::string_view) { return false; }),
            FrameRead::kError);
}

TEST(ReadEventsTest, StopsAtTheClaimingEvent) {
  std::string text = Event(kProgressData) + Event(kResultData) + "data: z\n\n";
  std::vector<std::string> events;
  EXPECT_EQ(ReadEvents(text,
                       [&](std::string_view data) {
                         events.emplace_back(data);
                         return IsResultFor7(data);
                       }),
            FrameRead::kClaimed);
  EXPECT_THAT(events, ElementsAre(kProgressData, kResultData));
}

}  // namespace
}  // namespace tarsel::mcp
