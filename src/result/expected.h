#pragma once
// Expected<T, E>: a value or an error, the relay's one value-or-error template (C++20 has no
// std::expected). Errors are values; nothing in the relay reports a failure by exception.
// Access control and the stored-key layouts it reads fail with fixed texts that callers pass
// on or wrap: Expected<T, std::string>.
//
//   Expected<int, std::string> parse(...);   // return 5; or return unexpected("bad");
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorl/fatal.h"

namespace tallowbrine {

// The error side, tagged so that Expected<std::string, std::string> stays unambiguous.
template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename G>
  Expected(Unexpected<G> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(check_value()); }
  const T& value() const& { return std::get<0>(check_value()); }
  T&& value() && { return std::get<0>(std::move(check_value())); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(check_error()); }
  const E& error() const& { return std::get<1>(check_error()); }
  E&& error() && { return std::get<1>(std::move(check_error())); }

 private:
  std::variant<T, E>& check_value() {
    if (!ok()) vorl::fatal("called value() on an error");
    return v_;
  }
  const std::variant<T, E>& check_value() const {
    if (!ok()) vorl::fatal("called value() on an error");
    return v_;
  }
  std::variant<T, E>& check_error() {
    if (ok()) vorl::fatal("called error() on a value");
    return v_;
  }
  const std::variant<T, E>& check_error() const {
    if (ok()) vorl::fatal("called error() on a value");
    return v_;
  }

  std::variant<T, E> v_;
};

// Success or an error.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> failure) : error_(std::move(failure.error)) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & {
    if (ok()) vorl::fatal("called error() on a value");
    return *error_;
  }
  const E& error() const& {
    if (ok()) vorl::fatal("called error() on a value");
    return *error_;
  }
  E&& error() && {
    if (ok()) vorl::fatal("called error() on a value");
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace tallowbrine
