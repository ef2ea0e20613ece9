// gRPC's framing over HTTP/2, without any I/O: the 5-byte length prefix of
// each message, the request header checks, "grpc-timeout", and the
// percent-encoding of "grpc-message". The server feeds DATA bytes in and gets
// whole messages out; everything here is pure so that it can be fuzzed and
// tested on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::h2 {

// gRPC's status codes, with their wire numbers.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// A status to end a call with.
struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
};

// The length prefix in front of every message.
inline constexpr size_t kPrefixBytes = 5;
inline constexpr size_t kDefaultMaxMessageBytes = 4 << 20;

// Writes the prefix of an uncompressed message of `length` bytes.
void EncodePrefix(uint32_t length, unsigned char out[kPrefixBytes]);

// gRPC's text for a message over the limit.
std::string TooLargeMessage(uint64_t length, size_t limit);

// Cuts a stream of DATA bytes into messages. Bytes of a message that arrives
// in one piece are handed out in place, without a copy; only a message split
// across pieces is gathered into a buffer, which is kept for the next one.
// Its size is checked from the prefix, before any byte of it is kept.
class Deframer {
 public:
  enum class Result {
    kMessage,     // `message` holds one whole message
    kNeedMore,    // every byte was taken; no whole message yet
    kTooLarge,    // a prefix declared more than the limit (`declared`)
    kCompressed,  // a prefix had the compressed flag set
    kBadFlag,     // a prefix flag other than 0 or 1
  };

  explicit Deframer(size_t max_message_bytes = kDefaultMaxMessageBytes)
      : max_(max_message_bytes) {}

  // Takes bytes from `in` (advancing it) until one message is whole or `in`
  // is used up. A `message` view stays valid until the next call or until
  // the bytes of `in` go away. After an error the deframer must not be fed
  // again.
  Result Next(std::string_view& in, std::string_view& message);

  // Bytes held for a message not yet whole (what counts against a budget).
  size_t buffered() const { return buffer_.size(); }
  // True between messages (no prefix or body byte is pending).
  bool idle() const { return have_ == 0 && !in_body_; }
  uint64_t declared() const { return length_; }
  // Frees the buffer (the deframer stays usable).
  void Release();

 private:
  size_t max_;
  unsigned char prefix_[kPrefixBytes];
  size_t have_ = 0;  // prefix bytes, or body bytes when in_body_
  bool in_body_ = false;
  uint32_t length_ = 0;
  std::string buffer_;
};

// Parses a "grpc-timeout" value: 1 to 8 ASCII digits and a unit (H, M, S, m,
// u, n). Empty on anything else. Very long timeouts saturate.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// Whether a request "content-type" is one this server reads:
// "application/grpc" or "application/grpc+proto", optionally followed by ";"
// and parameters. Other message formats are not served.
bool IsGrpcContentType(std::string_view value);

// "grpc-message" encoding: bytes outside printable ASCII, and '%', become
// %XX (upper-case hex).
std::string PercentEncode(std::string_view text);
// The inverse; a '%' not followed by two hex digits is kept as it is, as
// gRPC's clients do.
std::string PercentDecode(std::string_view text);

}  // namespace tarsel::h2
