// The span encoder writes OTLP bytes by hand: protobuf must parse them into
// the intended request and write back the very same bytes.
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp_transform.h"

namespace telemetry {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace otrace = opentelemetry::proto::trace::v1;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Spans built here share fixed ids and times, so the tests can compare against literals and tell
// spans apart by name. The resource and scope are kept as plain pointers: the caller's objects
// must outlive the span, and either may be null. To change a field afterwards, the tests copy the
// result into a new SpanData.
SpanDataPtr MakeSpan(std::string name, const Resource* resource,
                     const InstrumentationScope* scope,
                     Attributes attributes = {}) {
  auto s = std::make_shared<SpanData>();
  s->name = std::move(name);
  s->context.trace_id.fill(0xab);
  s->context.span_id.fill(0x01);
  s->context.trace_flags = 1;
  s->start_unix_nano = 1700000000000000000u;
  s->end_unix_nano = 1700000000000001000u;
  s->attributes = std::move(attributes);
  s->resource = resource;
  s->scope = scope;
  return s;
}

// Parses `bytes` and checks protobuf writes them back unchanged, which
// rules out defaults written, fields out of order and non-minimal lengths.
ExportTraceServiceRequest ParseCanonical(const internal::EncodeBuffer& buf) {
  const std::string bytes(buf.bytes());
  ExportTraceServiceRequest req;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // has to return the request.
  EXPECT_TRUE(req.ParseFromString(bytes));
  EXPECT_EQ(req.SerializeAsString(), bytes);
  return req;
}

TEST(OtlpEncode, GroupsByResourceThenScopeInOrderOfFirstAppearance) {
  const Resource r1({{"service.name", std::string("one")}});
  const Resource r2({{"service.name", std::string("two")}});
  const InstrumentationScope s1{"s1", "1.0"};
  const InstrumentationScope s2{"s2", ""};
  // The order is mixed on purpose: "d" comes after spans of another resource and another scope,
  // yet has to join "a" under r1 and s1. Grouping only neighbours would give more than three
  // resource groups.
  std::vector<SpanDataPtr> batch = {
      MakeSpan("a", &r1, &s1), MakeSpan("b", &r2, &s1), MakeSpan("c", &r1, &s2),
      MakeSpan("d", &r1, &s1), MakeSpan("e", nullptr, nullptr)};
  internal::EncodeBuffer bytes;
  internal::EncodeSpans(batch, &bytes);
  const ExportTraceServiceRequest req = ParseCanonical(bytes);

  // Joins the span names of one scope, so that a single string such as "ad" checks both which
  // spans are there and their order.
  const auto names = [](const otrace::ScopeSpans& ss) {
    std::string out;
    for (const otrace::Span& s : ss.spans()) out += s.name();
    return out;
  };
  ASSERT_EQ(req.resource_spans_size(), 3);
  const otrace::ResourceSpans& one = req.resource_spans(0);
  EXPECT_EQ(one.resource().attributes(0).value().string_value(), "one");
  ASSERT_EQ(one.scope_spans_size(), 2);
  EXPECT_EQ(one.scope_spans(0).scope().name(), "s1");
  EXPECT_EQ(one.scope_spans(0).scope().version(), "1.0");
  EXPECT_EQ(names(one.scope_spans(0)), "ad");
  EXPECT_EQ(one.scope_spans(1).scope().name(), "s2");
  EXPECT_EQ(names(one.scope_spans(1)), "c");
  EXPECT_EQ(
      req.resource_spans(1).resource().attributes(0).value().string_value(),
      "two");
  EXPECT_EQ(names(req.resource_spans(1).scope_spans(0)), "b");
  // A span without resource or scope still goes out, under empty ones.
  EXPECT_TRUE(req.resource_spans(2).has_resource());
  EXPECT_EQ(req.resource_spans(2).resource().attributes_size(), 0);
  EXPECT_EQ(names(req.resource_spans(2).scope_spans(0)), "e");

  const otrace::Span& a = one.scope_spans(0).spans(0);
  // The ids travel as raw bytes, 16 for the trace and 8 for the span, not as hex text.
  EXPECT_EQ(a.trace_id(), std::string(16, '\xab'));
  EXPECT_EQ(a.span_id(), std::string(8, '\x01'));
  EXPECT_TRUE(a.parent_span_id().empty());
  EXPECT_EQ(a.flags(), 0x101u);  // sampled, parent not remote
  EXPECT_EQ(a.kind(), otrace::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(a.start_time_unix_nano(), 1700000000000000000u);
  EXPECT_EQ(a.end_time_unix_nano(), 1700000000000001000u);

  // The buffer still holds the five spans encoded above, so an empty result shows that encoding
  // clears it even when there is nothing to write.
  internal::EncodeSpans({}, &bytes);
  EXPECT_TRUE(bytes.bytes().empty());
}

TEST(OtlpEncode, ValuesKeepTheirKindAndEveryLengthIsMinimal) {
  const Resource r(Attributes{});
  const InstrumentationScope sc{"s", ""};
  // A varint byte carries seven bits: lengths up to 127 take one byte, up to 16383 two, and 20000
  // therefore three.
  const std::string long_text(300, 'x');    // two-byte lengths
  const std::string huge_text(20000, 'y');  // a span over 16 KiB
  // The three spans differ in size so that the length written before a whole span takes two, three
  // and one bytes in turn, not just the lengths of the strings inside.
  std::vector<SpanDataPtr> batch = {
      MakeSpan("values", &r, &sc,
               {{"empty", std::string()},
                {"false", false},
                {"zero", int64_t{0}},
                {"negative", int64_t{-5}},
                {"none", std::vector<std::string>{}},
                {"list", std::vector<std::string>{"", long_text}},
                {long_text, long_text}}),
      MakeSpan("huge", &r, &sc, {{"h", huge_text}}),
      MakeSpan("", &r, &sc)};  // under 128 bytes
  // A copy of the "values" span, so batch[0] stays as it was and the two can be compared in one
  // request.
  auto parent = std::make_shared<SpanData>(*batch[0]);
  parent->parent_span_id.fill(0x07);
  parent->parent_remote = true;
  parent->kind = SpanKind::kServer;
  parent->dropped_attributes = 3;
  // The second event has nothing but defaults and so encodes as a message of length zero. It still
  // has to be written, or the event count below would be 1.
  parent->events = {{"ev", 5, {{"k", std::string("v")}}}, {"", 0, {}}};
  parent->dropped_events = 2;
  parent->status = StatusCode::kError;
  parent->context.trace_state = "a=b";
  batch.push_back(parent);
  // Differs from the unnamed span in its status alone, which sets an explicit OK against a status
  // that was left unset.
  auto ok = std::make_shared<SpanData>(*batch[2]);
  ok->status = StatusCode::kOk;
  batch.push_back(ok);

  internal::EncodeBuffer bytes;
  internal::EncodeSpans(batch, &bytes);
  const ExportTraceServiceRequest req = ParseCanonical(bytes);
  // The five spans share one resource and one scope, so they land in a single group in batch
  // order, and the indexes below follow the batch.
  const auto& spans = req.resource_spans(0).scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 5);

  const auto& attrs = spans[0].attributes();
  ASSERT_EQ(attrs.size(), 7);
  // The value is a oneof, where a member set to its default still has to be written. Had the
  // encoder skipped the empty string, false or zero, the bytes would still pass ParseCanonical, so
  // the kind is checked here.
  EXPECT_EQ(attrs[0].value().value_case(), common::AnyValue::kStringValue);
  EXPECT_EQ(attrs[1].value().value_case(), common::AnyValue::kBoolValue);
  EXPECT_FALSE(attrs[1].value().bool_value());
  EXPECT_EQ(attrs[2].value().value_case(), common::AnyValue::kIntValue);
  EXPECT_EQ(attrs[3].value().int_value(), -5);
  // An empty list must stay a list with no items and not turn into a missing value.
  EXPECT_EQ(attrs[4].value().value_case(), common::AnyValue::kArrayValue);
  EXPECT_EQ(attrs[4].value().array_value().values_size(), 0);
  ASSERT_EQ(attrs[5].value().array_value().values_size(), 2);
  // The same rule inside a list: an empty element keeps its string kind and its place.
  EXPECT_EQ(attrs[5].value().array_value().values(0).value_case(),
            common::AnyValue::kStringValue);
  EXPECT_EQ(attrs[5].value().array_value().values(1).string_value(), long_text);
  EXPECT_EQ(attrs[6].key(), long_text);
  EXPECT_EQ(spans[1].attributes(0).value().string_value(), huge_text);
  EXPECT_EQ(spans[2].name(), "");

  const otrace::Span& p = spans[3];
  EXPECT_EQ(p.parent_span_id(), std::string(8, '\x07'));
  EXPECT_EQ(p.flags(), 0x301u);
  EXPECT_EQ(p.kind(), otrace::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(p.trace_state(), "a=b");
  EXPECT_EQ(p.dropped_attributes_count(), 3u);
  EXPECT_EQ(p.dropped_events_count(), 2u);
  ASSERT_EQ(p.events_size(), 2);
  EXPECT_EQ(p.events(0).time_unix_nano(), 5u);
  EXPECT_EQ(p.events(0).attributes(0).value().string_value(), "v");
  EXPECT_EQ(p.status().code(), otrace::Status::STATUS_CODE_ERROR);
  // An unset status leaves out the whole message, whereas the OK status of spans[4] is written.
  EXPECT_FALSE(spans[2].has_status());
  EXPECT_EQ(spans[4].status().code(), otrace::Status::STATUS_CODE_OK);

  // The buffer is reused: a smaller batch leaves nothing of the larger one.
  internal::EncodeBuffer fresh;
  // The same batch goes into a new buffer as the reference for the reused one.
  internal::EncodeSpans({batch[2]}, &fresh);
  internal::EncodeSpans({batch[2]}, &bytes);
  EXPECT_EQ(bytes.bytes(), fresh.bytes());
  ParseCanonical(bytes);
}

// Random batches: text of any bytes and lengths on either side of where a
// length prefix grows, every value kind, events and statuses, two
// resources and scopes. Each must parse (proto3 refuses invalid UTF-8),
// be canonical and hold every span.
TEST(OtlpEncode, RandomBatchesParseBackCanonically) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20261216);
  // Gives a number from 0 to n - 1, so n must not be zero.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // 127 and 128 lie on either side of the step from one length byte to two, 16383 and 16384 on
  // either side of the step from two to three.
  const size_t lengths[] = {0, 1, 15, 16, 127, 128, 200, 16383, 16384};
  const auto text = [&]() {
    std::string t(lengths[pick(std::size(lengths))], 'a');
    // About one character in four is an arbitrary byte, which often makes the text invalid UTF-8.
    // The encoder has to repair it, or the parse would fail.
    for (char& c : t)
      c = static_cast<char>(pick(4) == 0 ? rng() : 'a' + pick(26));
    return t;
  };
  // These live outside the loop because the spans hold pointers to them.
  const Resource resources[] = {Resource(Attributes{}),
                                Resource({{"service.name", text()}})};
  const InstrumentationScope scopes[] = {{"a", "1"}, {text(), ""}};
  // Shared by the hundred rounds, so bytes left over from a larger batch would show up in a
  // smaller one.
  internal::EncodeBuffer buf;
  for (int round = 0; round < 100; ++round) {
    std::vector<SpanDataPtr> batch;
    // From 0 to 19 spans, so empty batches are covered too.
    const size_t n = pick(20);
    for (size_t i = 0; i < n; ++i) {
      Attributes attrs;
      for (size_t a = pick(5); a > 0; --a) {
        switch (pick(4)) {
          case 0:
            attrs.push_back({text(), text()});
            break;
          case 1:
            attrs.push_back({text(), pick(2) == 0});
            break;
          case 2:
            // The generator yields 0 to 2^32 - 1. Taking away 2^30 gives both negative and
            // positive values.
            attrs.push_back({text(), static_cast<int64_t>(rng()) - (1 << 30)});
            break;
          default:
            attrs.push_back(
                {text(), std::vector<std::string>(pick(3), text())});
        }
      }
      auto s = std::make_shared<SpanData>(*MakeSpan(
          text(), &resources[pick(2)], &scopes[pick(2)], std::move(attrs)));
      if (pick(2) == 0)
        s->events.push_back({text(), rng(), {{text(), text()}}});
      if (pick(2) == 0) s->status = StatusCode::kError;
      // Set whatever the status is, so a description also meets an unset status.
      s->status_description = text();
      batch.push_back(s);
    }
    internal::EncodeSpans(batch, &buf);
    const ExportTraceServiceRequest req = ParseCanonical(buf);
    // A batch that lost a span would still parse and be canonical, so the spans are counted as
    // well.
    size_t spans = 0;
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
    }
    ASSERT_EQ(spans, n) << "round " << round;
  }
}

}  // namespace
}  // namespace telemetry
