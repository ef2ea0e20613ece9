// The JSON tokenizer under the record decoder: it checks the RFC 8259 grammar
// exactly (no comments, no trailing commas, no leading zeros, no NaN or
// Infinity, no raw control characters in strings) and hands each token to a
// sink as it goes. It accepts everything the grammar accepts, whatever a
// number's size and whatever code points the escapes name: judging a number
// is left to the field that reads it, and a lone surrogate escape decodes to
// U+FFFD. Clients send both, and a body we refused would reach the upstream
// without our headers.
//
// Containers are tracked on a heap stack, so nesting depth costs no C stack.
// Strings are checked in one pass and decoded only on request, because most
// of them are skipped or kept raw.
//
// A sink provides, each returning false to stop reading:
//   bool Null(size_t start, size_t end);
//   bool Bool(bool value, size_t start, size_t end);
//   bool Number(std::string_view text, size_t start, size_t end);
//   bool String(const StringToken& s, size_t start, size_t end);
//   bool Key(const StringToken& s);
//   bool StartObject(size_t start);  bool EndObject(size_t end);
//   bool StartArray(size_t start);   bool EndArray(size_t end);
// Offsets are byte offsets into the input; `end` is one past the token (past
// the closing bracket for the End events).
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::json {

// A string token as written, without its quotes. Its escapes are known to be
// well formed.
struct StringToken {
  std::string_view body;
  bool escaped = false;  // holds at least one backslash escape
  bool ascii = true;     // every byte is below 0x80
  // The body is already the decoded text.
  bool Plain() const { return !escaped && ascii; }
};

// Appends the decoded text of `s`: escapes resolved, a surrogate escape that
// is not half of a pair replaced by U+FFFD (the escape after it then stands on
// its own), and each byte that does not start valid UTF-8 replaced by U+FFFD.
void AppendDecoded(std::string& out, const StringToken& s);

struct ReadResult {
  enum Status { kDone, kSyntaxError, kStopped } status = kDone;
  std::string message;  // kSyntaxError: what is wrong
  size_t offset = 0;    // kSyntaxError: where
};

namespace reader_internal {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as it appears in error texts: 'x', or '\xHH' when not printable.
std::string DescribeByte(char c);

}  // namespace reader_internal

// Reads one JSON value with only white space around it, driving `sink`.
template <typename Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        sink_(sink) {}

  ReadResult Run();

 private:
  // '{' or '[' for each open container. Documents rarely nest deeper than
  // a few levels, so the stack lives in the reader without an allocation.
  using OpenStack = absl::InlinedVector<char, 32>;

  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t Offset(const char* q) const { return static_cast<size_t>(q - begin_); }

  void SkipSpace() {
    while (p_ != end_ && reader_internal::IsSpace(*p_)) ++p_;
  }

  // A syntax error at q, described by what the reader was looking at.
  bool Fail(const char* q, std::string_view context) {
    result_.status = ReadResult::kSyntaxError;
    if (q == end_) {
      result_.message = "input ends inside a JSON value";
    } else {
      result_.message = "unexpected ";
      result_.message += reader_internal::DescribeByte(*q);
      result_.message += ' ';
      result_.message += context;
    }
    result_.offset = Offset(q);
    return false;
  }
  // Passes on the sink's answer to an event; false stops reading.
  bool Emit(bool go_on) {
    if (!go_on) result_.status = ReadResult::kStopped;
    return go_on;
  }

  bool Value(OpenStack& open, bool* opened);
  bool Next(OpenStack& open);
  bool Key();
  bool ScanString(StringToken* s);
  bool Literal(std::string_view word, const char* context);
  bool Number();

  const char* begin_;
  const char* p_;
  const char* end_;
  Sink& sink_;
  ReadResult result_;
};

template <typename Sink>
ReadResult Reader<Sink>::Run() {
  OpenStack open;
  SkipSpace();
  for (;;) {
    bool opened = false;
    if (!Value(open, &opened)) return result_;
    if (!opened && !Next(open)) return result_;
    if (open.empty()) {
      SkipSpace();
      if (p_ != end_) Fail(p_, "after the value");
      return result_;
    }
  }
}

