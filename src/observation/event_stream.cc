#include "observation/event_stream.h"

#include <algorithm>
#include <cstring>

namespace tarsel::mcp {

namespace {

// The first CR or LF at or after a position, found with memchr and
// remembered per character, so that text of only CRs (or only LFs) is still
// searched once in all rather than once per line.
class LineEndFinder {
 public:
  explicit LineEndFinder(std::string_view text)
      : text_(text), next_lf_(Find('\n', 0)), next_cr_(Find('\r', 0)) {}

  // The position of the first CR or LF at or after `pos`, or the size.
  size_t Next(size_t pos) {
    if (next_lf_ < pos) next_lf_ = Find('\n', pos);
    if (next_cr_ < pos) next_cr_ = Find('\r', pos);
    return std::min(next_lf_, next_cr_);
  }

 private:
  size_t Find(char c, size_t pos) const {
    if (pos >= text_.size()) return text_.size();
    const void* hit = std::memchr(text_.data() + pos, c, text_.size() - pos);
    return hit == nullptr ? text_.size()
                          : static_cast<const char*>(hit) - text_.data();
  }

  std::string_view text_;
  size_t next_lf_;  // the first LF at or after the last position asked for
  size_t next_cr_;  // the same for CR
};

}  // namespace

FrameRead ReadEvents(std::span<char> text, EventSink sink) {
  char* const base = text.data();
  const size_t size = text.size();
  size_t pos = 0;
  if (size >= 3 && std::memcmp(base, "\xEF\xBB\xBF", 3) == 0) pos = 3;

  LineEndFinder ends(std::string_view(base, size));
  size_t event_start = pos;  // where the event being collected began
  bool dispatchable = false;
  bool has_data = false;
  size_t data_at = 0;   // the event's joined data starts here in `text`
  size_t data_len = 0;  // its length, without a final LF

  auto dispatch = [&] {
    const bool claimed =
        dispatchable && sink(std::string_view(base + data_at, data_len));
    dispatchable = has_data = false;
    data_len = 0;
    return claimed;
  };

  while (pos < size) {
    const size_t end = ends.Next(pos);
    size_t after = end;
    if (end < size) {
      after = end + 1;
      if (base[end] == '\r' && after < size && base[after] == '\n') ++after;
    }
    if (after - event_start > kMaxEventSize) return FrameRead::kError;
    const std::string_view line(base + pos, end - pos);
    pos = after;

    if (line.empty()) {
      if (dispatch()) return FrameRead::kClaimed;
      event_start = after;
      continue;
    }
    if (line.front() == ':') continue;  // a comment

    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // Without a colon the value is empty; it still points into the line.
    std::string_view value = line.substr(name.size());
    if (colon != std::string_view::npos) {
      value.remove_prefix(1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }

    if (name == "data") {
      const size_t value_at = value.data() - base;
      if (!has_data) {
        // A single data line, the usual case, is handed over where it lies.
        has_data = true;
        data_at = value_at;
        data_len = value.size();
      } else {
        // The joined data always ends at least "data" plus a line end before
        // this value, so the move never overtakes the reading position.
        base[data_at + data_len] = '\n';
        std::memmove(base + data_at + data_len + 1, base + value_at,
                     value.size());
        data_len += 1 + value.size();
      }
      dispatchable = true;
    } else if (name == "event") {
      dispatchable = true;
    } else if (name == "id") {
      if (value.find('\0') == std::string_view::npos) dispatchable = true;
    }
    // "retry" and unknown fields play no part here.
  }
  // The frame buffer keeps only the CR of a CR LF pair, so "data: x" CR LF LF
  // reaches here as one line end without an empty line: dispatch it anyway.
  if (dispatch()) return FrameRead::kClaimed;
  return FrameRead::kDone;
}

EventStreamScanner::Verdict EventStreamScanner::Finish(Verdict v) {
  verdict_ = v;
  std::string().swap(frame_);
  return v;
}

EventStreamScanner::Verdict EventStreamScanner::Scan(std::string_view chunk,
                                                     bool end_of_stream,
                                                     EventSink sink) {
  if (verdict_ != Verdict::kContinue) return verdict_;
  if (static_cast<int64_t>(chunk.size()) > kMaxEventStreamBytes - sse_bytes_) {
    return Finish(Verdict::kLimitExceeded);
  }
  sse_bytes_ += static_cast<int64_t>(chunk.size());

  LineEndFinder ends(chunk);
  const size_t size = chunk.size();
  size_t pos = 0;
  while (pos < size) {
    // Copy the run of line content up to the next line end in one go.
    const size_t end = ends.Next(pos);
    if (end > pos) {
      const size_t run = end - pos;
      if (run > kMaxEventStreamFrame - frame_.size()) {
        return Finish(Verdict::kLimitExceeded);
      }
      frame_.append(chunk.data() + pos, run);
      sse_line_bytes_ += static_cast<int64_t>(run);
      sse_cr_ = false;
      pos = end;
      if (pos == size) break;
    }

    const char c = chunk[pos++];
    if (c == '\n' && sse_cr_) {
      // The LF of a CR LF pair, perhaps split across chunks: the CR counted.
      sse_cr_ = false;
      continue;
    }
    sse_cr_ = c == '\r';
    if (frame_.size() == kMaxEventStreamFrame) {
      return Finish(Verdict::kLimitExceeded);
    }
    frame_.push_back(c);
    if (sse_line_bytes_ > 0) {
      sse_line_bytes_ = 0;
      continue;
    }

    // An empty line: the frame is complete.
    if (++sse_frames_ > kMaxEventStreamFrames) {
      return Finish(Verdict::kLimitExceeded);
    }
    switch (ReadEvents(std::span<char>(frame_.data(), frame_.size()), sink)) {
      case FrameRead::kClaimed:
        return Finish(Verdict::kObserved);
      case FrameRead::kError:
        return Finish(Verdict::kUnsupported);
      case FrameRead::kDone:
        break;
    }
    frame_.clear();
  }

  if (!end_of_stream) return Verdict::kContinue;
  return Finish(frame_.empty() ? Verdict::kUnsupported : Verdict::kIncomplete);
}

}  // namespace tarsel::mcp
