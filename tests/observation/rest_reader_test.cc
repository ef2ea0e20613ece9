// The REST reader: the status, whether each body is JSON, and the shape of
// the bodies; on a route of an unknown protocol only the status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/record.h"
#include "observation/record_messages.h"

namespace tarsel::mcp {
namespace {

using namespace record_testing;

// In these cases a body that never arrives is unavailable, while one that arrives but is empty or
// cut off is unsupported. The outcome follows the response: "literal true" is classified although
// no request body was seen.
TEST(RestObservation, BodiesAndStatus) {
  // Despite its name this list carries a POST, which is the method the REST cases expect.
  const Pairs get{{":method", "POST"}, {":path", "/v1/items"}};
  // Neither "[1," nor "2,3]" is JSON alone, so the first case passes only if chunks are joined.
  // The 2 MiB case sends two chunks of 1,048,576 spaces; that is not JSON either, so the limit has
  // to take precedence over unsupported. In the brotli case the bytes are plain "{}", yet the
  // declared encoding alone makes the body unsupported, and status 502 is still reported.
  Case cases[] = {
      {"object request, array response",
       "rest",
       "",
       {ReqHeaders(get), ReqBody("{}"), RespHeaders(kJSON),
        RespBody("[1,", false), RespBody("2,3]")},
       "observed",
       "observed",
       "classified",
       "POST",
       200},
      {"cut-off request",
       "rest",
       "",
       {ReqHeaders(get), ReqBody(R"({"a":)")},
       "unsupported",
       "unavailable",
       "unclassified",
       "POST"},
      {"empty request body",
       "rest",
       "",
       {ReqHeaders(get), ReqBody("")},
       "unsupported",
       "unavailable",
       "unclassified",
       "POST"},
      {"literal true",
       "rest",
       "",
       {ReqHeaders(get), RespBody("true")},
       "unavailable",
       "observed",
       "classified",
       "POST"},
      {"2 MiB response",
       "rest",
       "",
       {ReqHeaders(get), RespBody(std::string(1 << 20, ' '), false),
        RespBody(std::string(1 << 20, ' '))},
       "unavailable",
       "limit_exceeded",
       "unclassified",
       "POST"},
      {"brotli response",
       "rest",
       "",
       {ReqHeaders(get),
        RespHeaders({{":status", "502"}, {"content-encoding", "br"}}),
        RespBody("{}")},
       "unavailable",
       "unsupported",
       "unclassified",
       "POST",
       502},
      {"unknown route: status only",
       "unknown",
       "",
       {ReqHeaders(get), ReqBody("{}"), RespHeaders(kJSON), RespBody("{}")},
       "unavailable",
       "unavailable",
       "unclassified",
       "",
       200},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RestObservation, ObjectKeys) {
  // Only top-level keys count, so "z" is left out. The repeated "b" appears once, the escape is
  // decoded to UTF-8, and the keys come back in byte order, which puts 0xC3 last.
  auto keys = ObjectKeys(R"({"b":1,"a":{"z":2},"b":3,"\u00e9":0})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
  // An array and a cut-off object both give no result, rather than an empty list of keys.
  EXPECT_FALSE(ObjectKeys("[1]"));
  EXPECT_FALSE(ObjectKeys("{"));
}

}  // namespace
}  // namespace tarsel::mcp
