// Reading a server-sent event stream response while it streams through: the
// JSON-RPC response the observation waits for may arrive as the data of one
// event, after notifications and progress updates. The scanner cuts the body
// into frames (the text up to an empty line), reads the events of each
// complete frame once, and stops at the first event that classifies the
// response, at a limit, or at the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"

namespace tarsel::mcp {

// Event-stream bytes scanned per response; exactly this many still fit.
inline constexpr int64_t kMaxEventStreamBytes = 1 << 20;
// Bytes of one frame, line ends included (a CR LF pair counts once).
inline constexpr size_t kMaxEventStreamFrame = 1 << 16;
// Frame ends (empty lines) per response.
inline constexpr int64_t kMaxEventStreamFrames = 256;
// Bytes of one event's text, from its first line through the empty line that
// dispatches it; a longer event is a reader error.
inline constexpr size_t kMaxEventSize = 1 << 16;

// Called with the data of each dispatched event, in order; returns true when
// that data classified the response, which ends the reading.
using EventSink = absl::FunctionRef<bool(std::string_view data)>;

// How the reading of a frame ended.
enum class FrameRead {
  kDone,     // every event of the text was dispatched
  kClaimed,  // the sink returned true; later events were not read
  kError,    // an event passed kMaxEventSize; later events were not read
};

// Reads the events of `text`: a UTF-8 byte order mark at its start is
// skipped; lines end at CR LF, LF or CR; lines beginning with ":" are
// comments; "data" appends its value (one leading space dropped) to the
// event's data, lines joined by LF; "event" and "id" (an id holding NUL is
// ignored) only make the event dispatchable; "retry" and unknown fields are
// ignored. An empty line dispatches the event collected since the last one
// when it held a data, event or id field, and so does the end of the text.
// `text` is overwritten behind the reading position: the data of an event
// with several data lines is joined in place, so that reading allocates
// nothing.
[[nodiscard]] FrameRead ReadEvents(std::span<char> text, EventSink sink);

// Incremental scan of one event-stream response body.
class EventStreamScanner {
 public:
  enum class Verdict {
    kContinue,       // scanning; hand over the next chunk
    kObserved,       // an event's data classified the response
    kUnsupported,    // a reader error, or the end with no pending frame
    kLimitExceeded,  // a limit above was passed
    kIncomplete,     // the end came with a frame still open
  };
  using EventSink = mcp::EventSink;

  EventStreamScanner() = default;
  EventStreamScanner(const EventStreamScanner&) = delete;
  EventStreamScanner& operator=(const EventStreamScanner&) = delete;

  // Scans one body chunk, calling `sink` with the data of each event of
  // every frame that the chunk completes. Returns kContinue while the scan
  // goes on (frame state carries over to the next chunk), otherwise the final
  // verdict. A chunk that would take the response past kMaxEventStreamBytes
  // is refused unread. A pending partial frame is never read. After a final
  // verdict the frame buffer is released and every call returns that verdict
  // without looking at its chunk.
  Verdict Scan(std::string_view chunk, bool end_of_stream, EventSink sink);

  // Bytes accepted so far (refused chunks not counted).
  int64_t bytes() const { return sse_bytes_; }
  // Frame ends seen so far, the refused one included.
  int64_t frames() const { return sse_frames_; }
  // Memory held by the frame buffer.
  size_t buffer_capacity() const { return frame_.capacity(); }

 private:
  Verdict Finish(Verdict v);

  Verdict verdict_ = Verdict::kContinue;
  int64_t sse_bytes_ = 0;
  int64_t sse_frames_ = 0;
  int64_t sse_line_bytes_ = 0;  // bytes of the current line, line end excluded
  bool sse_cr_ = false;  // the previous byte was a CR, maybe last chunk's
  // The frame being collected, without the LF of each CR LF pair; its
  // storage is kept from frame to frame and dropped when the scan ends.
  std::string frame_;
};

}  // namespace tarsel::mcp
