#include "core/json/decoder.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/json/reader.h"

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

// Whether a number that does not fit a double is too large (rather than too
// small): its first significant digit lies left of the decimal point once the
// exponent is applied. from_chars reports both the same way, and the text is
// known to be a JSON number.
bool TooLarge(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Decimal place of the first significant digit (0 for the units).
  int64_t place;
  if (text[int_start] != '0') {
    place = static_cast<int64_t>(i - int_start) - 1;
  } else {
    // No leading zeros in JSON: the value is below one; find the first
    // significant digit of the fraction.
    place = 0;
    if (i < text.size() && text[i] == '.') ++i;
    while (i < text.size() && text[i] == '0') {
      ++i;
      --place;
    }
    --place;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    // Saturate: any exponent this large settles the question on its own.
    constexpr int64_t kCap = int64_t{1} << 56;
    for (; i < text.size() && exp < kCap; ++i) exp = exp * 10 + (text[i] - '0');
    if (negative) exp = -exp;
  }
  return place + exp >= 0;
}

// A JSON number as a double. One beyond the largest double does not fit and
// is refused like any type mismatch; one too small for the smallest is the
// zero it rounds to.
bool ParseFloat64(std::string_view text, double* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [p, ec] = std::from_chars(first, last, *out);
  if (p != last) return false;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range || TooLarge(text)) return false;
  *out = text[0] == '-' ? -0.0 : 0.0;
  return true;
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

enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

// Reader sink that routes each JSON value to the field expecting it.
class Router {
 public:
  Router(std::string_view text, const Field* root, void* slot)
      : text_(text), next_{root, slot} {}

  bool Null(size_t start, size_t end) {
    return Scalar(Kind::kNull, start, end, [](const Target& t) {
      t.field->Null(t.slot);
      return true;
    });
  }
  bool Bool(bool b, size_t start, size_t end) {
    return Scalar(Kind::kBoolean, start, end,
                  [b](const Target& t) { return t.field->Bool(t.slot, b); });
  }
  bool Number(std::string_view number, size_t start, size_t end) {
    return Scalar(Kind::kNumber, start, end, [number](const Target& t) {
      return t.field->Number(t.slot, number);
    });
  }
  bool String(const StringToken& s, size_t start, size_t end) {
    return Scalar(Kind::kString, start, end, [&s](const Target& t) {
      std::string text;
      if (s.Plain()) {
        text.assign(s.body);
      } else {
        AppendDecoded(text, s);
      }
      return t.field->String(t.slot, std::move(text));
    });
  }
  bool StartObject(size_t start) {
    return StartContainer(Kind::kObject, start);
  }
  bool StartArray(size_t start) { return StartContainer(Kind::kArray, start); }
  bool EndObject(size_t end) { return EndContainer(end); }
  bool EndArray(size_t end) { return EndContainer(end); }

