#include <gtest/gtest.h>

#include <cmath>

#include "core/json/decoder.h"

namespace tarsel::json {
namespace {

struct Inner {
  std::string name;
  std::optional<bool> flag;
};
struct Doc {
  std::string text;
  std::string text_alt;  // selected by exact "Text" only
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
    String("Text", &Doc::text_alt),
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
  EXPECT_EQ(d.text_alt, "b");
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

TEST(JsonDecoder, SurrogateEscapesOutsideAPairBecomeReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, text;
  } cases[] = {
      // Cut strings: the high or the low half alone, anywhere.
      {R"("\ud83d")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("a\ud83d")", "a" + fffd},
      // A high half followed by another escape: U+FFFD, then that escape.
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83dz\ude00")", fffd + "z" + fffd},
      // An escaped backslash before "u" is no escape of a low half.
      {R"("\ud800\\udc00")", fffd + "\\udc00"},
      // Pairs and other escapes decode as before.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\u00e9\u20AC\u0000\/\"\\\b\f\r\t")",
       std::string("\xC3\xA9\xE2\x82\xAC\0/\"\\\b\f\r\t", 13)},
      // Escapes and invalid UTF-8 side by side, each replaced on its own.
      {"\"\xff\\ud800\xc3\"", fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustDecode(R"({"text":)" + c.in + "}").text, c.text) << c.in;
    EXPECT_TRUE(Valid(c.in)) << c.in;
  }
  // Keys decode the same way; raw members keep the escapes as written;
  // skipped members are only checked.
  Doc d = MustDecode(
      R"({"labels":{"\udc00":"v"},"raw":"\ud83d","zz":{"\ud800":["\udfff"]},)"
      R"("params":{"arguments":{"s":"\ud83d"}},"text":"ok"})");
  EXPECT_EQ(d.labels.count(fffd), 1u);
  EXPECT_EQ(d.raw, R"("\ud83d")");
  EXPECT_EQ(d.text, "ok");
}

// Each escape is written in the fewest bytes its code point takes: the
// widths change at U+0080, U+0800 and U+10000, and a one-off there gives
// text that no reader accepts.
TEST(JsonDecoder, EscapesTakeTheirUtf8WidthAtEveryBoundary) {
  struct Case {
    std::string escape, bytes;
  } cases[] = {
      {R"(\u0041)", "A"},
      {R"(\u007F)", "\x7F"},
      {R"(\u0080)", "\xC2\x80"},
      {R"(\u07FF)", "\xDF\xBF"},
      {R"(\u0800)", "\xE0\xA0\x80"},
      {R"(\uD7FF)", "\xED\x9F\xBF"},
      {R"(\uE000)", "\xEE\x80\x80"},
      {R"(\uFFFF)", "\xEF\xBF\xBF"},
      {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    const std::string text =
        MustDecode(R"({"text":"<)" + c.escape + R"(>"})").text;
    EXPECT_EQ(text, "<" + c.bytes + ">") << c.escape;
    // The same code point written as UTF-8 reads back unchanged.
    EXPECT_EQ(MustDecode("{\"text\":\"<" + c.bytes + ">\"}").text, text)
        << c.escape;
  }
}

TEST(JsonDecoder, NumbersAreJudgedOnlyWhereRead) {
  const std::string digits400 = "1" + std::string(399, '7');
  const std::string tiny400 = "0." + std::string(400, '0') + "1";
  // Members that nobody reads take any number; raw members keep its text.
  for (const std::string& n :
       {std::string("1e400"), std::string("-1e-400"), digits400,
        "-" + digits400, tiny400, std::string("1E+99999999999999999999999"),
        std::string("-0.0e-0")}) {
    Doc d = MustDecode(R"({"zz":)" + n + R"(,"list":[{"other":[)" + n +
                       R"(]}],"raw":)" + n + R"(,"text":"ok"})");
    EXPECT_EQ(d.text, "ok") << n;
    EXPECT_EQ(d.raw, n);
  }

  // A read double that rounds to zero is zero (with its sign); one beyond the
  // largest double is a type mismatch.
  struct Case {
    std::string in;
    double want;
  } small[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"10e-400", 0.0},
      {tiny400, 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"4.9e-324", 4.9406564584124654e-324},  // the smallest subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : small) {
    Doc d = MustDecode(R"({"ratio":)" + c.in + "}");
    ASSERT_TRUE(d.ratio.has_value()) << c.in;
    EXPECT_EQ(*d.ratio, c.want) << c.in;
    EXPECT_EQ(std::signbit(*d.ratio), std::signbit(c.want)) << c.in;
  }
  for (const std::string& in : std::vector<std::string>{
           R"({"ratio":1e400})", R"({"ratio":-1e400})", R"({"ratio":1.8e308})",
           R"({"ratio":0.1e310})", R"({"ratio":1e99999999999999999999999})",
           R"({"ratio":)" + digits400 + "}", R"({"count":)" + digits400 + "}",
           R"({"count":1e400})"}) {
    Doc d;
    Error err = Decode(in, kDoc, d);
    EXPECT_TRUE(err) << "accepted: " << in;
    EXPECT_EQ(err.message().rfind("json: cannot decode number as ", 0), 0u)
        << err.message();
  }
  Doc d;
  EXPECT_EQ(Decode(R"({"ratio":1e400})", kDoc, d).message(),
            R"(json: cannot decode number as 64-bit float (member "ratio"))");
}