// Reads the value at p_. A container that is not empty is pushed on `open`
// and left with p_ at its first value (`opened`); an empty one is read whole.
template <typename Sink>
bool Reader<Sink>::Value(OpenStack& open, bool* opened) {
  if (p_ == end_) return Fail(p_, "where a value should start");
  const size_t start = Offset();
  switch (*p_) {
    case '{':
      ++p_;
      if (!Emit(sink_.StartObject(start))) return false;
      SkipSpace();
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        return Emit(sink_.EndObject(Offset()));
      }
      open.push_back('{');
      *opened = true;
      return Key();
    case '[':
      ++p_;
      if (!Emit(sink_.StartArray(start))) return false;
      SkipSpace();
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        return Emit(sink_.EndArray(Offset()));
      }
      open.push_back('[');
      *opened = true;
      return true;
    case '"': {
      StringToken s;
      if (!ScanString(&s)) return false;
      return Emit(sink_.String(s, start, Offset()));
    }
    case 't':
      if (!Literal("true", "in a literal")) return false;
      return Emit(sink_.Bool(true, start, Offset()));
    case 'f':
      if (!Literal("false", "in a literal")) return false;
      return Emit(sink_.Bool(false, start, Offset()));
    case 'n':
      if (!Literal("null", "in a literal")) return false;
      return Emit(sink_.Null(start, Offset()));
    default:
      if (*p_ == '-' || reader_internal::IsDigit(*p_)) {
        if (!Number()) return false;
        return Emit(
            sink_.Number(std::string_view(begin_ + start, Offset() - start),
                         start, Offset()));
      }
      return Fail(p_, "where a value should start");
  }
}

// After a value: closes the containers that it completes and moves p_ to
// the next value, if any is left.
template <typename Sink>
bool Reader<Sink>::Next(OpenStack& open) {
  while (!open.empty()) {
    SkipSpace();
    const bool object = open.back() == '{';
    if (p_ == end_) return Fail(p_, "after a value");
    if (*p_ == ',') {
      ++p_;
      SkipSpace();
      return object ? Key() : true;
    }
    if (*p_ != (object ? '}' : ']'))
      return Fail(p_,
                  object ? "after an object member" : "after an array element");
    ++p_;
    open.pop_back();
    if (!Emit(object ? sink_.EndObject(Offset()) : sink_.EndArray(Offset())))
      return false;
  }
  return true;
}

// Reads a key and its colon, leaving p_ at the member's value.
template <typename Sink>
bool Reader<Sink>::Key() {
  if (p_ == end_ || *p_ != '"')
    return Fail(p_, "where an object key should start");
  StringToken s;
  if (!ScanString(&s)) return false;
  if (!Emit(sink_.Key(s))) return false;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return Fail(p_, "after an object key");
  ++p_;
  SkipSpace();
  return true;
}

template <typename Sink>
bool Reader<Sink>::ScanString(StringToken* s) {
  using reader_internal::IsHex;
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const char* q = p_ + 1;
  uint64_t seen = 0;  // bits of every plain byte, for the ASCII test
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first quote, backslash or control
    // character; the code below then deals with that byte.
    while (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       // unsigned v <= 0x1f
                       _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
      const auto hits = static_cast<unsigned>(_mm_movemask_epi8(stop));
      const auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (hits != 0) {
        const int n = __builtin_ctz(hits);
        if ((highs & ((1u << n) - 1)) != 0) seen |= 0x80;
        q += n;
        break;
      }
      if (highs != 0) seen |= 0x80;
      q += 16;
    }
#endif
    // Eight bytes at a time while none of them is a quote, a backslash or a
    // control character (the test has no false negatives; a hit falls back
    // to the byte loop).
    while (end_ - q >= 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t backslash = w ^ (kOnes * '\\');
      const uint64_t stop = ((quote - kOnes) & ~quote) |
                            ((backslash - kOnes) & ~backslash) |
                            ((w - kOnes * 0x20) & ~w);
      if (stop & kHighs) break;
      seen |= w;
      q += 8;
    }
    while (q != end_) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20) break;
      seen |= c;
      ++q;
    }
    if (q == end_) return Fail(q, "in a string");
    if (*q == '"') break;
    if (*q != '\\') return Fail(q, "in a string");
    s->escaped = true;
    ++q;
    if (q == end_) return Fail(q, "in a string escape");
    switch (*q) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++q;
        break;
      case 'u':
        ++q;
        for (int i = 0; i < 4; ++i, ++q) {
          if (q == end_ || !IsHex(*q)) return Fail(q, "in a \\u escape");
        }
        break;
      default:
        return Fail(q, "in a string escape");
    }
  }
  s->body = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
  s->ascii = (seen & kHighs) == 0;
  p_ = q + 1;
  return true;
}

template <typename Sink>
bool Reader<Sink>::Literal(std::string_view word, const char* context) {
  for (char want : word) {
    if (p_ == end_ || *p_ != want) return Fail(p_, context);
    ++p_;
  }
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? with no bound on length.
template <typename Sink>
bool Reader<Sink>::Number() {
  using reader_internal::IsDigit;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return Fail(p_, "in a number");
  if (*p_ == '0') {
    ++p_;
  } else if (IsDigit(*p_)) {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  } else {
    return Fail(p_, "in a number");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return Fail(p_, "after a decimal point");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return Fail(p_, "in an exponent");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  return true;
}

}  // namespace tarsel::json
