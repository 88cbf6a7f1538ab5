#pragma once
// DbError, the engine's one error type, and Result<T>, a value or a DbError.
//
// Errors are values: every engine operation that can fail returns a Result. Broken
// invariants are not errors; they are fatal (vorl::fatal).
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorl/disk_pointer.h"
#include "vorl/shared_bytes.h"

namespace vorl {

// Kinds of I/O failure, as the operating system reports them (errno mapped).
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

// The platform's I/O error: a kind, and either an operating-system error code or a message.
class IoError {
 public:
  // From an errno value.
  static IoError os(int code);
  // From errno as it is now.
  static IoError last_os();
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const noexcept { return kind_; }
  // 0 for a custom error.
  int os_code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  // os:     "No such file or directory (os error 2)"   custom: the message
  std::string display() const;
  // os:     Os { code: 2, kind: NotFound, message: "No such file or directory" }
  // custom: Custom { kind: Other, error: "text" }
  std::string debug() const;

 private:
  IoError(IoErrorKind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  IoErrorKind kind_;
  int code_;
  std::string message_;
};

class DbError {
 public:
  struct CollectionNotFound { SharedBytes name; };
  struct Unsupported { std::string text; };
  struct ReportableBug { std::string text; };
  struct Io { IoError error; };
  struct Corruption { std::optional<DiskPtr> at; };
  using Variant = std::variant<CollectionNotFound, Unsupported, ReportableBug, Io, Corruption>;

  static DbError collection_not_found(SharedBytes name) { return DbError(CollectionNotFound{std::move(name)}); }
  static DbError unsupported(std::string text) { return DbError(Unsupported{std::move(text)}); }
  static DbError reportable_bug(std::string text) { return DbError(ReportableBug{std::move(text)}); }
  static DbError io(IoError error) { return DbError(Io{std::move(error)}); }
  static DbError corruption(std::optional<DiskPtr> at = std::nullopt) { return DbError(Corruption{at}); }

  DbError(DbError&&) noexcept = default;
  DbError& operator=(DbError&&) noexcept = default;
  // Copies are explicit (`clone`): copying an Io error changes its message, as the engine's
  // stored global error requires.
  DbError(const DbError&) = delete;
  DbError& operator=(const DbError&) = delete;

  // An independent error equal in meaning; an Io copy keeps the kind and carries the
  // original's debug text as its message.
  DbError clone() const;

  const Variant& variant() const noexcept { return v_; }
  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }

  std::string display() const;
  std::string debug() const;

 private:
  explicit DbError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

namespace detail {
// The fatal errors of a broken precondition: "called value() on an error: " and the error's
// debug form, or "called error() on a value".
[[noreturn]] void value_of_an_error(const DbError& error);
[[noreturn]] void error_of_a_value();
}  // namespace detail

// Asking a Result for the side it does not hold is a fatal error, never undefined behaviour.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(DbError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return *std::get_if<0>(&checked_value()); }
  const T& value() const& { return *std::get_if<0>(&checked_value()); }
  T&& value() && { return std::move(*std::get_if<0>(&checked_value())); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

  DbError& error() & { return *std::get_if<1>(&checked_error()); }
  const DbError& error() const& { return *std::get_if<1>(&checked_error()); }
  DbError&& error() && { return std::move(*std::get_if<1>(&checked_error())); }

 private:
  std::variant<T, DbError>& checked_value() {
    if (!ok()) detail::value_of_an_error(*std::get_if<1>(&v_));
    return v_;
  }
  const std::variant<T, DbError>& checked_value() const {
    if (!ok()) detail::value_of_an_error(*std::get_if<1>(&v_));
    return v_;
  }
  std::variant<T, DbError>& checked_error() {
    if (ok()) detail::error_of_a_value();
    return v_;
  }
  const std::variant<T, DbError>& checked_error() const {
    if (ok()) detail::error_of_a_value();
    return v_;
  }

  std::variant<T, DbError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(DbError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  DbError& error() & {
    if (ok()) detail::error_of_a_value();
    return *error_;
  }
  const DbError& error() const& {
    if (ok()) detail::error_of_a_value();
    return *error_;
  }
  DbError&& error() && {
    if (ok()) detail::error_of_a_value();
    return std::move(*error_);
  }

 private:
  std::optional<DbError> error_;
};

// Drops a result on purpose; greppable.
template <typename T>
void ignore_result(Result<T>&&) noexcept {}

}  // namespace vorl

// Returns the error of `expr` from the enclosing function, which must return a Result.
#define VORL_TRY(expr)                                        \
  do {                                                        \
    auto vorl_try_result_ = (expr);                           \
    if (!vorl_try_result_.ok()) return std::move(vorl_try_result_).error(); \
  } while (0)

#define VORL_CONCAT_INNER_(a, b) a##b
#define VORL_CONCAT_(a, b) VORL_CONCAT_INNER_(a, b)
// `VORL_TRY_ASSIGN(auto x, f());` declares x from the value, or returns the error.
#define VORL_TRY_ASSIGN(decl, expr) VORL_TRY_ASSIGN_IMPL_(VORL_CONCAT_(vorl_try_, __LINE__), decl, expr)
#define VORL_TRY_ASSIGN_IMPL_(tmp, decl, expr)                \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return std::move(tmp).error();               \
  decl = std::move(tmp).value()
