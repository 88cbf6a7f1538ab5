#pragma once
// EngineError: the error value of the topic engine and of the relay's request handling.
// One of six variants; five carry a fixed message text. Nothing that came from a request
// or from the database is ever put into one.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tallowbrine::engine {

class EngineError {
 public:
  // In declared order.
  enum class Kind : std::uint8_t {
    InternalEngineError,
    MethodNotAllowed,
    StorageEngineError,
    InvalidOffset,
    InvalidRequest,
    AuthorisationError,
  };

  static EngineError internal_engine_error(std::string_view message) { return {Kind::InternalEngineError, message}; }
  static EngineError method_not_allowed() { return {Kind::MethodNotAllowed, {}}; }
  static EngineError storage_engine_error(std::string_view message) { return {Kind::StorageEngineError, message}; }
  static EngineError invalid_offset(std::string_view message) { return {Kind::InvalidOffset, message}; }
  static EngineError invalid_request(std::string_view message) { return {Kind::InvalidRequest, message}; }
  static EngineError authorisation_error(std::string_view message) { return {Kind::AuthorisationError, message}; }

  Kind kind() const noexcept { return kind_; }
  // Empty for MethodNotAllowed.
  const std::string& message() const noexcept { return message_; }

  // `StorageEngineError("Failed to get message")`, or the bare `MethodNotAllowed`.
  std::string debug() const;
  // "Error: " and the debug form.
  std::string display() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string_view message) : kind_(kind), message_(message) {}
  Kind kind_;
  std::string message_;
};

std::string_view engine_error_kind_name(EngineError::Kind kind) noexcept;

// The HTTP answer to an error: a status and a plain-text body, no header of its own.
struct EngineErrorResponse {
  unsigned status;
  std::string body;
};

EngineErrorResponse engine_error_response(const EngineError& error);

}  // namespace tallowbrine::engine

// `{}` formats the display form.
template <>
struct fmt::formatter<tallowbrine::engine::EngineError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const tallowbrine::engine::EngineError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
