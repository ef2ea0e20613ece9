// What the record shares across protocols: the header maps.
#include "observation/record.h"

#include <gtest/gtest.h>

namespace tarsel::mcp {
namespace {

namespace ep = envoy::service::ext_proc::v3;

TEST(ObservationRecord, HeaderMaps) {
  ep::HttpHeaders h;
  auto add = [&](const char* k, const char* raw, const char* value) {
    auto* e = h.mutable_headers()->add_headers();
    e->set_key(k);
    e->set_raw_value(raw);
    e->set_value(value);
  };
  add("X-A", "1", "");
  add("x-a", "", "2");
  add("Traceparent", "tp", "ignored");
  ObservationHeaders m = ObservationHeadersFrom(&h);
  EXPECT_EQ(m["x-a"], "2");
  EXPECT_EQ(m["traceparent"], "tp");
  EXPECT_TRUE(ObservationHeadersFrom(nullptr).empty());
  // The trace-context subset agrees with the full map on its two keys.
  add("traceparent", "", "tp2");
  add("TraceState", "ts", "");
  ObservationHeaders all = ObservationHeadersFrom(&h);
  ObservationHeaders trace = TraceContextHeaders(&h);
  EXPECT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace["traceparent"], "tp2");
  EXPECT_EQ(trace["traceparent"], all["traceparent"]);
  EXPECT_EQ(trace["tracestate"], all["tracestate"]);
  EXPECT_TRUE(TraceContextHeaders(nullptr).empty());
}

}  // namespace
}  // namespace tarsel::mcp
