// The one JSON record decoder of the project. Every record shape the gateway
// reads from outside goes through it, so they all share one rule set:
//   - exactly one JSON value with only white space around it;
//   - a key selects a member by exact name, otherwise the first member whose
//     name matches without regard to case; unknown keys are ignored;
//   - types are strict, and a mismatch rejects the whole input;
//   - null leaves a member empty (a raw member holds the text null);
//   - a member given twice counts with its last occurrence, and a repeated
//     object member is merged member by member into the earlier one;
//   - invalid UTF-8 inside strings becomes U+FFFD, and so does each escaped
//     surrogate that is not half of a pair;
//   - only members that are read have their numbers judged: a number too
//     large for its field is a type mismatch, one too small for a double is 0;
//   - raw members keep the exact JSON text of their value.
// Decoding is event driven (no document tree) on the tokenizer of reader.h,
// so skipped subtrees cost no memory and nesting depth costs no stack.
//
// Example:
//   struct Req { std::string method; std::string id; };
//   static const json::Shape<Req> kReq{json::String("method", &Req::method),
//                                      json::Raw("id", &Req::id)};
//   Req r;
//   if (Error e = json::Decode(body, kReq, r)) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarsel::json {

class ObjectDesc;

// Where a decoded object goes: a description of its keys and the C++ value
// they are written into.
struct ObjectTarget {
  const ObjectDesc* desc;
  void* target;
};

class Field;

// Where the elements of a decoded array go.
struct ArrayTarget {
  const Field* element;
  void* array;
  // Appends a fresh element to `array` and returns its address.
  void* (*append)(void* array);
};

// Receives one JSON value into the C++ value at `slot`. Each method handles
// one JSON kind; the defaults reject it as a type mismatch.
class Field {
 public:
  explicit Field(std::string_view expected) : expected_(expected) {}
  virtual ~Field() = default;

  virtual void Null(void* slot) const = 0;
  virtual bool Bool(void* slot, bool b) const;
  virtual bool Number(void* slot, std::string_view text) const;
  virtual bool String(void* slot, std::string&& text) const;
  virtual bool Object(void* slot, ObjectTarget* out) const;
  virtual bool Array(void* slot, ArrayTarget* out) const;
  // Raw fields receive the exact text of any value instead.
  virtual bool WantsRaw() const { return false; }
  virtual void Raw(void* slot, std::string_view text) const;

  // The JSON type the field accepts, for error texts.
  std::string_view expected() const { return expected_; }

 private:
  std::string_view expected_;
};

// Describes the keys of a JSON object.
class ObjectDesc {
 public:
  virtual ~ObjectDesc() = default;
  // The field for `key` and the slot it writes into, or false to skip the
  // value.
  virtual bool Lookup(std::string_view key, void* target, const Field** field,
                      void** slot) const = 0;
};

// Decodes `text` with `field` into `slot`. On failure the slot may hold a
// partial result; Decode below never exposes one.
Error DecodeValue(std::string_view text, const Field& field, void* slot);

// True when `text` is exactly one JSON value of the RFC 8259 grammar, with
// only white space around it.
bool Valid(std::string_view text);

// ---- Typed shapes -------------------------------------------------------

template <typename T>
class Member {
 public:
  virtual ~Member() = default;
  virtual std::string_view name() const = 0;
  virtual const Field& field() const = 0;
  virtual void* slot(T* obj) const = 0;
};

template <typename T>
using MemberPtr = std::shared_ptr<const Member<T>>;

// The members of a record type T, in declaration order (which decides which
// member a case-insensitive key selects).
template <typename T>
class Shape final : public ObjectDesc {
 public:
  Shape(std::initializer_list<MemberPtr<T>> members) : members_(members) {}

  bool Lookup(std::string_view key, void* target, const Field** field,
              void** slot) const override {
    const Member<T>* hit = nullptr;
    for (const auto& m : members_) {
      if (m->name() == key) {
        hit = m.get();
        break;
      }
    }
    if (hit == nullptr) {
      for (const auto& m : members_) {
        if (EqualFoldKey(m->name(), key)) {
          hit = m.get();
          break;
        }
      }
    }
    if (hit == nullptr) return false;
    *field = &hit->field();
    *slot = hit->slot(static_cast<T*>(target));
    return true;
  }

  // Key comparison without regard to case (ASCII letters, plus the two
  // non-ASCII characters that fold onto ASCII letters: the Kelvin sign and
  // the long s).
  static bool EqualFoldKey(std::string_view name, std::string_view key);

 private:
  std::vector<MemberPtr<T>> members_;
};

