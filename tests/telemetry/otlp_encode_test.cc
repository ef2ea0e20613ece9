// The span request is written in wire format by hand; these tests hold it to
// what the protobuf library reads back and would itself have written.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "otlp_transform.h"

namespace telemetry::internal {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

template <size_t N>
std::array<uint8_t, N> Id(uint8_t first) {
  std::array<uint8_t, N> id{};
  for (size_t i = 0; i < N; ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// Encodes `spans`, checks that the bytes are those protobuf writes for the
// message they parse to, and returns that message.
collector::ExportTraceServiceRequest EncodeAndParse(
    SpanEncoder& encoder, const std::vector<SpanDataPtr>& spans,
    std::string& bytes) {
  encoder.Encode(spans, &bytes);
  collector::ExportTraceServiceRequest parsed;
  EXPECT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.SerializeAsString(), bytes)
      << "not the canonical encoding of its own content";
  return parsed;
}

collector::ExportTraceServiceRequest FromText(const std::string& text) {
  collector::ExportTraceServiceRequest want;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &want)) << text;
  return want;
}

void ExpectSame(const collector::ExportTraceServiceRequest& got,
                const collector::ExportTraceServiceRequest& want) {
  std::string diff;
  MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(want, got)) << diff;
}

struct Fixture {
  Resource gateway{{{"service.name", std::string("gw")}}};
  Resource other{{{"service.name", std::string("other")}}};
  InstrumentationScope scope{"tarsel/gateway", "2.0"};
  InstrumentationScope child_scope{"child", ""};

  // A span with every part filled in: remote parent, trace state, status,
  // events, each kind of attribute value, and text long enough that the
  // lengths of the span and of the text take three bytes.
  SpanDataPtr Full() const {
    auto s = std::make_shared<SpanData>();
    s->name = "mcp tools/call";
    s->context.trace_id = Id<16>(1);
    s->context.span_id = Id<8>(0x21);
    s->context.trace_flags = kTraceFlagSampled;
    s->context.trace_state = "congo=t61rcWkgMzE";
    s->parent_span_id = Id<8>(0x31);
    s->parent_remote = true;
    s->kind = SpanKind::kServer;
    s->start_unix_nano = 1765850000000000000u;
    s->end_unix_nano = 1765850000001000000u;
    s->attributes = {
        {"request_id", std::string("r-1")},
        {"empty", std::string()},
        {"long", std::string(20000, 'x')},
        {"payload.parsed", false},
        {"http.response.status_code", int64_t{404}},
        {"negative", int64_t{-2}},
        {"rest.request.keys", std::vector<std::string>{"a", ""}},
        {"none", std::vector<std::string>{}},
        // Past the first eight bytes, which are checked as one word.
        {"bad", std::string("abcdefghij\xff")},
    };
    s->dropped_attributes = 3;
    s->events = {{"note", 1765850000000500000u, {{"k", std::string("v")}}},
                 {"", 0, {}}};
    s->dropped_events = 1;
    s->status = StatusCode::kError;
    s->status_description = "mcp request failed";
    s->resource = &gateway;
    s->scope = &scope;
    return s;
  }

  // A root span with nothing but its ids and name.
  SpanDataPtr Bare(const Resource* res, const InstrumentationScope* sc,
                   uint8_t id) const {
    auto s = std::make_shared<SpanData>();
    s->name = "bare";
    s->context.trace_id = Id<16>(id);
    s->context.span_id = Id<8>(id);
    s->resource = res;
    s->scope = sc;
    return s;
  }
};

std::string Escaped(const std::array<uint8_t, 16>& id) {
  std::string out;
  for (uint8_t b : id)
    out += "\\" + std::to_string(b / 64) + std::to_string(b / 8 % 8) +
           std::to_string(b % 8);
  return out;
}
std::string Escaped(const std::array<uint8_t, 8>& id) {
  std::string out;
  for (uint8_t b : id)
    out += "\\" + std::to_string(b / 64) + std::to_string(b / 8 % 8) +
           std::to_string(b % 8);
  return out;
}

std::string BareText(uint8_t id) {
  return "name: 'bare' trace_id: '" + Escaped(Id<16>(id)) + "' span_id: '" +
         Escaped(Id<8>(id)) + "' flags: 256 kind: SPAN_KIND_INTERNAL";
}

