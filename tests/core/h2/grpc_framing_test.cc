/*
 * Checks the parts of gRPC's wire format: timeout text, content type, percent-encoded messages and
 * length-prefixed framing. Deframer's Next takes bytes off the front of the view it is given and
 * hands out a message once one is complete, keeping a partial one for the next call.
 */
#include "core/h2/grpc_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel::h2 {
namespace {

using namespace std::chrono_literals;

std::string Framed(std::string_view body, unsigned char flag = 0) {
  unsigned char p[kPrefixBytes];
  EncodePrefix(static_cast<uint32_t>(body.size()), p);
  // Set after EncodePrefix so the caller's flag stands whatever that call put in the first byte.
  p[0] = flag;
  return std::string(reinterpret_cast<char*>(p), kPrefixBytes) +
         std::string(body);
}

TEST(GrpcTimeout, Units) {
  // The unit's case matters: 2M is minutes and 4m milliseconds, so 3S is read but 10s is refused.
  // An empty optional means refusal.
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"3S", 3s},
      {"4m", 4ms},
      {"5u", 5us},
      {"6n", 6ns},
      {"99999999S", 99999999s},
      {"0m", 0ns},
      {"100000000S", {}},  // nine digits
      {"", {}},
      {"S", {}},
      {"10", {}},
      {"10s", {}},
      {"-1S", {}},
      {"1.5S", {}},
      {" 1S", {}},
      {"1S ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTimeout(c.text), c.want) << c.text;
  }
  // The longest hour count saturates instead of wrapping.
  EXPECT_EQ(ParseTimeout("99999999H"), std::chrono::nanoseconds::max());
}

TEST(GrpcContentType, OnlyProto) {
  for (const char* ok : {"application/grpc", "application/grpc+proto",
                         "application/grpc;charset=utf-8"}) {
    EXPECT_TRUE(IsGrpcContentType(ok)) << ok;
  }
  for (const char* bad :
       {"", "application/json", "application/grpc+json", "application/grpcx",
        "application/grpc-web", "text/plain", "APPLICATION/GRPC"}) {
    EXPECT_FALSE(IsGrpcContentType(bad)) << bad;
  }
}

TEST(GrpcMessage, PercentEncoding) {
  EXPECT_EQ(PercentEncode("plain text"), "plain text");
  // Encoding goes byte by byte, so the two bytes c3 a9 become two escapes. The percent sign is
  // escaped too, or decoding could not tell it from an escape.
  EXPECT_EQ(PercentEncode("100%\n\xc3\xa9"), "100%25%0A%C3%A9");
  EXPECT_EQ(PercentDecode("100%25%0A%C3%A9"), "100%\n\xc3\xa9");
  // A stray '%' stays as it is.
  EXPECT_EQ(PercentDecode("50% off %zz %4"), "50% off %zz %4");
}

TEST(Deframer, SplitAnywhere) {
  const std::string wire = Framed("first") + Framed("") + Framed("third!");
  // Every split of the input into two pieces gives the same messages.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    // One Deframer spans both pieces, so a cut inside a prefix or body must carry over. The limit
    // of 16 is above the longest body, 6 bytes.
    Deframer d(16);
    std::vector<std::string> got;
    for (std::string piece : {wire.substr(0, cut), wire.substr(cut)}) {
      std::string_view in = piece;
      std::string_view m;
      while (!in.empty()) {
        auto r = d.Next(in, m);
        // The view can point into piece, which ends with this pass of the outer loop, so got keeps
        // a copy.
        if (r == Deframer::Result::kMessage)
          got.emplace_back(m);
        else
          ASSERT_EQ(r, Deframer::Result::kNeedMore);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third!"})) << cut;
    EXPECT_TRUE(d.idle());
  }
}

TEST(Deframer, WholeMessageIsNotCopied) {
  const std::string wire = Framed("in place");
  Deframer d;
  std::string_view in = wire, m;
  ASSERT_EQ(d.Next(in, m), Deframer::Result::kMessage);
  // Compares addresses, not text: the message is a view of the caller's bytes and lasts only as
  // long as they do.
  EXPECT_EQ(m.data(), wire.data() + kPrefixBytes);
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(Deframer, RefusesFromThePrefix) {
  struct Case {
    std::string wire;
    Deframer::Result want;
  } cases[] = {
      {Framed(std::string(9, 'x')).substr(0, kPrefixBytes),
       Deframer::Result::kTooLarge},
      {Framed("abc", 1), Deframer::Result::kCompressed},
      {Framed("abc", 2), Deframer::Result::kBadFlag},
  };
  // The first row holds a prefix alone, declaring 9 bytes against a limit of 8. The other bodies
  // fit at 3 bytes, so only their flag can cause the refusal.
  for (const Case& c : cases) {
    Deframer d(8);
    std::string_view in = c.wire, m;
    EXPECT_EQ(d.Next(in, m), c.want);
    EXPECT_EQ(d.buffered(), 0u);  // nothing of the body kept
  }
  Deframer d(8);
  std::string wire = Framed(std::string(9, 'x'));
  std::string_view in = wire, m;
  ASSERT_EQ(d.Next(in, m), Deframer::Result::kTooLarge);
  // The refused length stays readable after the failure.
  EXPECT_EQ(d.declared(), 9u);
  EXPECT_EQ(TooLargeMessage(4194305, 4194304),
            "Received message larger than max (4194305 vs. 4194304)");
}

}  // namespace
}  // namespace tarsel::h2
