/*
 * Cuts a stream of DATA bytes into length-prefixed gRPC messages and converts the small text
 * formats that travel in headers and trailers. The deframer has two states, prefix and body, and
 * carries its progress across calls, so a message may be split at any byte. One counter serves
 * both states and starts from zero in each. The other functions keep nothing between calls.
 */
#include "core/h2/grpc_framing.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarsel::h2 {

void EncodePrefix(uint32_t length, unsigned char out[kPrefixBytes]) {
  out[0] = 0;
  out[1] = static_cast<unsigned char>(length >> 24);
  out[2] = static_cast<unsigned char>(length >> 16);
  out[3] = static_cast<unsigned char>(length >> 8);
  out[4] = static_cast<unsigned char>(length);
}

std::string TooLargeMessage(uint64_t length, size_t limit) {
  return "Received message larger than max (" + std::to_string(length) +
         " vs. " + std::to_string(limit) + ")";
}

Deframer::Result Deframer::Next(std::string_view& in,
                                std::string_view& message) {
  for (;;) {
    if (!in_body_) {
      size_t take = std::min(kPrefixBytes - have_, in.size());
      std::memcpy(prefix_ + have_, in.data(), take);
      have_ += take;
      in.remove_prefix(take);
      if (have_ < kPrefixBytes) return Result::kNeedMore;
      // The length is big-endian, as EncodePrefix writes it: bytes 0 0 0 1 2 give 1 * 256 + 2 =
      // 258.
      length_ = (uint32_t{prefix_[1]} << 24) | (uint32_t{prefix_[2]} << 16) |
                (uint32_t{prefix_[3]} << 8) | uint32_t{prefix_[4]};
      if (prefix_[0] == 1) return Result::kCompressed;
      if (prefix_[0] != 0) return Result::kBadFlag;
      if (length_ > max_) return Result::kTooLarge;
      in_body_ = true;
      have_ = 0;
    }
    // An empty message ends here too, even with no input left, since a length of 0 is already
    // covered.
    if (have_ == 0 && in.size() >= length_) {
      // The whole body is here: hand it out in place.
      message = in.substr(0, length_);
      in.remove_prefix(length_);
      in_body_ = false;
      return Result::kMessage;
    }
    size_t take = std::min<size_t>(length_ - have_, in.size());
    // Emptied when the next split message starts, not when one is handed out, because the returned
    // view points into it. Until then buffered() still reports the last gathered size.
    if (have_ == 0) buffer_.clear();
    buffer_.append(in.data(), take);
    have_ += take;
    in.remove_prefix(take);
    if (have_ < length_) return Result::kNeedMore;
    message = buffer_;
    in_body_ = false;
    have_ = 0;
    return Result::kMessage;
  }
}

void Deframer::Release() {
  // A partly gathered body stays, since its bytes were already taken from the input. Swapping
  // gives the capacity back, which clear() need not do.
  if (!in_body_ || have_ == 0) std::string().swap(buffer_);
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using std::chrono::nanoseconds;
  // At most 99,999,999 hours: saturate instead of overflowing nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing first finds the overflow before it happens. For hours, kMax / 3600000000000 is
  // 2562047, so 2562047H is exact and 2562048H becomes kMax.
  auto scaled = [&](int64_t per) {
    return nanoseconds(n > kMax / per ? kMax : n * per);
  };
  switch (value.back()) {
    case 'H':
      return scaled(int64_t{3600} * 1000000000);
    case 'M':
      return scaled(int64_t{60} * 1000000000);
    case 'S':
      return scaled(1000000000);
    case 'm':
      return scaled(1000000);
    case 'u':
      return scaled(1000);
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

bool IsGrpcContentType(std::string_view value) {
  constexpr std::string_view kBase = "application/grpc";
  if (value.substr(0, kBase.size()) != kBase) return false;
  std::string_view rest = value.substr(kBase.size());
  // What is left must be empty or parameters: "application/grpc+json" leaves "+json" and is
  // refused.
  if (rest.substr(0, 6) == "+proto") rest.remove_prefix(6);
  return rest.empty() || rest.front() == ';';
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 and not a negative one.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tarsel::h2
