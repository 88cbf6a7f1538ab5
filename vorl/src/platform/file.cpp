/*
 * Builds the exact read on `read_at`, turning a short count into an error.
 */
#include "platform/file.h"

namespace vorl::io {

Result<void> File::read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) {
  VORL_TRY_ASSIGN(std::size_t n, read_at(buf, offset));
  // An empty buffer passes, since no count is below 0.
  if (n < buf.size()) return DbError::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

}  // namespace vorl::io
