/*
 * Checks the limits that Span places on what it records, and that spans and tracers with nothing
 * behind them do nothing. The fixture starts a real span; its tests write through the wrapper and
 * read the platform span's data back. Two kinds of cut are told apart: plain byte cuts in
 * SetAttrs, and cuts on character boundaries in structured attributes and string lists. The status
 * test collects finished spans through its own processor instead.
 */
#include "observation/spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/utf8.h"

namespace tarsel::observability {
namespace {

// A recording span from a real tracer provider; attributes are read back
// from the span's own data.
class SpansTest : public ::testing::Test {
 protected:
  SpansTest()
      : provider_(telemetry::TracerProviderOptions{}),
        tracer_(provider_.GetTracer("test"), true, "svc", false),
        span_(tracer_.platform().StartSpan("s")) {}

  // The pointer leads into the span's own attribute list, so use it before recording anything
  // more; null means the key is absent.
  const telemetry::AttributeValue* Attr(const std::string& key) const {
    for (const auto& kv : span_.platform()->data()->attributes)
      if (kv.key == key) return &kv.value;
    return nullptr;
  }
  std::string Str(const std::string& key) const {
    const auto* v = Attr(key);
    return v ? std::get<std::string>(*v) : "<absent>";
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& kv : span_.platform()->data()->attributes)
      out.push_back(kv.key);
    return out;
  }

  // Declaration order matters: the tracer comes from the provider and the span from the tracer, so
  // they are built top down and destroyed in reverse, span first.
  telemetry::TracerProvider provider_;
  Tracer tracer_;
  Span span_;
};

TEST_F(SpansTest, SetAttrsPairsAndByteCut) {
  std::string v128(128, 'a'), v129(129, 'b');
  // 130 bytes ending in one 3-byte character (bytes 128..130).
  std::string utf = std::string(127, 'c') + "\xE2\x82\xAC";
  // The lengths sit on both sides of the 128-byte limit, and the last key has no value to pair
  // with, so it must be dropped.
  span_.SetAttrs({"k128", v128, "k129", v129, "empty", "", "utf", utf, "odd"});
  EXPECT_EQ(Str("k128"), v128);
  EXPECT_EQ(Str("k129"), v129.substr(0, 128));
  EXPECT_EQ(Str("empty"), "unset");
  EXPECT_EQ(Str("utf").size(), 128u);  // a plain byte cut
  EXPECT_EQ(Attr("odd"), nullptr);
  EXPECT_EQ(Attr("k128.truncated"), nullptr);
  // Flags follow every value attribute, in pair order.
  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"k128", "k129", "empty", "utf",
                                      "k129.truncated", "utf.truncated"}));
  EXPECT_EQ(std::get<bool>(*Attr("k129.truncated")), true);
}

TEST_F(SpansTest, StructuredAttrsCutOnUTF8Boundary) {
  std::string ascii(5000, 'x');
  // The 4,096th byte starts a 2-byte character.
  std::string split =
      std::string(4095, 'y') + "\xC3\xA9" + std::string(100, 'z');
  std::string small = std::string(3999, 'w') + "\xFF";  // invalid, short
  std::string exact(4096, 'e'), over(4097, 'o');
  span_.SetStructuredAttrs(
      {"a", ascii, "s", split, "i", small, "e", exact, "o", over, "n", ""});
  EXPECT_EQ(Str("a").size(), 4096u);
  EXPECT_TRUE(std::get<bool>(*Attr("a.truncated")));
  // The limit would keep 4,095 'y' and the first half of the 2-byte character, so the cut steps
  // back to 4,095.
  EXPECT_EQ(Str("s").size(), 4095u);
  // At 4,000 bytes nothing needs cutting, so the invalid last byte stays as it is.
  EXPECT_EQ(Str("i"), small);
  EXPECT_EQ(Attr("i.truncated"), nullptr);
  EXPECT_EQ(Str("e"), exact);
  EXPECT_EQ(Attr("e.truncated"), nullptr);
  EXPECT_EQ(Str("o").size(), 4096u);
  EXPECT_EQ(Str("n"), "unset");
  // The flag comes before its value.
  auto keys = Keys();
  EXPECT_LT(std::find(keys.begin(), keys.end(), "a.truncated") - keys.begin(),
            std::find(keys.begin(), keys.end(), "a") - keys.begin());
}

