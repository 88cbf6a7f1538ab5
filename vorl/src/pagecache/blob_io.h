#pragma once
// Blob files: a page version too large for the log lives in a file of its own,
// "<database dir>/blobs/<lsn in decimal>", named by the lsn of the log message that points
// to it. The byte layout (CRC-32, kind byte, data) is in pagecache/header.h.
//
// Everything here logs under the target "vorl::pagecache::blob_io".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <vector>

#include "pagecache/header.h"
#include "platform/file.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

inline constexpr const char* kBlobsDirName = "blobs";

// <db_dir>/blobs/<lsn in decimal>
std::filesystem::path blob_file_path(const std::filesystem::path& db_dir, Lsn lsn);

// Writes a new blob file for `lsn` (an existing file is an Io AlreadyExists error) holding
// `kind` and `data`, and makes it durable, the file and its directory entry, before
// returning: the log message that points to it may become durable at any moment after,
// and must never outlive its blob. A failure leaves whatever was written in place.
Result<void> write_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn, MessageKind kind,
                        std::span<const std::uint8_t> data);
// The same for data of `data_len` bytes that `write_data` writes through the writer it is
// given: the data streams to the file through a bounded buffer (kBlobWriteBuffer), the
// checksum running over it, so a large version is never copied whole. Writing other than
// `data_len` bytes is fatal.
Result<void> write_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn, MessageKind kind,
                        std::size_t data_len, const std::function<void(ByteWriter&)>& write_data);

// The buffer a blob streams through: large enough that the writes are few.
inline constexpr std::size_t kBlobWriteBuffer = 1 << 20;

struct BlobRead {
  MessageKind kind;  // Corrupted for a byte that names no kind
  std::vector<std::uint8_t> data;
};

// Reads and verifies the blob file of `lsn`. Open and read failures are Io (a missing file
// keeps the NotFound kind, a file shorter than 5 bytes is UnexpectedEof); a checksum
// mismatch is Corruption at Blob(0, lsn).
Result<BlobRead> read_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn);

// Whether a read_blob failure says the file is shorter than its own header.
bool is_short_blob(const DbError& e) noexcept;

// read_blob for the blob of a version that must be there: a missing or short file is
// damage too (Corruption at Blob(0, lsn)).
Result<BlobRead> read_live_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn);

// Removes the blob file of `lsn`. Never fails: a failure (a missing file included) only
// logs at debug level and leaves the file in place.
void remove_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn);

// Removes every blob file whose lsn is not in `referenced` (the blobs that the recovered
// page versions point to): files of versions replaced or removed before the last close
// or crash, which nothing will read again. Names that are no number stay. A failed
// listing is Io; a failed removal only logs a warning.
Result<void> remove_unreferenced_blobs(io::FileSystem& fs, const std::filesystem::path& db_dir,
                                       const std::set<Lsn>& referenced);

}  // namespace vorl