bool EqualFold(std::string_view name, std::string_view key);

template <typename T>
bool Shape<T>::EqualFoldKey(std::string_view name, std::string_view key) {
  return EqualFold(name, key);
}

// ---- Field kinds --------------------------------------------------------

class StringField final : public Field {
 public:
  StringField() : Field("string") {}
  void Null(void* slot) const override;
  bool String(void* slot, std::string&& text) const override;
};

class BoolField final : public Field {
 public:
  BoolField() : Field("boolean") {}
  void Null(void* slot) const override;
  bool Bool(void* slot, bool b) const override;
};

// std::optional<bool>: null leaves it absent.
class OptBoolField final : public Field {
 public:
  OptBoolField() : Field("boolean") {}
  void Null(void* slot) const override;
  bool Bool(void* slot, bool b) const override;
};

// int64_t: only integers in range (no fraction, no exponent).
class Int64Field final : public Field {
 public:
  Int64Field() : Field("integer") {}
  void Null(void* slot) const override;
  bool Number(void* slot, std::string_view text) const override;
};

class OptInt64Field final : public Field {
 public:
  OptInt64Field() : Field("integer") {}
  void Null(void* slot) const override;
  bool Number(void* slot, std::string_view text) const override;
};

// double: a number beyond the double range is a mismatch, one that rounds
// to zero is 0.
class Float64Field final : public Field {
 public:
  Float64Field() : Field("64-bit float") {}
  void Null(void* slot) const override;
  bool Number(void* slot, std::string_view text) const override;
};

class OptFloat64Field final : public Field {
 public:
  OptFloat64Field() : Field("64-bit float") {}
  void Null(void* slot) const override;
  bool Number(void* slot, std::string_view text) const override;
};

// std::string holding the exact JSON text of the value ("null" for null).
class RawField final : public Field {
 public:
  RawField() : Field("any") {}
  void Null(void* slot) const override;
  bool WantsRaw() const override { return true; }
  void Raw(void* slot, std::string_view text) const override;
};

// A nested record U; repeated occurrences merge, null resets it.
template <typename U>
class ObjectField final : public Field {
 public:
  explicit ObjectField(const Shape<U>* shape)
      : Field("object"), shape_(shape) {}
  void Null(void* slot) const override { *static_cast<U*>(slot) = U{}; }
  bool Object(void* slot, ObjectTarget* out) const override {
    *out = ObjectTarget{shape_, slot};
    return true;
  }

 private:
  const Shape<U>* shape_;
};

// std::optional<U>: present once the object appeared, null makes it absent.
template <typename U>
class OptObjectField final : public Field {
 public:
  explicit OptObjectField(const Shape<U>* shape)
      : Field("object"), shape_(shape) {}
  void Null(void* slot) const override {
    static_cast<std::optional<U>*>(slot)->reset();
  }
  bool Object(void* slot, ObjectTarget* out) const override {
    auto* opt = static_cast<std::optional<U>*>(slot);
    if (!opt->has_value()) opt->emplace();
    *out = ObjectTarget{shape_, &**opt};
    return true;
  }

 private:
  const Shape<U>* shape_;
};

// std::vector<E>; each occurrence replaces the earlier list, null empties it.
template <typename E>
class ArrayField final : public Field {
 public:
  explicit ArrayField(std::shared_ptr<const Field> element)
      : Field("array"), element_(std::move(element)) {}
  void Null(void* slot) const override {
    static_cast<std::vector<E>*>(slot)->clear();
  }
  bool Array(void* slot, ArrayTarget* out) const override {
    static_cast<std::vector<E>*>(slot)->clear();
    *out = ArrayTarget{element_.get(), slot, [](void* a) -> void* {
                         auto* v = static_cast<std::vector<E>*>(a);
                         v->emplace_back();
                         return &v->back();
                       }};
    return true;
  }

 private:
  std::shared_ptr<const Field> element_;
};

// std::map<std::string, V> from a JSON object: every key is kept (matched
// exactly), a repeated key takes its last value.
template <typename V>
class MapField final : public Field {
 public:
  explicit MapField(std::shared_ptr<const Field> value)
      : Field("object"), desc_(std::move(value)) {}
  void Null(void* slot) const override {
    static_cast<std::map<std::string, V>*>(slot)->clear();
  }
  bool Object(void* slot, ObjectTarget* out) const override {
    *out = ObjectTarget{&desc_, slot};
    return true;
  }