// The cut keeps the longest prefix within the limit that is valid UTF-8 as
// a whole; checked against that definition taken literally.
TEST(ValidPrefix, LongestValidPrefixWithinTheLimit) {
  // Tries lengths downward from the smaller of size and limit. Zero returns before the decrement,
  // so the unsigned counter cannot wrap.
  auto literal = [](std::string_view s, size_t max) {
    for (size_t n = std::min(s.size(), max);; --n)
      if (base::utf8::Valid(s.substr(0, n)) || n == 0) return s.substr(0, n);
  };
  struct Case {
    const char* name;
    std::string value;
    size_t max, want;
  };
  const std::string x4090(4090, 'x');
  // Some literals are split after a hex escape because a following 'b' or 'c' would be read as
  // another hex digit. In the last case 4,090 + 2 + 2 valid bytes come before 0xFF, which gives
  // 4,094.
  const Case cases[] = {
      {"empty", "", 8, 0},
      {"ascii under", "abc", 8, 3},
      {"ascii cut", "abcdef", 4, 4},
      {"zero limit", "abc", 0, 0},
      {"3-byte rune across the limit", "ab\xE2\x82\xAC", 4, 2},
      {"4-byte rune ends at the limit",
       "a\xF0\x9F\x98\x80"
       "b",
       5, 5},
      {"invalid early byte", "ab\xFF" + std::string(5000, 'c'), 4096, 2},
      {"lone continuation", "a\x80" + x4090, 4096, 1},
      {"surrogate",
       "ab\xED\xA0\x80"
       "cd",
       16, 2},
      {"overlong",
       "ab\xC0\xAF"
       "cd",
       16, 2},
      {"rune cut by the value's end", "abc\xE2\x82", 16, 3},
      {"valid then invalid past the limit", x4090 + "\xC3\xA9zz\xFF", 4096,
       4094},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ValidPrefix(tc.value, tc.max).size(), tc.want) << tc.name;
    EXPECT_EQ(ValidPrefix(tc.value, tc.max), literal(tc.value, tc.max))
        << tc.name;
  }
  // Random byte strings biased toward UTF-8 lead and continuation bytes.
  std::mt19937 rng(7);
  // 0x9F and 0xA0 lie on either side of the bound for the second byte after 0xE0 and 0xED, while
  // 0xC0 and 0xF5 occur in no valid UTF-8.
  const unsigned char pool[] = {'a',  0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xC0,
                                0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
  for (int i = 0; i < 20000; ++i) {
    std::string v(rng() % 12, '\0');
    for (char& c : v) c = static_cast<char>(pool[rng() % sizeof pool]);
    size_t max = rng() % 14;
    ASSERT_EQ(ValidPrefix(v, max), literal(v, max)) << i;
  }
}

TEST_F(SpansTest, StringSliceBounds) {
  std::vector<std::string> seventeen(17, "v");
  EXPECT_TRUE(span_.SetStringSlice("k", seventeen));
  EXPECT_EQ(std::get<std::vector<std::string>>(*Attr("k")).size(), 16u);
  EXPECT_TRUE(std::get<bool>(*Attr("k.truncated")));

  std::vector<std::string> fine(16, std::string(128, 'f'));
  fine.push_back("");
  fine.pop_back();
  EXPECT_FALSE(span_.SetStringSlice("f", fine));
  EXPECT_EQ(Attr("f.truncated"), nullptr);

  std::vector<std::string> utf{std::string(127, 'c') + "\xE2\x82\xAC", ""};
  // The 128-byte limit falls inside the 3-byte character, so 127 bytes remain; SetAttrs would keep
  // 128 of the same value.
  EXPECT_TRUE(span_.SetStringSlice("u", utf));
  auto got = std::get<std::vector<std::string>>(*Attr("u"));
  EXPECT_EQ(got[0].size(), 127u);
  EXPECT_EQ(got[1], "");  // no "unset" in lists
}