  bool Key(const StringToken& s) {
    Frame& f = frames_.back();
    if (f.kind != Frame::kObject) return true;  // inside a skipped value
    std::string_view key = s.body;
    if (!s.Plain()) {
      key_.clear();
      AppendDecoded(key_, s);
      key = key_;
    }
    const Field* field = nullptr;
    void* slot = nullptr;
    if (f.desc->Lookup(key, f.target, &field, &slot)) {
      next_ = Target{field, slot};
    } else {
      next_ = Target{};
    }
    // Decoded again only if an error text needs it.
    last_key_ = s;
    has_key_ = true;
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  struct Target {
    const Field* field = nullptr;  // null: skip the value
    void* slot = nullptr;
  };
  struct Frame {
    enum Type { kObject, kArray, kSkip, kRaw } kind;
    const ObjectDesc* desc = nullptr;  // kObject
    void* target = nullptr;            // kObject: the record
    ArrayTarget array{};               // kArray
    Target raw{};                      // kRaw
    size_t raw_start = 0;              // kRaw: offset of the opening bracket
    size_t depth = 0;                  // kSkip, kRaw: open containers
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

  template <typename Apply>
  bool Scalar(Kind kind, size_t start, size_t end, Apply apply) {
    if (Skipping()) return true;
    Target t = Take();
    if (t.field == nullptr) return true;
    if (t.field->WantsRaw() && kind != Kind::kNull) {
      t.field->Raw(t.slot, text_.substr(start, end - start));
      return true;
    }
    return apply(t) || Mismatch(kind, *t.field);
  }

  bool StartContainer(Kind kind, size_t start) {
    if (Skipping()) {
      ++frames_.back().depth;
      return true;
    }
    Target t = Take();
    Frame f;
    if (t.field == nullptr) {
      f.kind = Frame::kSkip;
      f.depth = 1;
    } else if (t.field->WantsRaw()) {
      f.kind = Frame::kRaw;
      f.depth = 1;
      f.raw = t;
      f.raw_start = start;
    } else if (kind == Kind::kObject) {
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

  bool EndContainer(size_t end) {
    Frame& f = frames_.back();
    if (f.kind == Frame::kSkip || f.kind == Frame::kRaw) {
      if (--f.depth > 0) return true;
      if (f.kind == Frame::kRaw) {
        f.raw.field->Raw(f.raw.slot,
                         text_.substr(f.raw_start, end - f.raw_start));
      }
    }
    frames_.pop_back();
    return true;
  }

  bool Mismatch(Kind kind, const Field& field) {
    error_ = "json: cannot decode ";
    error_ += KindName(kind);
    error_ += " as ";
    error_ += field.expected();
    if (has_key_) {
      std::string key;
      AppendDecoded(key, last_key_);
      error_ += " (member ";
      error_ += Quote(key);
      error_ += ')';
    }
    return false;
  }

  std::string_view text_;
  Target next_;
  // The containers being decoded (skipped ones add none): a few levels in
  // practice, kept in the router so that a document allocates none.
  absl::InlinedVector<Frame, 8> frames_;
  std::string key_;  // the decoded key when it differs from its token
  StringToken last_key_;
  bool has_key_ = false;
  std::string error_;
};

// Sink for the bare syntax check.
struct NullSink {
  bool Null(size_t, size_t) { return true; }
  bool Bool(bool, size_t, size_t) { return true; }
  bool Number(std::string_view, size_t, size_t) { return true; }
  bool String(const StringToken&, size_t, size_t) { return true; }
  bool Key(const StringToken&) { return true; }
  bool StartObject(size_t) { return true; }
  bool EndObject(size_t) { return true; }
  bool StartArray(size_t) { return true; }
  bool EndArray(size_t) { return true; }
};

}  // namespace

Error DecodeValue(std::string_view text, const Field& field, void* slot) {
  Router router(text, &field, slot);
  ReadResult r = Reader<Router>(text, router).Run();
  switch (r.status) {
    case ReadResult::kDone:
      return Error();
    case ReadResult::kStopped:
      return Error::New(router.error());
    case ReadResult::kSyntaxError:
      break;
  }
  std::string message = "json: ";
  message += r.message;
  message += " (offset ";
  message += std::to_string(r.offset);
  message += ')';
  return Error::New(std::move(message));
}

bool Valid(std::string_view text) {
  NullSink sink;
  return Reader<NullSink>(text, sink).Run().status == ReadResult::kDone;
}

namespace {

// Collects the keys of the top-level object; every value is skipped.
class KeysDesc final : public ObjectDesc {
 public:
  bool Lookup(std::string_view key, void* target, const Field**,
              void**) const override {
    static_cast<std::vector<std::string>*>(target)->emplace_back(key);
    return false;
  }
};

class KeysField final : public Field {
 public:
  KeysField() : Field("object") {}
  void Null(void*) const override {}
  bool Object(void* slot, ObjectTarget* out) const override {
    static const KeysDesc kDesc;
    *out = ObjectTarget{&kDesc, slot};
    return true;
  }
};

}  // namespace

Error DecodeObjectKeys(std::string_view text, std::vector<std::string>& out) {
  // A top-level null would decode as no keys; it is not an object.
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' ||
                             text[p] == '\n' || text[p] == '\r'))
    ++p;
  if (p == text.size() || text[p] != '{')
    return Error::New("json: not an object");
  const KeysField field;
  std::vector<std::string> keys;
  Error err = DecodeValue(text, field, &keys);
  if (err) return err;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  out = std::move(keys);
  return Error();
}

}  // namespace tarsel::json
