#pragma once
// AuthResult<T>: a value, or one of access control's fixed failure texts.
//
// Access control reports every failure as a fixed text that callers pass on or wrap, never
// as a status code or an exception.
#include <string>
#include <utility>
#include <variant>

namespace tallowbrine {

// The failure side, tagged so that AuthResult<std::string> stays unambiguous.
struct AuthFailure {
  std::string text;
};

inline AuthFailure auth_failure(std::string text) { return AuthFailure{std::move(text)}; }

template <typename T>
class [[nodiscard]] AuthResult {
 public:
  AuthResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  AuthResult(AuthFailure failure) : v_(std::in_place_index<1>, std::move(failure.text)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The failure text; only when !ok().
  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, std::string> v_;
};

}  // namespace tallowbrine