TEST(SpanEncoder, EveryFieldArrivesAsWritten) {
  Fixture f;
  SpanEncoder encoder;
  std::string bytes;
  collector::ExportTraceServiceRequest got =
      EncodeAndParse(encoder, {f.Full()}, bytes);
  ExpectSame(got, FromText(absl::StrReplaceAll(
                      R"txt(
    resource_spans {
      resource {
        attributes {
          key: "service.name"
          value { string_value: "gw" }
        }
      }
      scope_spans {
        scope { name: "tarsel/gateway" version: "2.0" }
        spans {
          trace_id: "$TRACE"
          span_id: "$SPAN"
          trace_state: "congo=t61rcWkgMzE"
          parent_span_id: "$PARENT"
          flags: 0x301
          name: "mcp tools/call"
          kind: SPAN_KIND_SERVER
          start_time_unix_nano: 1765850000000000000
          end_time_unix_nano: 1765850000001000000
          attributes {
            key: "request_id"
            value { string_value: "r-1" }
          }
          attributes {
            key: "empty"
            value { string_value: "" }
          }
          attributes {
            key: "long"
            value { string_value: "$LONG" }
          }
          attributes {
            key: "payload.parsed"
            value { bool_value: false }
          }
          attributes {
            key: "http.response.status_code"
            value { int_value: 404 }
          }
          attributes {
            key: "negative"
            value { int_value: -2 }
          }
          attributes {
            key: "rest.request.keys"
            value {
              array_value {
                values { string_value: "a" }
                values { string_value: "" }
              }
            }
          }
          attributes {
            key: "none"
            value { array_value {} }
          }
          attributes {
            key: "bad"
            value { string_value: "abcdefghij\357\277\275" }
          }
          dropped_attributes_count: 3
          events {
            time_unix_nano: 1765850000000500000
            name: "note"
            attributes {
              key: "k"
              value { string_value: "v" }
            }
          }
          events {}
          dropped_events_count: 1
          status { code: STATUS_CODE_ERROR message: "mcp request failed" }
        }
      }
    }
  )txt",
                      {{"$TRACE", Escaped(Id<16>(1))},
                       {"$SPAN", Escaped(Id<8>(0x21))},
                       {"$PARENT", Escaped(Id<8>(0x31))},
                       {"$LONG", std::string(20000, 'x')}})));
}

// Spans are grouped by resource, then scope, each in order of first
// appearance, whatever order they ended in; a batch large enough that the
// outer lengths take four bytes.
TEST(SpanEncoder, GroupsByResourceThenScopeInOrderOfFirstAppearance) {
  Fixture f;
  std::vector<SpanDataPtr> batch = {
      f.Bare(&f.gateway, &f.scope, 1), f.Bare(&f.other, &f.scope, 2),
      f.Bare(&f.gateway, &f.child_scope, 3), f.Bare(&f.gateway, &f.scope, 4),
      f.Bare(nullptr, nullptr, 5)};
  SpanEncoder encoder;
  std::string bytes;
  ExpectSame(EncodeAndParse(encoder, batch, bytes), FromText(R"txt(
                 resource_spans {
                   resource {
                     attributes {
                       key: "service.name"
                       value { string_value: "gw" }
                     }
                   }
                   scope_spans { scope { name: "tarsel/gateway" version: "2.0" }
                                 spans {)txt" + BareText(1) + R"txt(}
                                  spans { )txt" + BareText(4) +
                                                             R"txt(}
                                  }
      scope_spans {
        scope { name: "child" }
        spans { )txt" + BareText(3) + R"txt(}
                                  }
    }
    resource_spans {
      resource { attributes { key: "service.name" value { string_value: "other" } } }
      scope_spans {
        scope { name: "tarsel/gateway" version: "2.0" }
        spans { )txt" + BareText(2) + R"txt(}
                                  }
    }
    resource_spans {
      resource {}
      scope_spans {
        scope {}
        spans { )txt" + BareText(5) + R"txt(}
                                  }
    }
  )txt"));

  std::vector<SpanDataPtr> many;
  many.reserve(120);
  for (int i = 0; i < 120; ++i) many.push_back(f.Full());
  collector::ExportTraceServiceRequest got =
      EncodeAndParse(encoder, many, bytes);
  EXPECT_GT(bytes.size(), size_t{1} << 21);
  ASSERT_EQ(got.resource_spans_size(), 1);
  ASSERT_EQ(got.resource_spans(0).scope_spans_size(), 1);
  EXPECT_EQ(got.resource_spans(0).scope_spans(0).spans_size(), 120);
}

// The encoder and its buffer serve batch after batch: a batch after a fuller
// one must carry nothing of it.
TEST(SpanEncoder, ALaterBatchCarriesNothingOfAnEarlierOne) {
  Fixture f;
  SpanEncoder encoder;
  std::string bytes;
  std::vector<SpanDataPtr> first = {f.Full(), f.Bare(&f.other, &f.scope, 2),
                                    f.Bare(&f.gateway, &f.child_scope, 3)};
  EncodeAndParse(encoder, first, bytes);
  std::vector<SpanDataPtr> second = {f.Bare(&f.gateway, &f.scope, 7)};
  collector::ExportTraceServiceRequest got =
      EncodeAndParse(encoder, second, bytes);

  SpanEncoder fresh;
  std::string fresh_bytes;
  fresh.Encode(second, &fresh_bytes);
  EXPECT_EQ(bytes, fresh_bytes);
  ExpectSame(got, FromText(R"txt(
                             resource_spans {
                               resource {
                                 attributes {
                                   key: "service.name"
                                   value { string_value: "gw" }
                                 }
                               }
                               scope_spans {
                                 scope { name: "tarsel/gateway" version: "2.0" }
                                 spans {)txt" +
                           BareText(7) + R"txt(}
                                              }
    }
  )txt"));

  encoder.Encode({}, &bytes);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace telemetry::internal
