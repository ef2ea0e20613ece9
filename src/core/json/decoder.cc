#include "core/json/decoder.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/utf8.h"

namespace tarsel::json {

bool Field::Bool(void*, bool) const { return false; }
bool Field::Number(void*, std::string_view) const { return false; }
bool Field::String(void*, std::string&&) const { return false; }
bool Field::Object(void*, ObjectTarget*) const { return false; }
bool Field::Array(void*, ArrayTarget*) const { return false; }
void Field::Raw(void*, std::string_view) const {}

void StringField::Null(void* s) const { static_cast<std::string*>(s)->clear(); }
bool StringField::String(void* s, std::string&& t) const {
  *static_cast<std::string*>(s) = std::move(t);
  return true;
}

void BoolField::Null(void* s) const { *static_cast<bool*>(s) = false; }
bool BoolField::Bool(void* s, bool b) const {
  *static_cast<bool*>(s) = b;
  return true;
}

void OptBoolField::Null(void* s) const {
  static_cast<std::optional<bool>*>(s)->reset();
}
bool OptBoolField::Bool(void* s, bool b) const {
  *static_cast<std::optional<bool>*>(s) = b;
  return true;
}

namespace {

bool ParseInt64(std::string_view text, int64_t* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [p, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && p == last;
}

bool ParseFloat64(std::string_view text, double* out) {
  // from_chars for double is fine in libstdc++ 12; JSON numbers never carry
  // the forms it would accept beyond JSON (the tokenizer checked the syntax).
  const char* first = text.data();
  const char* last = first + text.size();
  auto [p, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && p == last && std::isfinite(*out);
}

}  // namespace

void Int64Field::Null(void* s) const { *static_cast<int64_t*>(s) = 0; }
bool Int64Field::Number(void* s, std::string_view t) const {
  return ParseInt64(t, static_cast<int64_t*>(s));
}
void OptInt64Field::Null(void* s) const {
  static_cast<std::optional<int64_t>*>(s)->reset();
}
bool OptInt64Field::Number(void* s, std::string_view t) const {
  int64_t v;
  if (!ParseInt64(t, &v)) return false;
  *static_cast<std::optional<int64_t>*>(s) = v;
  return true;
}
void Float64Field::Null(void* s) const { *static_cast<double*>(s) = 0; }
bool Float64Field::Number(void* s, std::string_view t) const {
  return ParseFloat64(t, static_cast<double*>(s));
}
void OptFloat64Field::Null(void* s) const {
  static_cast<std::optional<double>*>(s)->reset();
}
bool OptFloat64Field::Number(void* s, std::string_view t) const {
  double v;
  if (!ParseFloat64(t, &v)) return false;
  *static_cast<std::optional<double>*>(s) = v;
  return true;
}

void RawField::Null(void* s) const { *static_cast<std::string*>(s) = "null"; }
void RawField::Raw(void* s, std::string_view t) const {
  static_cast<std::string*>(s)->assign(t);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Fast path: ASCII only.
  size_t i = 0, j = 0;
  auto next = [](std::string_view s, size_t& k) -> uint32_t {
    unsigned char c = static_cast<unsigned char>(s[k]);
    // Kelvin sign U+212A (E2 84 AA) folds to k, long s U+017F (C5 BF) to s.
    if (c == 0xE2 && s.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
      return 'k';
    }
    if (c == 0xC5 && s.substr(k, 2) == "\xC5\xBF") {
      k += 2;
      return 's';
    }
    ++k;
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    return c;
  };
  while (i < a.size() && j < b.size()) {
    if (next(a, i) != next(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

namespace {

const char* KindName(rapidjson::Type t) {
  switch (t) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "boolean";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

// Event handler that routes each JSON value to the field expecting it.
class Handler {
 public:
  Handler(std::string_view text, const rapidjson::MemoryStream* is,
          const Field* root, void* slot)
      : text_(text), is_(is) {
    next_ = Target{root, slot};
  }

  bool Null() {
    return Scalar(rapidjson::kNullType, [&](const Target& t) {
      t.field->Null(t.slot);
      return true;
    });
  }
  bool Bool(bool b) {
    return Scalar(b ? rapidjson::kTrueType : rapidjson::kFalseType,
                  [&](const Target& t) { return t.field->Bool(t.slot, b); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(rapidjson::kNumberType, [&](const Target& t) {
      return t.field->Number(t.slot, std::string_view(s, n));
    });
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(rapidjson::kStringType, [&](const Target& t) {
      return t.field->String(t.slot, utf8::Sanitize(std::string_view(s, n)));
    });
  }
  // Unused with kParseNumbersAsStringsFlag, but required by the interface.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool StartObject() { return StartContainer(rapidjson::kObjectType); }
  bool StartArray() { return StartContainer(rapidjson::kArrayType); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    Frame& f = frames_.back();
    MarkEnd();
    if (f.kind != Frame::kObject) return true;  // inside a skipped value
    std::string key = utf8::Sanitize(std::string_view(s, n));
    const Field* field = nullptr;
    void* slot = nullptr;
    if (f.desc->Lookup(key, f.target, &field, &slot)) {
      next_ = Target{field, slot};
    } else {
      next_ = Target{nullptr, nullptr};
    }
    last_key_ = std::move(key);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  struct Target {
    const Field* field = nullptr;  // null: skip the value
    void* slot = nullptr;
  };
  struct Frame {
    enum Kind { kObject, kArray, kSkip, kRaw } kind;
    const ObjectDesc* desc = nullptr;  // kObject
    void* target = nullptr;            // kObject: record; kArray: the list
    ArrayTarget array{};               // kArray
    Target raw{};                      // kRaw
    size_t raw_start = 0;              // kRaw
    int depth = 0;                     // kSkip, kRaw: open containers
  };

  bool Skipping() const {
    return !frames_.empty() && (frames_.back().kind == Frame::kSkip ||
                                frames_.back().kind == Frame::kRaw);
  }

  // The field that receives the value that starts now.
  Target Take() {
    if (!frames_.empty() && frames_.back().kind == Frame::kArray) {
      ArrayTarget& a = frames_.back().array;
      return Target{a.element, a.append(a.array)};
    }
    Target t = next_;
    next_ = Target{};
    return t;
  }

  // Offset of the first byte of the value that ends at the current position:
  // skip white space and the separator after the previous token.
  size_t ValueStart() const {
    size_t p = last_end_;
    while (p < text_.size()) {
      char c = text_[p];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' ||
          c == ':') {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }
  void MarkEnd() { last_end_ = is_->Tell(); }

  template <typename Apply>
  bool Scalar(rapidjson::Type kind, Apply apply) {
    if (Skipping()) {
      MarkEnd();
      return true;
    }
    Target t = Take();
    bool ok = true;
    if (t.field != nullptr) {
      if (t.field->WantsRaw() && kind != rapidjson::kNullType) {
        size_t start = ValueStart();
        t.field->Raw(t.slot, text_.substr(start, is_->Tell() - start));
      } else {
        ok = apply(t);
      }
      if (!ok) Mismatch(kind, *t.field);
    }
    MarkEnd();
    return ok;
  }

  // The iterative reader reports a bracket before consuming it.
  void MarkAfterBracket() { last_end_ = is_->Tell() + 1; }

  bool StartContainer(rapidjson::Type kind) {
    size_t start = is_->Tell();  // the opening bracket
    if (Skipping()) {
      ++frames_.back().depth;
      MarkAfterBracket();
      return true;
    }
    Target t = Take();
    MarkAfterBracket();
    Frame f;
    if (t.field == nullptr) {
      f.kind = Frame::kSkip;
      f.depth = 1;
    } else if (t.field->WantsRaw()) {
      f.kind = Frame::kRaw;
      f.depth = 1;
      f.raw = t;
      f.raw_start = start;
    } else if (kind == rapidjson::kObjectType) {
      ObjectTarget o{};
      if (!t.field->Object(t.slot, &o)) return Mismatch(kind, *t.field);
      f.kind = Frame::kObject;
      f.desc = o.desc;
      f.target = o.target;
    } else {
      if (!t.field->Array(t.slot, &f.array)) return Mismatch(kind, *t.field);
      f.kind = Frame::kArray;
    }
    frames_.push_back(f);
    return true;
  }

  bool EndContainer() {
    MarkAfterBracket();
    Frame& f = frames_.back();
    if (f.kind == Frame::kSkip || f.kind == Frame::kRaw) {
      if (--f.depth > 0) return true;
      if (f.kind == Frame::kRaw) {
        f.raw.field->Raw(f.raw.slot,
                         text_.substr(f.raw_start, last_end_ - f.raw_start));
      }
    }
    frames_.pop_back();
    return true;
  }

  bool Mismatch(rapidjson::Type kind, const Field& field) {
    error_ = "json: cannot decode ";
    error_ += KindName(kind);
    error_ += " as ";
    error_ += field.expected();
    if (!last_key_.empty()) {
      error_ += " (member ";
      error_ += Quote(last_key_);
      error_ += ')';
    }
    return false;
  }

  std::string_view text_;
  const rapidjson::MemoryStream* is_;
  Target next_;
  std::vector<Frame> frames_;
  size_t last_end_ = 0;
  std::string last_key_;
  std::string error_;
};

constexpr unsigned kFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

Error SyntaxError(const rapidjson::ParseResult& r) {
  std::string text = "json: ";
  text += rapidjson::GetParseError_En(r.Code());
  text += " (offset ";
  text += std::to_string(r.Offset());
  text += ')';
  return Error::New(std::move(text));
}

}  // namespace

Error DecodeValue(std::string_view text, const Field& field, void* slot) {
  rapidjson::MemoryStream is(text.data(), text.size());
  Handler h(text, &is, &field, slot);
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  if (r.IsError()) {
    if (r.Code() == rapidjson::kParseErrorTermination && !h.error().empty())
      return Error::New(h.error());
    return SyntaxError(r);
  }
  // The stream reports end of input at a NUL byte; anything left after the
  // value means the input was not one value with only white space around it.
  if (is.Tell() != text.size())
    return Error::New("json: invalid character after top-level value");
  return Error();
}

namespace {

class NullHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

}  // namespace

bool Valid(std::string_view text) {
  rapidjson::MemoryStream is(text.data(), text.size());
  NullHandler h;
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, h);
  return !r.IsError() && is.Tell() == text.size();
}

Error DecodeRawObject(std::string_view text,
                      std::map<std::string, std::string>& out) {
  MapField<std::string> field(std::make_shared<RawField>());
  std::map<std::string, std::string> tmp;
  // A top-level null would decode as an empty map; it is not an object.
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' ||
                             text[p] == '\n' || text[p] == '\r'))
    ++p;
  if (p == text.size() || text[p] != '{')
    return Error::New("json: not an object");
  Error err = DecodeValue(text, field, &tmp);
  if (err) return err;
  out = std::move(tmp);
  return Error();
}

}  // namespace tarsel::json
