// Errors as values: a message with an optional attached cause. Context is
// added by a prefix in front of the cause's text ("listen: " + cause), and the
// cause stays reachable so that callers can ask what went wrong underneath.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarsel {

class Error {
 public:
  // The empty value: no error.
  Error() = default;

  // A new error with the given text and no cause.
  [[nodiscard]] static Error New(std::string text);

  // An error whose text is `text` and whose cause is `cause`. The text usually
  // already holds the cause's text (see Wrap); the cause is kept for callers
  // that need to inspect it.
  [[nodiscard]] static Error WithCause(std::string text, Error cause);

  // prefix + cause's text, cause attached: Wrap("listen: ", err).
  [[nodiscard]] static Error Wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += cause.message();
    return WithCause(std::move(text), std::move(cause));
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; empty for no error.
  const std::string& message() const;

  // The attached cause, or an empty Error.
  const Error& cause() const;

  // The innermost error of the chain (itself when it has no cause).
  const Error& root() const {
    const Error* e = this;
    while (!e->cause().ok()) e = &e->cause();
    return *e;
  }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  Error cause;
};

inline Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Error()}));
}

inline Error Error::WithCause(std::string text, Error cause) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), std::move(cause)}));
}

inline const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

inline const Error& Error::cause() const {
  static const Error kNone;
  return rep_ ? rep_->cause : kNone;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Go's %q: the text in double quotes; quotes, backslashes and non-printable
// runes escaped (\a \b \f \n \r \t \v, \x.. for control bytes and bytes
// that are not UTF-8, \u.... or \U........ for other runes).
std::string Quote(std::string_view text);

}  // namespace tarsel
