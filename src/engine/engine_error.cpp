/*
 * Gives an EngineError its two outward forms: a debug text, which display() prefixes, and an HTTP
 * status with a plain body. Both are chosen by the error's kind, so a new kind needs a case in
 * each switch here.
 */
#include "engine/engine_error.h"

#include "text/debug_quote.h"

namespace tallowbrine::engine {

std::string_view engine_error_kind_name(EngineError::Kind kind) noexcept {
  switch (kind) {
    case EngineError::Kind::InternalEngineError: return "InternalEngineError";
    case EngineError::Kind::MethodNotAllowed: return "MethodNotAllowed";
    case EngineError::Kind::StorageEngineError: return "StorageEngineError";
    case EngineError::Kind::InvalidOffset: return "InvalidOffset";
    case EngineError::Kind::InvalidRequest: return "InvalidRequest";
    case EngineError::Kind::AuthorisationError: return "AuthorisationError";
  }
  // Reached only by a value outside the enumeration, since every named kind returns above.
  return "InternalEngineError";
}

std::string EngineError::debug() const {
  // This kind carries no message, so it is printed without parentheses.
  if (kind_ == Kind::MethodNotAllowed) return std::string(engine_error_kind_name(kind_));
  return fmt::format("{}({})", engine_error_kind_name(kind_), debug_quote_text(message_));
}

std::string EngineError::display() const { return "Error: " + debug(); }

// The message goes into the body as it is, unlike in debug(), which quotes it. Engine and storage
// failures answer 500, refusals of the request 4xx.
EngineErrorResponse engine_error_response(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::InternalEngineError: return {500, "Internal engine error: " + error.message()};
    case EngineError::Kind::MethodNotAllowed: return {405, "Method not allowed"};
    case EngineError::Kind::StorageEngineError: return {500, "Storage engine error: " + error.message()};
    case EngineError::Kind::InvalidOffset: return {400, "Invalid offset: " + error.message()};
    case EngineError::Kind::InvalidRequest: return {400, "Invalid request: " + error.message()};
    case EngineError::Kind::AuthorisationError: return {403, "Authorisation error: " + error.message()};
  }
  return {500, "Internal engine error: " + error.message()};
}

}  // namespace tallowbrine::engine