TEST_F(SpansTest, EndNameAndStatus) {
  // An empty name is ignored, so the one given at the start stays.
  span_.SetName("");
  EXPECT_EQ(span_.platform()->data()->name, "s");
  span_.SetName(std::string(200, 'n'));
  EXPECT_EQ(span_.platform()->data()->name.size(), 128u);
  EXPECT_EQ(span_.TraceID().size(), 32u);
  span_.End(Error::New(std::string(300, 'e')));
  // Ended spans stop recording; the status was set before the end.
}

TEST(SpansNoop, AbsentAndEmptyDoNothing) {
  Span empty;
  empty.SetAttrs({"a", "b"});
  empty.SetStructuredAttrs({"a", "b"});
  empty.SetInt("i", 1);
  empty.SetBool("b", true);
  EXPECT_FALSE(empty.SetStringSlice("k", std::vector<std::string>{"x"}));
  empty.AddEvent("e", {"a", "b"});
  empty.End(Error::New("x"));
  EXPECT_FALSE(empty.Recording());
  EXPECT_EQ(empty.TraceID(), "");

  Tracer absent;
  EXPECT_FALSE(absent.on());
  EXPECT_FALSE(absent.CaptureContent());
  EXPECT_FALSE(absent.WithCaptureContent(true).present());
  EXPECT_FALSE(absent.Recording(empty));

  // Unlike the absent tracer, this one exists but is off, so it can still carry settings.
  // WithCaptureContent returns a changed copy and leaves the original alone.
  Tracer disabled(telemetry::Tracer::Noop(), false, "svc", false);
  EXPECT_FALSE(disabled.on());
  Tracer capturing = disabled.WithCaptureContent(true);
  EXPECT_TRUE(capturing.CaptureContent());
  EXPECT_FALSE(disabled.CaptureContent());
  EXPECT_EQ(capturing.processor(), "svc");
}

TEST(SpansStatus, ErrorDescriptionIsCut) {
  // Capture the finished span through a processor.
  struct Capture : telemetry::SpanProcessor {
    // Not owned: the vector must outlive the provider that holds this processor, so it has to be
    // declared before the provider.
    std::vector<telemetry::SpanDataPtr>* out;
    void OnEnd(telemetry::SpanDataPtr s) override { out->push_back(s); }
    absl::Status ForceFlush(telemetry::Deadline) override {
      return absl::OkStatus();
    }
    absl::Status Shutdown(telemetry::Deadline) override {
      return absl::OkStatus();
    }
  };
  std::vector<telemetry::SpanDataPtr> ended;
  auto cap = std::make_unique<Capture>();
  cap->out = &ended;
  telemetry::TracerProviderOptions opts;
  opts.processor = std::move(cap);
  telemetry::TracerProvider provider(std::move(opts));
  Tracer tracer(provider.GetTracer("t"), true, "svc", false);
  Span ok(tracer.platform().StartSpan("ok"));
  ok.End();
  Span bad(tracer.platform().StartSpan("bad"));
  bad.End(Error::New(std::string(300, 'e')));
  // No flush is called, so both spans must have reached OnEnd by the time End returned; they are
  // stored in the order they ended.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0]->status, telemetry::StatusCode::kUnset);
  EXPECT_EQ(ended[1]->status, telemetry::StatusCode::kError);
  EXPECT_EQ(ended[1]->status_description.size(), 128u);
}

}  // namespace
}  // namespace tarsel::observability
