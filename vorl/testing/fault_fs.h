#pragma once
// FaultFs: an in-memory FileSystem for crash and error tests.
//
// It keeps two states of everything: what reads see now, and what would survive a power
// loss. A file's durable content is its content at its last sync_data/sync_all (both
// count as a full sync: data and size). A directory's durable entries are its entries at
// its last sync_dir: creating, renaming or removing a file (or making a directory) is
// lost in a crash unless the directory that holds the entry is synced afterwards. Syncing
// a file does not make its name durable, just as on a real disk.
//
// Typical use:
//
//   vorl::io::FaultFs fs;
//   ... open the database on `fs`, write, maybe sync ...
//   fs.crash();                          // power loss: unsynced data and entries are gone
//   ... reopen on the same `fs` and assert exactly what survived ...
//
//   fs.crash(FaultFs::Tear::LastWrite);  // as above, but each file keeps its unsynced writes
//                                        // in order, the last one torn (a prefix kept)
//
//   fs.crash_keeping_any(seed);          // as above, but every 4 KiB piece of every unsynced
//                                        // write, in every file, is kept or lost at random:
//                                        // the disk wrote back its dirty pages in any order
//
// Writes that are still on their way when the power goes (a write job that has not reached
// the disk): hold_next_segment(path, size) stalls the first write that begins a segment of
// `size` bytes in that file, and every later write into that segment, until crash() or
// release_held(). The stalled calls then fail as the dead handle's do (crash) or go on.
//
// Crashing at every step of a sequence:
//
//   for (std::uint64_t step = 0; step <= steps; ++step) {
//     FaultFs fs;
//     fs.fail_after(step);   // the disk dies after `step` more counted operations
//     run_sequence(fs);      // sees EIO from then on
//     fs.crash();            // drop the running instance's handles, lose unsynced state
//     check_recovery(fs);
//   }
//   (run the sequence once on a fresh FaultFs and read op_count() to learn `steps`)
//
// Counted operations are those that can change state or durability: open, write_all_at,
// sync_data/sync_all, set_len, rename, remove_file, create_dir_all and sync_dir. Reads,
// len, exists, list_dir, read_file and try_lock_exclusive are not counted and fail only
// through fail_next/fail_always.
//
// After crash() every handle opened before it is dead: each of its operations fails with
// EIO and changes nothing, and its lock is gone (the process that held it has died).
// crash() also clears every injected fault, so the reopen runs on a healthy disk.
//
// A failed operation (injected or not) changes nothing; an injected sync failure leaves
// the data unsynced. Paths are absolute or relative to the root "/"; errors mirror what
// Linux returns (ENOENT, EEXIST, EISDIR, ENOTDIR, EBADF, EWOULDBLOCK, ...). All members are
// thread-safe; one mutex guards the whole file system.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "platform/file.h"

namespace vorl::io {

class FaultFs final : public FileSystem {
 public:
  // What a crash does to each file's writes since its last sync.
  enum class Tear : std::uint8_t {
    None,       // all of them are lost
    LastWrite,  // all are kept except the last, of which only a prefix survives; a set_len
                // after that last write is lost
  };

  // Operation kinds for error injection.
  enum class Op : std::uint8_t {
    Open,
    Read,  // read_at, read_exact_at
    Write,
    Sync,  // sync_data, sync_all
    SetLen,
    Len,
    Lock,
    ReadFile,
    Rename,
    Remove,
    CreateDir,
    Exists,
    ListDir,
    SyncDir,
  };

  // Tear::LastWrite keeps half of the torn write (rounded down) unless told otherwise.
  static constexpr std::size_t kTearHalf = std::numeric_limits<std::size_t>::max();

  FaultFs();
  ~FaultFs() override;
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // Power loss, then reboot (see above). `keep` is the number of bytes of the torn write
  // that survive (clamped to its length).
  void crash(Tear tear = Tear::None, std::size_t keep = kTearHalf);
  // Power loss that keeps a random subset (decided by `seed`) of the unsynced writes, in
  // pieces of kPieceLen bytes aligned to the file start. A set_len since the last sync is
  // kept or lost at random too.
  void crash_keeping_any(std::uint64_t seed);
  static constexpr std::size_t kPieceLen = 4096;

  // Stalls writes into the next segment that a write begins (see above).
  void hold_next_segment(const std::filesystem::path& path, std::uint64_t segment_size);
  // Lets stalled writes go on; none are stalled after it.
  void release_held();
  // The file offset of the segment whose writes are stalled, once one was chosen.
  std::optional<std::uint64_t> held_segment() const;

  // Makes the whole current state durable, as if every file and directory had been
  // synced: handy to set up a starting point before the steps under test.
  void persist_all();

  // The next operation of kind `op` (on `only`, when given) fails with `error`, once.
  void fail_next(Op op, int error = EIO, std::optional<std::filesystem::path> only = std::nullopt);
  // Every operation of kind `op` (on `only`, when given) fails with `error` until cleared.
  void fail_always(Op op, int error = EIO, std::optional<std::filesystem::path> only = std::nullopt);
  // The next `n` counted operations run; every counted operation after them fails with
  // `error` until cleared.
  void fail_after(std::uint64_t n, int error = EIO);
  void clear_faults();

  // Counted operations attempted so far (failed ones included).
  std::uint64_t op_count() const;

  // FileSystem
  Result<std::shared_ptr<File>> open(const std::filesystem::path& path, const OpenOptions& options) override;
  Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> remove_file(const std::filesystem::path& path) override;
  Result<void> create_dir_all(const std::filesystem::path& path) override;
  Result<bool> exists(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override;
  Result<void> sync_dir(const std::filesystem::path& path) override;

  struct State;  // shared with open handles, which may outlive the FaultFs

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorl::io
