#include "observation/event_stream.h"

#include <algorithm>
#include <cstring>

namespace tarsel::mcp {

namespace {

// The first CR or LF at or after a position, found with memchr and
// remembered per character, so that text of only CRs (or only LFs) is still
// searched once in all rather than once per line.
class lineEndFinder {
 public:
  explicit lineEndFinder(std::string_view text)
      : text_(text), nextLF_(find('\n', 0)), nextCR_(find('\r', 0)) {}

  // The position of the first CR or LF at or after `pos`, or the size.
  size_t next(size_t pos) {
    if (nextLF_ < pos) nextLF_ = find('\n', pos);
    if (nextCR_ < pos) nextCR_ = find('\r', pos);
    return std::min(nextLF_, nextCR_);
  }

 private:
  size_t find(char c, size_t pos) const {
    if (pos >= text_.size()) return text_.size();
    const void* hit = std::memchr(text_.data() + pos, c, text_.size() - pos);
    return hit == nullptr ? text_.size()
                          : static_cast<const char*>(hit) - text_.data();
  }

  std::string_view text_;
  size_t nextLF_;  // the first LF at or after the last position asked for
  size_t nextCR_;  // the same for CR
};

}  // namespace

frameRead readEvents(std::span<char> text, EventSink sink) {
  char* const base = text.data();
  const size_t size = text.size();
  size_t pos = 0;
  if (size >= 3 && std::memcmp(base, "\xEF\xBB\xBF", 3) == 0) pos = 3;

  lineEndFinder ends(std::string_view(base, size));
  size_t eventStart = pos;  // where the event being collected began
  bool dispatchable = false;
  bool hasData = false;
  size_t dataAt = 0;   // the event's joined data starts here in `text`
  size_t dataLen = 0;  // its length, without a final LF

  auto dispatch = [&] {
    const bool claimed =
        dispatchable && sink(std::string_view(base + dataAt, dataLen));
    dispatchable = hasData = false;
    dataLen = 0;
    return claimed;
  };

  while (pos < size) {
    const size_t end = ends.next(pos);
    size_t after = end;
    if (end < size) {
      after = end + 1;
      if (base[end] == '\r' && after < size && base[after] == '\n') ++after;
    }
    if (after - eventStart > kMaxEventSize) return frameRead::kError;
    const std::string_view line(base + pos, end - pos);
    pos = after;

    if (line.empty()) {
      if (dispatch()) return frameRead::kClaimed;
      eventStart = after;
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
      const size_t valueAt = value.data() - base;
      if (!hasData) {
        // A single data line, the usual case, is handed over where it lies.
        hasData = true;
        dataAt = valueAt;
        dataLen = value.size();
      } else {
        // The joined data always ends at least "data" plus a line end before
        // this value, so the move never overtakes the reading position.
        base[dataAt + dataLen] = '\n';
        std::memmove(base + dataAt + dataLen + 1, base + valueAt, value.size());
        dataLen += 1 + value.size();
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
  if (dispatch()) return frameRead::kClaimed;
  return frameRead::kDone;
}

eventStreamScanner::Verdict eventStreamScanner::finish(Verdict v) {
  verdict_ = v;
  std::string().swap(frame_);
  return v;
}

eventStreamScanner::Verdict eventStreamScanner::Scan(std::string_view chunk,
                                                     bool end_of_stream,
                                                     EventSink sink) {
  if (verdict_ != Verdict::kContinue) return verdict_;
  if (static_cast<int64_t>(chunk.size()) > kMaxEventStreamBytes - sseBytes_) {
    return finish(Verdict::kLimitExceeded);
  }
  sseBytes_ += static_cast<int64_t>(chunk.size());

  lineEndFinder ends(chunk);
  const size_t size = chunk.size();
  size_t pos = 0;
  while (pos < size) {
    // Copy the run of line content up to the next line end in one go.
    const size_t end = ends.next(pos);
    if (end > pos) {
      const size_t run = end - pos;
      if (run > kMaxEventStreamFrame - frame_.size()) {
        return finish(Verdict::kLimitExceeded);
      }
      frame_.append(chunk.data() + pos, run);
      sseLineBytes_ += static_cast<int64_t>(run);
      sseCR_ = false;
      pos = end;
      if (pos == size) break;
    }

    const char c = chunk[pos++];
    if (c == '\n' && sseCR_) {
      // The LF of a CR LF pair, perhaps split across chunks: the CR counted.
      sseCR_ = false;
      continue;
    }
    sseCR_ = c == '\r';
    if (frame_.size() == kMaxEventStreamFrame) {
      return finish(Verdict::kLimitExceeded);
    }
    frame_.push_back(c);
    if (sseLineBytes_ > 0) {
      sseLineBytes_ = 0;
      continue;
    }

    // An empty line: the frame is complete.
    if (++sseFrames_ > kMaxEventStreamFrames) {
      return finish(Verdict::kLimitExceeded);
    }
    switch (readEvents(std::span<char>(frame_.data(), frame_.size()), sink)) {
      case frameRead::kClaimed:
        return finish(Verdict::kObserved);
      case frameRead::kError:
        return finish(Verdict::kUnsupported);
      case frameRead::kDone:
        break;
    }
    frame_.clear();
  }

  if (!end_of_stream) return Verdict::kContinue;
  return finish(frame_.empty() ? Verdict::kUnsupported : Verdict::kIncomplete);
}

}  // namespace tarsel::mcp
