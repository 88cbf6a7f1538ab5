#pragma once
// Snapshot files: for every page id, where the page's versions lie in the log up to a
// stable lsn. Recovery starts from the newest one and replays only the log after it.
//
// File name: "snap." + the stable lsn (0 when absent) as exactly 16 upper-case hex digits,
// so that name order is lsn order ("snap.0000000000080014" for lsn 524,308). While being
// written the file carries that name + ".generating"; it is synced and then renamed.
// Names ending ".in___motion" are not snapshots either.
//
// File layout:
//   body       variable   the serialised snapshot (below)
//   length     8 bytes    body length, u64 LE (written, never relied on when reading)
//   checksum   4 bytes    CRC-32 of the body, as computed, u32 LE
//
// Body (fixed-width numbers LE; varints and disk pointers as in serialization.h):
//   stable lsn code     8 bytes i64: 0 = none; lsn v stored as v + 1 when v >= 0, as v when v < 0
//   active segment code varint: 0 = none; offset o stored as o + 1
//   page states         one entry per page id from 0 upward, to the end of the body (no count)
// Page-state entry:
//   Free                    byte 0; lsn (8 bytes i64); disk pointer
//   Present, k fragments    byte k + 1; base (lsn 8 bytes i64, disk pointer, size varint);
//                           then k fragments in the same triple form, oldest first
// At most 254 fragments fit; Uninitialized entries are never written. On reading, a
// Present entry's fragment list may end early, at a triple boundary, where the body ends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/config.h"
#include "pagecache/iterator.h"
#include "platform/file.h"
#include "vorl/disk_pointer.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

inline constexpr std::string_view kSnapshotPrefix = "snap.";
inline constexpr std::string_view kSnapshotGeneratingSuffix = ".generating";
inline constexpr std::string_view kSnapshotInMotionSuffix = ".in___motion";
// Length field and checksum after the body.
inline constexpr std::size_t kSnapshotTrailerLen = 12;
// Fragments a Present entry can hold: its first byte counts the versions, 1 to 255.
inline constexpr std::size_t kMaxSnapshotFrags = 254;

// Where one page version lies: (lsn, pointer, bytes its message takes in the log).
struct VersionLocation {
  Lsn lsn;
  DiskPtr pointer;
  std::uint64_t size;

  friend bool operator==(const VersionLocation&, const VersionLocation&) = default;
  // "(20, Inline(20), 9)"
  std::string debug() const;
};

class PageState {
 public:
  // The latest whole version and the link fragments logged after it.
  struct Present {
    VersionLocation base;
    std::vector<VersionLocation> frags;
    friend bool operator==(const Present&, const Present&) = default;
  };
  // Freed by the message at (lsn, pointer).
  struct Free {
    Lsn lsn;
    DiskPtr pointer;
    friend bool operator==(const Free&, const Free&) = default;
  };
  // Below a higher page id that the replay has not seen yet.
  struct Uninitialized {
    friend bool operator==(const Uninitialized&, const Uninitialized&) = default;
  };
  using Variant = std::variant<Present, Free, Uninitialized>;

  static PageState present(VersionLocation base, std::vector<VersionLocation> frags = {}) {
    return PageState(std::in_place_type<Present>, base, std::move(frags));
  }
  static PageState free(Lsn lsn, DiskPtr pointer) { return PageState(std::in_place_type<Free>, lsn, pointer); }
  static PageState uninitialized() { return PageState(std::in_place_type<Uninitialized>); }

  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }
  template <typename T>
  T* get_if() noexcept { return std::get_if<T>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  friend bool operator==(const PageState&, const PageState&) = default;
  // "Present { base: (..), frags: [(..)] }", "Free(5, Inline(20))", "Uninitialized"
  std::string debug() const;

 private:
  template <typename T, typename... Args>
  explicit PageState(std::in_place_type_t<T> type, Args&&... args) : v_(type, T{std::forward<Args>(args)...}) {}
  Variant v_;
};

struct Snapshot {
  std::optional<Lsn> stable_lsn;
  std::optional<LogOffset> active_segment;
  std::vector<PageState> pt;  // entry i describes page id i

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  // "Snapshot { stable_lsn: Some(5), active_segment: None, pt: [..] }"
  std::string debug() const;
};

// "snap." + 16 upper-case hex digits of the stable lsn (0 when none), as unsigned 64-bit.
std::string snapshot_file_name(std::optional<Lsn> stable_lsn);

