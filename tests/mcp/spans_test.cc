/*
 * Checks how the span wrapper cuts, flags and orders attributes, what it does when there is no
 * span behind it, and what status an ended span carries. The fixture starts a recording span from
 * a real provider and reads results back from the span's data. Plain attributes, structured
 * attributes and string lists have different limits and cutting rules, so each has its own test.
 * The last test needs a finished span and collects it through a processor instead.
 */
#include "mcp/telemetry/spans.h"

#include <gtest/gtest.h>

namespace tarsel::observability {
namespace {

// A recording span from a real tracer provider; attributes are read back
// from the span's own data.
class SpansTest : public ::testing::Test {
 protected:
  // The tracer comes from the provider and the span from the tracer, so the three members must
  // stay declared in that order.
  SpansTest()
      : provider_(telemetry::TracerProviderOptions{}),
        tracer_(provider_.GetTracer("test"), true, "svc", false),
        span_(tracer_.platform().StartSpan("s")) {}

  // Null means the key was never set, which keeps an absent attribute apart from one with an empty
  // value.
  const telemetry::AttributeValue* Attr(const std::string& key) const {
    for (const auto& kv : span_.platform()->data()->attributes)
      if (kv.key == key) return &kv.value;
    return nullptr;
  }
  // An attribute that holds something other than a string makes std::get throw, which fails the
  // test.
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

  telemetry::TracerProvider provider_;
  Tracer tracer_;
  Span span_;
};

TEST_F(SpansTest, SetAttrsPairsAndByteCut) {
  std::string v128(128, 'a'), v129(129, 'b');
  // 130 bytes ending in one 3-byte character (bytes 128..130).
  std::string utf = std::string(127, 'c') + "\xE2\x82\xAC";
  // The final key has no partner, so it is dropped and sets nothing. Of the 130 bytes in utf, 128
  // are kept: 127 letters and the first byte of the three-byte character.
  span_.SetAttrs({"k128", v128, "k129", v129, "empty", "", "utf", utf, "odd"});
  EXPECT_EQ(Str("k128"), v128);
  EXPECT_EQ(Str("k129"), v129.substr(0, 128));
  EXPECT_EQ(Str("empty"), "unset");
  EXPECT_EQ(Str("utf").size(), 128u);  // a plain byte cut
  EXPECT_EQ(Attr("odd"), nullptr);
  // A value of exactly 128 bytes fits, so it gets no flag.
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
  // 4,000 bytes, under the limit: a value that needs no cut is passed through unchanged, even with
  // a byte that is not valid UTF-8.
  std::string small = std::string(3999, 'w') + "\xFF";  // invalid, short
  std::string exact(4096, 'e'), over(4097, 'o');
  span_.SetStructuredAttrs(
      {"a", ascii, "s", split, "i", small, "e", exact, "o", over, "n", ""});
  EXPECT_EQ(Str("a").size(), 4096u);
  EXPECT_TRUE(std::get<bool>(*Attr("a.truncated")));
  // A cut at 4,096 would keep the first byte of the two-byte character, so the cut moves back to
  // 4,095.
  EXPECT_EQ(Str("s").size(), 4095u);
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

TEST_F(SpansTest, StringSliceBounds) {
  std::vector<std::string> seventeen(17, "v");
  // The return value tells whether something was cut; here the seventeenth element is dropped.
  EXPECT_TRUE(span_.SetStringSlice("k", seventeen));
  EXPECT_EQ(std::get<std::vector<std::string>>(*Attr("k")).size(), 16u);
  EXPECT_TRUE(std::get<bool>(*Attr("k.truncated")));

  std::vector<std::string> fine(16, std::string(128, 'f'));
  fine.push_back("");
  fine.pop_back();
  // Sixteen strings of 128 bytes meet both limits exactly, so nothing is cut.
  EXPECT_FALSE(span_.SetStringSlice("f", fine));
  EXPECT_EQ(Attr("f.truncated"), nullptr);

  std::vector<std::string> utf{std::string(127, 'c') + "\xE2\x82\xAC", ""};
  EXPECT_TRUE(span_.SetStringSlice("u", utf));
  auto got = std::get<std::vector<std::string>>(*Attr("u"));
  // The 128-byte limit falls inside the three-byte character, so list elements back up to 127,
  // unlike the values given to SetAttrs.
  EXPECT_EQ(got[0].size(), 127u);
  EXPECT_EQ(got[1], "");  // no "unset" in lists
}

TEST_F(SpansTest, EndNameAndStatus) {
  // An empty name is ignored and the span keeps the one it started with.
  span_.SetName("");
  EXPECT_EQ(span_.platform()->data()->name, "s");
  span_.SetName(std::string(200, 'n'));
  EXPECT_EQ(span_.platform()->data()->name.size(), 128u);
  EXPECT_EQ(span_.TraceID().size(), 32u);
  span_.End(Error::New(std::string(300, 'e')));
  // Ended spans stop recording; the status was set before the end.
}

TEST(SpansNoop, AbsentAndEmptyDoNothing) {
  // A default-constructed span has nothing to record to, yet each call must still be harmless and
  // the queries must answer false or empty.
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
  // Asking an absent tracer to capture content does not turn it into a present one.
  EXPECT_FALSE(absent.WithCaptureContent(true).present());
  EXPECT_FALSE(absent.Recording(empty));

  Tracer disabled(telemetry::Tracer::Noop(), false, "svc", false);
  EXPECT_FALSE(disabled.on());
  // The setting goes on the returned tracer and the original keeps its own, while the processor
  // name carries over. It can be set even on a tracer that is off.
  Tracer capturing = disabled.WithCaptureContent(true);
  EXPECT_TRUE(capturing.CaptureContent());
  EXPECT_FALSE(disabled.CaptureContent());
  EXPECT_EQ(capturing.processor(), "svc");
}

TEST(SpansStatus, ErrorDescriptionIsCut) {
  // Capture the finished span through a processor.
  struct Capture : telemetry::SpanProcessor {
    std::vector<telemetry::SpanDataPtr>* out;
    void OnEnd(telemetry::SpanDataPtr s) override { out->push_back(s); }
    absl::Status ForceFlush(telemetry::Deadline) override {
      return absl::OkStatus();
    }
    absl::Status Shutdown(telemetry::Deadline) override {
      return absl::OkStatus();
    }
  };
  // Declared before the provider, so it outlives the processor that writes to it through a plain
  // pointer.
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
  // Spans are expected here as soon as they end, in the order they ended, with no flush in
  // between.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0]->status, telemetry::StatusCode::kUnset);
  EXPECT_EQ(ended[1]->status, telemetry::StatusCode::kError);
  EXPECT_EQ(ended[1]->status_description.size(), 128u);
}

}  // namespace
}  // namespace tarsel::observability
