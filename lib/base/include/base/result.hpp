// Result<T, E>: a value or an error, in the manner of std::expected (which g++ 12 lacks).
//
// Errors are values throughout the system. A Result is either a T or an E; reading the wrong
// side is a programming error and terminates. BASE_TRY unwraps a Result inside a function that
// itself returns a Result with a compatible error type, returning the error early.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Wraps an error so that it converts to any Result<T, E> whose E can be built from it.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

[[noreturn]] inline void result_access_fault(const char* what) {
  std::fprintf(stderr, "base::Result: %s\n", what);
  std::abort();
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT(implicit)

  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT(implicit)

  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    if (!has_value()) result_access_fault("value() on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) result_access_fault("value() on an error");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) result_access_fault("value() on an error");
    return std::get<0>(std::move(v_));
  }

  E& error() & {
    if (has_value()) result_access_fault("error() on a value");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (has_value()) result_access_fault("error() on a value");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (has_value()) result_access_fault("error() on a value");
    return std::get<1>(std::move(v_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // transform: T -> U, keeping the error.
  template <class F>
  auto transform(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (!has_value()) return unexpected(std::get<1>(std::move(v_)));
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&&>>) {
      std::forward<F>(f)(std::get<0>(std::move(v_)));
      return {};
    } else {
      return std::forward<F>(f)(std::get<0>(std::move(v_)));
    }
  }

  // transform_error: E -> G, keeping the value.
  template <class F>
  auto transform_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::get<0>(std::move(v_));
    return unexpected(std::forward<F>(f)(std::get<1>(std::move(v_))));
  }

  // and_then: T -> Result<U, E>.
  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!has_value()) return unexpected(std::get<1>(std::move(v_)));
    return std::forward<F>(f)(std::get<0>(std::move(v_)));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> u) : e_(std::move(u.error)) {}  // NOLINT(implicit)

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (!has_value()) result_access_fault("value() on an error");
  }

  E& error() & {
    if (has_value()) result_access_fault("error() on a value");
    return *e_;
  }
  const E& error() const& {
    if (has_value()) result_access_fault("error() on a value");
    return *e_;
  }
  E&& error() && {
    if (has_value()) result_access_fault("error() on a value");
    return std::move(*e_);
  }

  template <class F>
  auto transform_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (has_value()) return {};
    return unexpected(std::forward<F>(f)(std::move(*e_)));
  }

  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F> {
    if (!has_value()) return unexpected(std::move(*e_));
    return std::forward<F>(f)();
  }

 private:
  std::optional<E> e_;
};

// Success value for Result<void, E>.
template <class E>
Result<void, E> ok() {
  return {};
}

// An error of one component: a kind from its enumeration (whose fixed text comes from an
// `error_text(Kind)` function found by argument-dependent lookup) and, when it wraps a failure of
// a lower layer, that failure's message as the cause. message() renders "text: cause".
template <class Kind>
struct Error {
  Kind kind{};
  std::string cause;

  Error() = default;
  Error(Kind k) : kind(k) {}  // NOLINT(implicit): a bare kind is an error without a cause
  Error(Kind k, std::string c) : kind(k), cause(std::move(c)) {}

  std::string message() const {
    std::string out(error_text(kind));
    if (!cause.empty()) {
      out += ": ";
      out += cause;
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.cause == b.cause; }
  friend bool operator==(const Error& a, Kind k) { return a.kind == k; }
};

// The text of any error value: Error<K>::message(), a kind's error_text, or a string.
template <class E>
std::string error_message(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (std::is_enum_v<E>) {
    return std::string(error_text(e));
  } else {
    return e.message();
  }
}

// Wraps a lower layer's error under a kind of this layer: "<this layer's text>: <cause>".
template <class Kind, class Cause>
Error<Kind> wrap(Kind kind, const Cause& cause) {
  return Error<Kind>(kind, error_message(cause));
}

}  // namespace base

// Unwraps a Result, or returns its error from the enclosing function (which must return a Result
// or Unexpected whose error can be built from this one). Uses a statement expression (g++, clang).
#define BASE_TRY(expr)                                                   \
  ({                                                                     \
    auto&& base_try_r_ = (expr);                                         \
    if (!base_try_r_.has_value())                                        \
      return ::base::unexpected(std::move(base_try_r_).error());         \
    std::move(base_try_r_).value();                                      \
  })

// Like BASE_TRY, but wraps the error under a kind of the enclosing layer first.
#define BASE_TRY_WRAP(expr, kind)                                        \
  ({                                                                     \
    auto&& base_try_r_ = (expr);                                         \
    if (!base_try_r_.has_value())                                        \
      return ::base::unexpected(::base::wrap((kind), base_try_r_.error())); \
    std::move(base_try_r_).value();                                      \
  })
