/*
 * Gives errors their kinds and their texts. An IoError either keeps an errno code, whose text is
 * looked up when it is printed, or has code zero and its own message. DbError wraps these and the
 * engine's other failures in a variant, and its copying and printing visit whichever alternative
 * is held. Asking a result for the side it does not hold ends in fatal.
 */
#include "vorl/result.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/debug_text.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

// Codes without a case become Other; the IoError keeps the number, so the printed text stays
// exact.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a busy file lock lands here, and a case of its
    // own would be a duplicate.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof(buf));
  // Copied into the returned string before buf goes out of scope.
  return text;
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

// The code must not be zero: zero marks a custom error, and the text would then be the empty
// message.
IoError IoError::os(int code) { return IoError(kind_of_errno(code), code, {}); }
IoError IoError::last_os() { return os(errno); }
IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

// Code 2 gives "No such file or directory (os error 2)"; a custom error gives just its message.
std::string IoError::display() const {
  if (code_ != 0) return fmt::format("{} (os error {})", strerror_text(code_), code_);
  return message_;
}

std::string IoError::debug() const {
  if (code_ != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_error_kind_name(kind_),
                       debug_quote(strerror_text(code_)));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
}

// An Io error does not come back the same: the copy is a custom error of the same kind whose
// message is the debug text of the first. Its code is gone, and cloning the clone wraps the text
// once more. The other alternatives are copied as they are.
DbError DbError::clone() const {
  return std::visit(
      [](const auto& e) -> DbError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io>) {
          return DbError(Io{IoError::custom(e.error.kind(), e.error.debug())});
        } else {
          return DbError(E(e));
        }
      },
      v_);
}

std::string DbError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CollectionNotFound>) {
          return "Collection " + e.name.debug() + " does not exist";
        } else if constexpr (std::is_same_v<E, Unsupported>) {
          return "Unsupported: " + e.text;
        } else if constexpr (std::is_same_v<E, ReportableBug>) {
          return "Unexpected bug has happened: " + e.text + ". PLEASE REPORT THIS BUG!";
        } else if constexpr (std::is_same_v<E, Io>) {
          return "IO error: " + e.error.display();
        } else {
          // The last branch takes whatever is not named above, so a new alternative needs its own
          // branch here and in debug.
          return "Read corrupted data at file offset " + optional_disk_ptr_debug(e.at) + " backtrace ()";
        }
      },
      v_);
}

std::string DbError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CollectionNotFound>) {
          return "CollectionNotFound(" + e.name.debug() + ")";
        } else if constexpr (std::is_same_v<E, Unsupported>) {
          return "Unsupported(" + debug_quote(e.text) + ")";
        } else if constexpr (std::is_same_v<E, ReportableBug>) {
          return "ReportableBug(" + debug_quote(e.text) + ")";
        } else if constexpr (std::is_same_v<E, Io>) {
          return "Io(" + e.error.debug() + ")";
        } else {
          return "Corruption { at: " + optional_disk_ptr_debug(e.at) + ", bt: () }";
        }
      },
      v_);
}

// Puts the error's debug text into the fatal message, so the cause is not lost.
void detail::value_of_an_error(const DbError& error) { fatal(fatal_texts::kCalledValueError + error.debug()); }

void detail::error_of_a_value() { fatal(fatal_texts::kCalledErrorValue); }

}  // namespace vorl
