#include "pagecache/parallel_io.h"

namespace vorl {

namespace {

// Reads until `buf` is full or a read returns 0 bytes; returns the count.
Result<std::size_t> read_loop(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = file.read_at(buf.subspan(done), offset + done);
    if (!n.ok()) {
      // An interrupted read is retried; everything else goes to the caller.
      if (const auto* io = n.error().get_if<DbError::Io>(); io && io->error.kind() == IoErrorKind::Interrupted) continue;
      return std::move(n).error();
    }
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace

Result<void> read_exact_at(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  VORL_TRY_ASSIGN(std::size_t n, read_loop(file, buf, offset));
  if (n < buf.size()) {
    return DbError::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  return {};
}

Result<std::size_t> read_exact_at_or_eof(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (buf.empty()) return std::size_t{0};
  return read_loop(file, buf, offset);
}

Result<void> write_all_at(io::File& file, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  return file.write_all_at(buf, offset);
}

}  // namespace vorl
