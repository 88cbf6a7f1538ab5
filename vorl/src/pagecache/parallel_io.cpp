#include "pagecache/parallel_io.h"

namespace vorl {

// The file's own calls already loop until every byte moved and retry interrupted calls:
// these only name the log's uses of them.

Result<void> read_exact_at(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  return file.read_exact_at(buf, offset);
}

Result<std::size_t> read_exact_at_or_eof(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (buf.empty()) return std::size_t{0};
  return file.read_at(buf, offset);
}

Result<void> write_all_at(io::File& file, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  return file.write_all_at(buf, offset);
}

}  // namespace vorl
