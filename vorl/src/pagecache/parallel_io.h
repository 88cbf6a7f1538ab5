#pragma once
// Positional reads and writes of the log file. Every call names its file offset, so the
// write jobs and the header-scan jobs share one descriptor without a file position.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.h"
#include "vorl/result.h"

namespace vorl {

// Fills `buf` from `offset`; reaching the end first is Io UnexpectedEof
// "failed to fill whole buffer". Any operating-system error is returned as it came.
Result<void> read_exact_at(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset);

// Reads from `offset` until `buf` is full or the file ends; returns the count read.
Result<std::size_t> read_exact_at_or_eof(io::File& file, std::span<std::uint8_t> buf, std::uint64_t offset);

// Writes every byte of `buf` at `offset`.
Result<void> write_all_at(io::File& file, std::span<const std::uint8_t> buf, std::uint64_t offset);

}  // namespace vorl