// Exact body length. An Uninitialized entry is fatal ("tried to serialize " + its debug
// text); a Present entry with more than 254 fragments is fatal.
std::size_t snapshot_serialized_size(const Snapshot& snapshot);
// The body, allocated once at its exact length. Fatal as snapshot_serialized_size.
std::vector<std::uint8_t> snapshot_serialize(const Snapshot& snapshot);
// Decodes a body. Every shortage and every disk-pointer kind byte other than 0 or 1 is
// Corruption with no location; nothing is returned partially.
Result<Snapshot> snapshot_deserialize(std::span<const std::uint8_t> body);

// The whole file: body, body length, checksum.
std::vector<std::uint8_t> snapshot_file_encode(const Snapshot& snapshot);
// Verifies and decodes a whole file: fewer than 13 bytes warns "empty/corrupt snapshot
// file found" and a checksum mismatch warns "corrupt snapshot file found, crc does not
// match expected", both Corruption with no location; then snapshot_deserialize.
Result<Snapshot> snapshot_file_decode(std::span<const std::uint8_t> file);

// The snapshot files of the database directory, in directory order: entries whose names
// start with "snap." and end neither with ".generating" (a write that did not finish) nor
// with ".in___motion". A relative directory is taken against the current directory; the
// directory is created when missing. Failures are Io.
Result<std::vector<std::filesystem::path>> list_snapshot_files(io::FileSystem& fs,
                                                                const std::filesystem::path& db_dir);

// The newest of listed snapshot files: the last in path order, which the fixed-width hex
// name makes the highest stable lsn. None for an empty list.
std::optional<std::filesystem::path> newest_snapshot_file(std::vector<std::filesystem::path> paths);

// ---- reading, advancing and writing snapshot files (once per open, before the log
// starts, and at a clean release; nothing else writes them)

// The newest snapshot file, verified and decoded; none when there is none. A damaged
// newest file is Corruption: no older file is tried instead.
Result<std::optional<Snapshot>> read_snapshot(const RunningConfig& config, io::FileSystem& fs = io::real_fs());

// Replays what `iter` yields into `snapshot` and settles where the log continues: the new
// stable lsn is the lsn just past the last replayed message, the lsn the next message
// gets; the active segment is set when that lsn lies inside a segment with room for one
// more message (the rest of that segment is zeroed and synced first, from where the tail
// scan found the end while the replay runs). Writes a snapshot
// file when the stable lsn moved forward, zeroes every segment past the end of the log,
// and removes blob files at or above the stable lsn (every blob file when the log is
// empty). `iter` must have a max_lsn. A page id left without any state below a higher
// one is Corruption (nothing could record it).
struct AdvanceReport {
  // Asked by the caller: leave the snapshot file to it (write_snapshot) instead of writing
  // it here, so that the write can overlap work that needs no durable snapshot.
  bool leave_write = false;
  // The rest of the segment the log continues in, from the new stable lsn to the segment's
  // end, was zeroed and synced.
  bool tail_cleared = false;
  // With leave_write: the returned snapshot is newer than the file and must be written
  // before anything frees what the older one still needs (its segments and blobs).
  bool write_left = false;
};
Result<Snapshot> advance_snapshot(LogIter iter, Snapshot snapshot, const RunningConfig& config,
                                  io::FileSystem& fs = io::real_fs(), AdvanceReport* report = nullptr);

// read_snapshot, or the default snapshot (no stable lsn, no active segment, empty table).
Result<Snapshot> read_snapshot_or_default(const RunningConfig& config, io::FileSystem& fs = io::real_fs());

// After a clean release (everything flushed and synced, nothing running): advances the
// newest snapshot over the whole log and writes it, as the next open would.
Result<void> record_release_snapshot(const RunningConfig& config, io::FileSystem& fs = io::real_fs());

// Writes the snapshot to "<name>.generating" (truncated first), syncs it, renames it to
// its final name, syncs the directory, and only then removes every other snapshot file,
// unfinished ".generating" ones included. Removal failures only warn.
Result<void> write_snapshot(const RunningConfig& config, const Snapshot& snapshot, io::FileSystem& fs = io::real_fs());

// Removes the blob files whose lsn is at or above `stable_lsn`: no replayed message points
// to them. Names that are not numbers stay, with a warning.
Result<void> gc_blobs(const RunningConfig& config, Lsn stable_lsn, io::FileSystem& fs = io::real_fs());

}  // namespace vorl
