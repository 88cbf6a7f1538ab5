#pragma once
// The engine's basic numeric types.
#include <cstdint>

namespace vorl {

using PageId = std::uint64_t;     // page identifier; 0 is META, 1 the id-generator counter
using Lsn = std::int64_t;         // log sequence number: a byte position in the endless log
using LogOffset = std::uint64_t;  // byte offset in the log file "db"

}  // namespace vorl
