#include <gtest/gtest.h>

#include "core/json/decoder.h"

namespace tarsel::json {
namespace {

struct Inner {
  std::string name;
  std::optional<bool> flag;
};
struct Doc {
  std::string text;
  std::string textAlt;  // selected by exact "Text" only
  bool on = false;
  int64_t count = 0;
  std::optional<double> ratio;
  std::string raw;
  Inner inner;
  std::vector<Inner> list;
  std::vector<std::string> words;
  std::map<std::string, std::string> labels;
};

const Shape<Inner> kInner{String("name", &Inner::name),
                          Bool("flag", &Inner::flag)};
const Shape<Doc> kDoc{
    String("text", &Doc::text),
    String("Text", &Doc::textAlt),
    Bool("on", &Doc::on),
    Int64("count", &Doc::count),
    Float64("ratio", &Doc::ratio),
    Raw("raw", &Doc::raw),
    Object("inner", &Doc::inner, kInner),
    ObjectArray("list", &Doc::list, kInner),
    StringArray("words", &Doc::words),
    StringMap("labels", &Doc::labels),
};

Doc MustDecode(std::string_view text) {
  Doc d;
  Error err = Decode(text, kDoc, d);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return d;
}

TEST(JsonDecoder, MatchesKeysExactlyThenWithoutCase) {
  Doc d = MustDecode(R"({"TEXT":"a","Text":"b","ON":true,"cOuNt":7})");
  EXPECT_EQ(d.text, "a");  // first member that folds equal
  EXPECT_EQ(d.textAlt, "b");
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.count, 7);
  // The Kelvin sign folds onto k.
  EXPECT_EQ(MustDecode("{\"\xE2\x84\xAA\x65y\":1,\"text\":\"x\"}").text, "x");
}

TEST(JsonDecoder, LastOccurrenceWinsAndObjectsMerge) {
  Doc d = MustDecode(
      R"({"text":"a","text":"b","inner":{"name":"n"},"inner":{"flag":true},)"
      R"("list":[{"name":"x"}],"list":[{"flag":false}]})");
  EXPECT_EQ(d.text, "b");
  EXPECT_EQ(d.inner.name, "n");
  EXPECT_EQ(d.inner.flag, true);
  ASSERT_EQ(d.list.size(), 1u);
  EXPECT_EQ(d.list[0].name, "");  // a list is replaced, not merged
  EXPECT_EQ(d.list[0].flag, false);
}

TEST(JsonDecoder, NullLeavesMembersEmptyButRawHoldsNull) {
  Doc d = MustDecode(
      R"({"text":"a","text":null,"inner":{"name":"n","flag":true},)"
      R"("inner":{"flag":null},"raw":null,"ratio":null,"words":null})");
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.inner.name, "n");
  EXPECT_FALSE(d.inner.flag.has_value());
  EXPECT_EQ(d.raw, "null");
  EXPECT_FALSE(d.ratio.has_value());
  Doc top = MustDecode(" null ");
  EXPECT_EQ(top.text, "");
}

TEST(JsonDecoder, RawKeepsExactText) {
  struct Case {
    std::string in, raw;
  } cases[] = {
      {R"({"raw": 1.50e3 })", "1.50e3"},
      {R"({"raw":"a\u0041\"b"})", R"("a\u0041\"b")"},
      {R"({"raw" :  { "a" : [1, 2 ,{}] } , "text":"t"})",
       R"({ "a" : [1, 2 ,{}] })"},
      {R"({"raw":[]})", "[]"},
      {R"({"raw":-0})", "-0"},
      {R"({"text":"x","raw":true})", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustDecode(c.in).raw, c.raw) << c.in;
}

TEST(JsonDecoder, UnknownKeysAreSkippedAtAnyDepth) {
  Doc d =
      MustDecode(R"({"zz":{"text":"no","a":[[[{"text":"no"}]]]},"text":"yes",)"
                 R"("inner":{"other":{"name":"no"},"name":"in"}})");
  EXPECT_EQ(d.text, "yes");
  EXPECT_EQ(d.inner.name, "in");
}

TEST(JsonDecoder, InvalidUTF8BecomesReplacementCharacter) {
  Doc d =
      MustDecode("{\"text\":\"a\xff\xc3\x28z\",\"labels\":{\"k\xfe\":\"v\"}}");
  EXPECT_EQ(d.text, "a\xEF\xBF\xBD\xEF\xBF\xBD(z");
  EXPECT_EQ(d.labels.count("k\xEF\xBF\xBD"), 1u);
}

TEST(JsonDecoder, RejectsWholeInputOnTypeOrSyntaxErrors) {
  const char* bad[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      "42",
      "true",
      R"({"text":1})",
      R"({"on":"true"})",
      R"({"count":1.5})",
      R"({"count":1e3})",
      R"({"count":9223372036854775808})",
      R"({"inner":[]})",
      R"({"list":{}})",
      R"({"list":[1]})",
      R"({"words":[1]})",
      R"({"labels":{"a":1}})",
      R"({"inner":{"flag":"yes"}})",
      R"({"text":"a"} x)",
      R"({"text":"a",})",
      R"({"text":'a'})",
      "{\"text\":\"a\nb\"}",
      R"({"ratio":NaN})",
  };
  for (const char* in : bad) {
    Doc d;
    d.text = "untouched";
    Error err = Decode(in, kDoc, d);
    EXPECT_TRUE(err) << "accepted: " << in;
    EXPECT_EQ(d.text, "untouched") << "partial result leaked: " << in;
  }
  // A NUL byte after the value is not white space.
  Doc d;
  EXPECT_TRUE(Decode(std::string_view("{}\0", 3), kDoc, d));
}

TEST(JsonDecoder, DeepNestingInSkippedValuesIsHarmless) {
  std::string deep = "{\"zz\":" + std::string(100000, '[') +
                     std::string(100000, ']') + ",\"text\":\"ok\"}";
  EXPECT_EQ(MustDecode(deep).text, "ok");
  std::string deepRaw =
      "{\"raw\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_EQ(MustDecode(deepRaw).raw.size(), 100000u);
}

TEST(JsonDecoder, RawObjectAndValidity) {
  std::map<std::string, std::string> m;
  EXPECT_FALSE(DecodeRawObject(R"({"a": [1, 2], "b":"x", "a": 3})", m));
  EXPECT_EQ(m["a"], "3");
  EXPECT_EQ(m["b"], "\"x\"");
  EXPECT_TRUE(DecodeRawObject("null", m));
  EXPECT_TRUE(DecodeRawObject("[1]", m));
  EXPECT_TRUE(Valid(" [1, {\"a\": null}] "));
  EXPECT_FALSE(Valid("[1,]"));
  EXPECT_FALSE(Valid(""));
}

}  // namespace
}  // namespace tarsel::json
