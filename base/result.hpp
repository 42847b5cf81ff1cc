// Result<T, E>: a value or an error, for code that reports failures as values.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "base/panic.hpp"

namespace base {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Marker for a successful Result<void, E>.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Result(Err<U>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, const U&>>>
  Result(const Err<U>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    if (!ok()) panic("called value() on an error result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) panic("called value() on an error result");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) panic("called value() on an error result");
    return std::get<0>(std::move(v_));
  }
  E& error() & {
    if (ok()) panic("called error() on a successful result");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (ok()) panic("called error() on a successful result");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) panic("called error() on a successful result");
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E> is spelled VoidResult<E>; success is `Unit{}` (or `ok()`).
template <class E>
using VoidResult = Result<Unit, E>;
inline Unit ok() { return Unit{}; }

}  // namespace base

// Early return of an error: `JORV_TRY(x, expr)` binds the value of expr to x or returns its error.
#define JORV_CONCAT_INNER(a, b) a##b
#define JORV_CONCAT(a, b) JORV_CONCAT_INNER(a, b)
// `var` is a declaration (`auto x`, `const T y`) or an existing variable, so it cannot be parenthesised.
#define JORV_TRY(var, expr)                                                                                            \
  auto JORV_CONCAT(jorv_try_, __LINE__) = (expr);                                                                      \
  if (!JORV_CONCAT(jorv_try_, __LINE__).ok()) return ::base::Err{std::move(JORV_CONCAT(jorv_try_, __LINE__)).error()}; \
  var = std::move(JORV_CONCAT(jorv_try_, __LINE__)).value()  // NOLINT(bugprone-macro-parentheses)

// Early return of an error where the value is not needed: `JORV_TRY_VOID(expr)`.
#define JORV_TRY_VOID(expr)                                                          \
  do {                                                                               \
    auto jorv_try_void_ = (expr);                                                    \
    if (!jorv_try_void_.ok()) return ::base::Err{std::move(jorv_try_void_).error()}; \
  } while (0)