 private:
  class Desc final : public ObjectDesc {
   public:
    explicit Desc(std::shared_ptr<const Field> value)
        : value_(std::move(value)) {}
    bool Lookup(std::string_view key, void* target, const Field** field,
                void** slot) const override {
      auto* m = static_cast<std::map<std::string, V>*>(target);
      V& v = (*m)[std::string(key)];
      v = V{};
      *field = value_.get();
      *slot = &v;
      return true;
    }

   private:
    std::shared_ptr<const Field> value_;
  };
  Desc desc_;
};

// ---- Member builders ----------------------------------------------------

template <typename T, typename M>
class FieldMember final : public Member<T> {
 public:
  FieldMember(std::string name, M T::*ptr, std::shared_ptr<const Field> field)
      : name_(std::move(name)), ptr_(ptr), field_(std::move(field)) {}
  std::string_view name() const override { return name_; }
  const Field& field() const override { return *field_; }
  void* slot(T* obj) const override { return &(obj->*ptr_); }

 private:
  std::string name_;
  M T::*ptr_;
  std::shared_ptr<const Field> field_;
};

template <typename T, typename M>
MemberPtr<T> Bind(std::string name, M T::*ptr,
                  std::shared_ptr<const Field> field) {
  return std::make_shared<FieldMember<T, M>>(std::move(name), ptr,
                                             std::move(field));
}

template <typename T>
MemberPtr<T> String(std::string name, std::string T::*p) {
  return Bind(std::move(name), p, std::make_shared<StringField>());
}
template <typename T>
MemberPtr<T> Bool(std::string name, bool T::*p) {
  return Bind(std::move(name), p, std::make_shared<BoolField>());
}
template <typename T>
MemberPtr<T> Bool(std::string name, std::optional<bool> T::*p) {
  return Bind(std::move(name), p, std::make_shared<OptBoolField>());
}
template <typename T>
MemberPtr<T> Int64(std::string name, int64_t T::*p) {
  return Bind(std::move(name), p, std::make_shared<Int64Field>());
}
template <typename T>
MemberPtr<T> Int64(std::string name, std::optional<int64_t> T::*p) {
  return Bind(std::move(name), p, std::make_shared<OptInt64Field>());
}
template <typename T>
MemberPtr<T> Float64(std::string name, double T::*p) {
  return Bind(std::move(name), p, std::make_shared<Float64Field>());
}
template <typename T>
MemberPtr<T> Float64(std::string name, std::optional<double> T::*p) {
  return Bind(std::move(name), p, std::make_shared<OptFloat64Field>());
}
template <typename T>
MemberPtr<T> Raw(std::string name, std::string T::*p) {
  return Bind(std::move(name), p, std::make_shared<RawField>());
}
template <typename T, typename U>
MemberPtr<T> Object(std::string name, U T::*p, const Shape<U>& shape) {
  return Bind(std::move(name), p, std::make_shared<ObjectField<U>>(&shape));
}
template <typename T, typename U>
MemberPtr<T> Object(std::string name, std::optional<U> T::*p,
                    const Shape<U>& shape) {
  return Bind(std::move(name), p, std::make_shared<OptObjectField<U>>(&shape));
}
template <typename T, typename U>
MemberPtr<T> ObjectArray(std::string name, std::vector<U> T::*p,
                         const Shape<U>& shape) {
  return Bind(std::move(name), p,
              std::make_shared<ArrayField<U>>(
                  std::make_shared<ObjectField<U>>(&shape)));
}
template <typename T>
MemberPtr<T> StringArray(std::string name, std::vector<std::string> T::*p) {
  return Bind(std::move(name), p,
              std::make_shared<ArrayField<std::string>>(
                  std::make_shared<StringField>()));
}
template <typename T>
MemberPtr<T> StringMap(std::string name,
                       std::map<std::string, std::string> T::*p) {
  return Bind(
      std::move(name), p,
      std::make_shared<MapField<std::string>>(std::make_shared<StringField>()));
}

// ---- Entry points -------------------------------------------------------

// Decodes `text` (an object or null) into `out`. On failure `out` is left
// unchanged: no partial result is ever used.
template <typename T>
[[nodiscard]] Error Decode(std::string_view text, const Shape<T>& shape,
                           T& out) {
  ObjectField<T> root(&shape);
  T tmp{};
  Error err = DecodeValue(text, root, &tmp);
  if (err) return err;
  out = std::move(tmp);
  return Error();
}

// The keys of a JSON object, each once, in byte order. The member values
// are checked like any skipped value but not kept.
[[nodiscard]] Error DecodeObjectKeys(std::string_view text,
                                     std::vector<std::string>& out);

}  // namespace tarsel::json