// The string scanner reads sixteen or eight bytes at a time; every special
// byte must be found wherever it falls in a block, and a byte above 0x7f
// before it still counts.
TEST(JsonDecoder, StringBytesAreCheckedAtEveryPosition) {
  for (size_t i = 0; i < 40; ++i) {
    const std::string pad(i, 'a');
    const std::string tail(9, 'b');
    EXPECT_EQ(MustDecode(R"({"text":")" + pad + "\"}").text, pad);
    EXPECT_EQ(MustDecode(R"({"text":")" + pad + R"(\"x"})").text, pad + "\"x");
    EXPECT_EQ(MustDecode(R"({"text":")" + pad + "\xff" + tail + "\"}").text,
              pad + "\xEF\xBF\xBD" + tail);
    EXPECT_EQ(MustDecode(R"({"text":")" + pad + "\xC3\xA9" + tail + "\"}").text,
              pad + "\xC3\xA9" + tail);
    for (char control : {'\0', '\x01', '\n', '\x1f'}) {
      const std::string in =
          R"({"zz":")" + pad + control + tail + R"(","text":"x"})";
      EXPECT_FALSE(Valid(in)) << i << " " << int(control);
      Doc d;
      EXPECT_TRUE(Decode(in, kDoc, d)) << i << " " << int(control);
    }
  }
}

TEST(JsonDecoder, ValidAcceptsTheGrammar) {
  // clang-format off
  const char* good[] = {
      "0", "-0", "-0.0e-0", "1E+2", "12.5e-3", "1e400", "-1e-400",
      R"("\ud83d")", R"("\/")", "true", "false", "null", "[]", "{}",
      " \t\n\r[1, {\"a\": [null, \"\"]}] \r\n", R"({"a":{},"a":[]})",
  };
  // clang-format on
  for (const char* in : good) EXPECT_TRUE(Valid(in)) << in;
  EXPECT_TRUE(Valid(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(JsonDecoder, RejectsTextOutsideTheGrammar) {
  // Each sits in a member nobody reads, so only the syntax check refuses it.
  // clang-format off
  const char* bad_values[] = {
      // numbers
      "01", "-01", "00", "+1", ".5", "1.", "1.e3", "1e", "1e+", "-", "--1",
      "0x10", "NaN", "Infinity", "-Infinity",
      // literals
      "tru", "nul", "True", "nulls",
      // strings
      "'a'", R"("\x41")", R"("\u12")", R"("\u12G4")", R"("\U0041")",
      R"("\'")", R"("\ud8")", R"("\ud83d\u")", "\"a\tb\"", "\"abc",
      "\"abc\\",
      // structure
      "[1,]", "[,1]", "[1 2]", "[1}", "{\"a\":1,}", "{\"a\" 1}", "{a:1}",
      "{\"a\":1 \"b\":2}", "{\"a\":[1}}", "[", "{", "{\"a\":", "[[[",
      "{\"a\"", "/*c*/1", "1//c", "[1]]", "{}}",
  };
  // clang-format on
  for (const char* v : bad_values) {
    const std::string in = std::string(R"({"zz":)") + v + R"(,"text":"x"})";
    EXPECT_FALSE(Valid(in)) << in;
    EXPECT_FALSE(Valid(v)) << v;
    Doc d;
    d.text = "untouched";
    Error err = Decode(in, kDoc, d);
    EXPECT_TRUE(err) << "accepted: " << in;
    EXPECT_EQ(d.text, "untouched") << in;
  }
  // Around the value: only the four JSON white-space bytes, and one value.
  // clang-format off
  const std::string bad_docs[] = {
      "", " ", "1 2", "{} {}", "\f{}", "\v{}", "\xC2\xA0{}", "\xEF\xBB\xBF{}",
      "{}\x1a", std::string("{}\0", 3), R"({"raw":[1,]})",
  };
  // clang-format on
  for (const std::string& in : bad_docs) {
    EXPECT_FALSE(Valid(in)) << in;
    Doc d;
    EXPECT_TRUE(Decode(in, kDoc, d)) << in;
  }
  // Syntax errors say what and where.
  Doc d;
  EXPECT_EQ(Decode(R"({"text":"a",})", kDoc, d).message(),
            "json: unexpected '}' where an object key should start (offset "
            "12)");
  EXPECT_EQ(Decode("{\"zz\":[0\x01]}", kDoc, d).message(),
            "json: unexpected '\\x01' after an array element (offset 8)");
  EXPECT_EQ(Decode(R"({"zz":[1)", kDoc, d).message(),
            "json: input ends inside a JSON value (offset 8)");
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
  std::string deep_raw =
      "{\"raw\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_EQ(MustDecode(deep_raw).raw.size(), 100000u);
}

TEST(JsonDecoder, ObjectKeysAndValidity) {
  std::vector<std::string> keys;
  EXPECT_FALSE(DecodeObjectKeys(
      R"( {"b": [1, {"x": 2}], "a\u0062":"x", "b": 3, "\u00e9": null} )",
      keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"ab", "b", "\xC3\xA9"}));
  // Failures leave the keys as they were.
  for (std::string_view bad :
       {"null", "[1]", "", R"({"a": [1,]})", R"({"a": 1} x)", R"({"a" 1})"}) {
    EXPECT_TRUE(DecodeObjectKeys(bad, keys)) << bad;
    EXPECT_EQ(keys.size(), 3u) << bad;
  }
  EXPECT_TRUE(Valid(" [1, {\"a\": null}] "));
  EXPECT_FALSE(Valid("[1,]"));
  EXPECT_FALSE(Valid(""));
}

}  // namespace
}  // namespace tarsel::json
