#pragma once
// Result<T>: a value or an error text. Expected failures travel as values; exceptions are kept for
// programmer errors and are caught at thread and task boundaries.

#include <fmt/core.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace voxella::base {

// The error side of a Result: the text the caller shows, logs or answers with.
struct Error {
  std::string message;
};

// Builds the error side: `return Err("database lock failed: " + why);`
inline Error Err(std::string message) { return Error{std::move(message)}; }

// The same from a "{}" pattern kept in a named constant: `return Errf(kLockFailedText, why);`
template <class... Args>
Error Errf(std::string_view pattern, const Args&... args) {
  return Error{fmt::vformat(pattern, fmt::make_format_args(args...))};
}

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Accessing the wrong side is a programmer error and throws std::logic_error.
  T& value() & { check_value(); return std::get<0>(state_); }
  const T& value() const& { check_value(); return std::get<0>(state_); }
  T&& value() && { check_value(); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const {
    if (ok()) throw std::logic_error("Result::error() called on a value");
    return std::get<1>(state_).message;
  }
  Error take_error() && { return Error{error()}; }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!ok()) throw std::logic_error("Result::value() called on an error: " + std::get<1>(state_).message);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (!ok()) throw std::logic_error("Result::value() called on an error: " + error_->message);
  }
  const std::string& error() const {
    if (ok()) throw std::logic_error("Result::error() called on a value");
    return error_->message;
  }
  Error take_error() && { return Error{error()}; }

 private:
  std::optional<Error> error_;
};

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace voxella::base
