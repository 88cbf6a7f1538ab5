#pragma once
// The in-memory log buffers: lock-free claims of log space, sealing, the write of a sealed
// buffer into its segment, and the stable lsn that callers wait for.
//
// ---- The claim protocol
//
// One IoBuf is the current buffer (`IoBufs::buf_`). Writers claim a slot in it with one
// compare-and-swap on its 64-bit header word:
//
//   bits 0-23   offset   bytes claimed so far, from the buffer's `base`
//   bits 24-30  writers  slots claimed and not yet finished (0..WRITER_LIMIT)
//   bit  31     sealed   no claim may succeed any more; set once
//   bit  32     maxed    the buffer ends its segment (set together with sealed)
//   bits 33-63  unused   always 0
//
//   claim:  h -> h + len + 2^24      only when !sealed, offset + len fits, writers < 127
//   finish: h -> h - 2^24            (complete, abort or drop of the reservation)
//   seal:   h -> h | 2^31 [| 2^32]   only from the value the sealer read
//
// Invariants.
//  I1 Every change of the word is a compare-and-swap (or store before publication), so a
//     claim and a seal race on the same word: after a successful seal no claim succeeds,
//     and after a successful claim the sealer sees that writer in the value it swapped.
//  I2 A slot's bytes [base + offset, base + offset + len) belong to its claimer alone
//     until it finishes. Successors inside one segment share the area but start where the
//     sealed buffer's claims end, so no two buffers' bytes overlap.
//  I3 A sealed buffer is written exactly once: by the sealer when it saw no writers, else
//     by the writer whose finish takes the count from 1 to 0 on a sealed word. Exactly one
//     thread observes that transition, because it is one compare-and-swap.
//  I4 `buf_` changes only under `fsync_lock_`, always from a buffer that was just sealed
//     to its successor, so the successor of a sealed buffer is installed at most once.
//  I5 Pinned until accounted: a writer pins the epoch before it claims and stays pinned
//     until its version is accounted (accountant_mark_replace / accountant_mark_link).
//     A write raises `max_header_stable_lsn_` only through an epoch-deferred function, so
//     no segment is deactivated on the strength of a write before the versions it holds
//     are counted.
//
// Memory orders.
//  - Claims, finishes and seals are acq_rel read-modify-writes. A finish releases the slot
//    bytes its writer encoded. All changes of the word are read-modify-writes, so they form
//    one release sequence: the thread that sees "sealed, 0 writers" (the last finisher, or
//    the sealer) acquires every earlier finisher's bytes. It hands the buffer to a worker
//    through the pool's queue mutex, which orders the write job after all of them.
//  - A successor's fields, its segment header bytes and its initial word are written
//    before it is published by the store into `buf_` (release) and read after the load of
//    `buf_` (acquire).
//  - `buf_` is a raw pointer; the reference it stands for is `buf_owner_`. A reader pins
//    the epoch, loads `buf_` and either uses the buffer only while pinned or takes its own
//    reference (shared_from_this) before it unpins. The swap releases the old `buf_owner_`
//    through epoch-deferred reclamation, so the old buffer outlives every reader that could
//    still have loaded its address.
//  - A claim holds no reference, only the address: a counted writer keeps the buffer's
//    own reference (`IoBuf::unwritten`) in place, since only the thread that sees "sealed,
//    0 writers" takes it (I3), and hands it to the write job. So the buffer lives until its
//    write job, and every reader that took a reference, lets go. A finisher touches the
//    buffer only before its finish, unless its finish is that transition.
//  - `installs_` counts installs (raised under `fsync_lock_`, after the store into `buf_`).
//    A claimer that finds the current buffer sealed reads it while pinned, checks the
//    buffer is still current, and may then sleep on `stability_changed_` until the count
//    moves or an error is stored; it cannot miss the install, which happens after its read.
//  - `stable_lsn_` is only raised, under `fsync_lock_`; readers load it acquire without the
//    lock, and a reader that sees a value sees the file write that justified it (the write
//    happened before the mark, which took the lock). Waiters check it under the lock.
//  - `reserved_lsn_` is a max-register (compare-and-swap loop) raised by each seal to the
//    end of the sealed buffer's claims, before the successor is installed; claims do not
//    touch it (one shared write less per message). reserved_lsn() adds the claims of the
//    current buffer, read from its word: a claim that happened before the call is either
//    in the current buffer's word (the same word, read later) or in a buffer sealed before
//    the current one was installed, whose raise the acquire load of `buf_` makes visible.
//    A lsn it returns is covered by a claim that already happened, whose buffer is either
//    current (the flush seals it) or sealed (its write is coming).
//  - A failure is published to the configuration's `global_error` first, then `fsync_lock_`
//    is taken and released and `stability_changed_` notified: a waiter either sees the
//    error when it checks under the lock, or is already waiting and is woken.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/spin_mutex.h"
#include "pagecache/header.h"
#include "pagecache/segment.h"
#include "platform/epoch.h"
#include "platform/file.h"
#include "vorl/fatal.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

inline constexpr std::uint64_t WRITER_LIMIT = 127;
inline constexpr std::size_t kBufferAreaAlignment = 8192;
// The offset field is 24 bits wide: a claim must end below this.
inline constexpr std::uint64_t kMaxBufferOffset = (std::uint64_t{1} << 24) - 1;

namespace header_word {
inline constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << 24) - 1;
inline constexpr std::uint64_t kWriterOne = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kWriterMask = std::uint64_t{0x7F} << 24;
inline constexpr std::uint64_t kSealed = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kMaxed = std::uint64_t{1} << 32;

constexpr std::uint64_t offset(std::uint64_t h) noexcept { return h & kOffsetMask; }
constexpr std::uint64_t writers(std::uint64_t h) noexcept { return (h & kWriterMask) >> 24; }
constexpr bool is_sealed(std::uint64_t h) noexcept { return (h & kSealed) != 0; }
constexpr bool is_maxed(std::uint64_t h) noexcept { return (h & kMaxed) != 0; }
}  // namespace header_word

// segment_size bytes, 8192-aligned; shared by every buffer of one segment. Not zeroed:
// every byte a write takes from it is a claimed slot (filled whole by its writer), the
// segment header, or the tail that write_to_log clears when it ends the segment.
class BufferArea {
 public:
  explicit BufferArea(std::size_t size);
  ~BufferArea();
  BufferArea(const BufferArea&) = delete;
  BufferArea& operator=(const BufferArea&) = delete;

  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// Areas whose last buffer is gone wait here for the next segment: a fresh area costs a
// segment's worth of page faults, and a busy log needs one every few hundred microseconds.
// The pool outlives its buffers (each area's owner holds it), so an area can come back
// after the log buffers are gone.
class AreaPool : public std::enable_shared_from_this<AreaPool> {
 public:
  // Areas kept for reuse; more than the write jobs usually have in flight at once.
  static constexpr std::size_t kKept = 8;

  static std::shared_ptr<AreaPool> make(std::size_t area_size);
  ~AreaPool();
  AreaPool(const AreaPool&) = delete;
  AreaPool& operator=(const AreaPool&) = delete;

  // A kept area, or a new one. Its old bytes are not cleared (see BufferArea).
  std::shared_ptr<BufferArea> take();
  // How many areas were ever allocated (tests).
  std::size_t allocated() const;

 private:
  explicit AreaPool(std::size_t area_size);
  void give_back(BufferArea* area) noexcept;

  std::size_t area_size_;
  mutable std::mutex mutex_;
  std::vector<BufferArea*> kept_;  // guarded by mutex_; capacity kKept, so no push allocates
  std::size_t allocated_ = 0;      // guarded by mutex_
};

// One in-memory log buffer. Apart from `header` (and `unwritten`, see below) it does not
// change once installed.
struct IoBuf : std::enable_shared_from_this<IoBuf> {
  std::shared_ptr<BufferArea> area;
  std::size_t base = 0;            // index in `area` of this buffer's first byte
  LogOffset lid = 0;               // file offset of the first byte; UINT64_MAX: never use
  Lsn lsn = 0;                     // lsn of the first byte (congruent to lid mod segment_size)
  std::size_t capacity = 0;        // base + capacity == segment_size
  Lsn stored_max_stable_lsn = -1;  // of the segment header it begins, -1 when none
  // The buffer's own reference from its install until its write is handed out: taken by
  // the one thread that sees the word sealed with no writers (I3). It keeps the buffer
  // alive for its reservations, which hold only its address.
  std::shared_ptr<IoBuf> unwritten;
  // On a cache line of its own: every claim and finish writes it, and the fields above
  // are read by every claim.
  alignas(64) std::atomic<std::uint64_t> header{0};

  std::span<std::uint8_t> bytes(std::size_t from, std::size_t len) noexcept {
    return {area->data() + base + from, len};
  }
  // Offset of the first claim: a buffer that begins its segment holds its header first.
  std::uint64_t first_claim() const noexcept { return base == 0 ? SEG_HEADER_LEN : 0; }
};

// A slot claimed in a buffer: bytes [offset, offset + len) from its base, counted as one
// of its writers until the reservation around it finishes.
struct ClaimedSlot {
  IoBuf* buf = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// Where the log continues at start, as recovery found it (the advanced snapshot's two
// fields, in the snapshot's convention).
struct LogStartPoint {
  // The lsn just past the last recovered message: the lsn of the next message. Absent for
  // a fresh log.
  std::optional<Lsn> stable_lsn;
  // Offset of the segment that holds it, when that segment is to be continued; absent: the
  // log continues at the start of the next segment.
  std::optional<LogOffset> active_segment;
  // The rest of that segment, from stable_lsn on, is zero on disk and synced already.
  bool rest_cleared = false;
};

// The log buffers of one open database. Shared by the Log and the write jobs.
class IoBufs : public std::enable_shared_from_this<IoBufs> {
 public:
  // Builds the buffers and places the first one where the log continues. Before the
  // first new byte is written it clears the rest of the segment it continues in and syncs
  // that (unless `at` says that recovery did), so nothing stale past the recovered end can
  // be replayed later.
  // `fs` serves the blob files; it must outlive the buffers.
  static Result<std::shared_ptr<IoBufs>> start(RunningConfig config, const LogStartPoint& at,
                                               SegmentAccountant accountant, std::shared_ptr<SegmentCleaner> cleaner,
                                               io::FileSystem& fs = io::real_fs());
  ~IoBufs();
  IoBufs(const IoBufs&) = delete;
  IoBufs& operator=(const IoBufs&) = delete;

  const RunningConfig& config() const noexcept { return config_; }
  io::FileSystem& fs() const noexcept { return *fs_; }
  // Makes the "blobs" entry of the database directory durable, once per open.
  Result<void> ensure_blobs_dir_durable();
  std::uint64_t segment_size() const noexcept { return segment_size_; }

  // A reference to the current buffer.
  std::shared_ptr<IoBuf> current() const;
  // The current buffer, valid while `pinned` lives.
  IoBuf* current_pinned(const epoch::Guard& pinned) const noexcept;
  // How many buffers have been installed so far (see `installs_`).
  std::uint64_t installs() const noexcept { return installs_.load(std::memory_order_acquire); }
  // Sleeps until a buffer is installed after `seen` was read, or an error is stored.
  void wait_for_install(std::uint64_t seen);

  // Claims the slot of a message of `kind` for `pid` with a `body_len`-byte body in the
  // current buffer, sealing a buffer too full for it and waiting for late successors.
  // Fails with the stored error once one is stored.
  Result<ClaimedSlot> claim_slot(MessageKind kind, PageId pid, std::uint64_t body_len);

  // Seals `buf` when it is still current and unsealed with word `h`, installs its
  // successor and starts its write when no writer remains. The caller keeps `buf` alive
  // for the call (a reference, or a pin taken before it loaded the buffer).
  Result<void> maybe_seal(IoBuf& buf, std::uint64_t h, bool from_reserve);
  Result<void> maybe_seal(const std::shared_ptr<IoBuf>& buf, std::uint64_t h, bool from_reserve) {
    return maybe_seal(*buf, h, from_reserve);
  }

  // Returns once `lsn` is stable (with `partial`, also once the written interval that
  // holds it is); the count is how far the stable lsn moved meanwhile. An lsn that is
  // already stable succeeds at once, even after a failure; once a background write or
  // sync has failed, every call that would have to wait returns that error.
  Result<std::uint64_t> make_stable(Lsn lsn, bool partial);
  // make_stable(reserved_lsn, false) under a ConcurrencyControl read guard; 0 when
  // nothing was pending. Fails with the stored error once one is stored.
  Result<std::uint64_t> flush();
  // The last flush and sync, when the log is released. Nothing after a stored error.
  void final_flush();
  // Whether final_flush ran and made everything reserved durable.
  bool released_clean() const noexcept { return released_clean_.load(std::memory_order_acquire); }

  Lsn stable_lsn() const noexcept { return stable_lsn_.load(std::memory_order_acquire); }
  // The highest lsn covered by any claim so far (see `reserved_lsn_`).
  Lsn reserved_lsn() const;
  Lsn max_header_stable_lsn() const noexcept { return max_header_stable_lsn_->load(std::memory_order_acquire); }

  // The first background failure, if any (a copy).
  std::optional<DbError> stored_error() const;
  // Records `e` when nothing is stored yet and wakes every durability waiter.
  void record_error(const DbError& e);
  // For a broken invariant met where it cannot be passed on (a destructor): logged at error
  // level and stored like a failed write, so waiters wake and later writes fail.
  void record_fatal(std::string_view during, const Fatal& f);

  // Writes one sealed buffer into its segment, syncs it, marks it stable and settles the
  // accounting. Called by the write jobs only.
  Result<void> write_to_log(IoBuf& buf);
  // Joins [lsn, lsn + len) to the written intervals and advances the stable lsn over the
  // contiguous prefix. Exposed for tests of out-of-order completion.
  void mark_interval(Lsn lsn, std::uint64_t len);
  // The written intervals not yet joined to the stable lsn, lowest last.
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges() const;

  // Hands a sealed buffer to a worker job that writes it; the job records its failure.
  Result<void> submit_write_job(std::shared_ptr<IoBuf> buf, bool from_seal);
  // For the thread that saw `buf` sealed with no writers: takes its own reference and
  // starts its write, or returns the stored error (the buffer is then never written).
  Result<void> start_write(IoBuf& buf, bool from_seal);
  // The areas of this log's segments (tests).
  const std::shared_ptr<AreaPool>& areas() const noexcept { return areas_; }
  // Returns once every write job submitted so far has ended and let go of these buffers
  // (and with them of the log file), so that the file closes, and its lock goes, when the
  // last handle here is released rather than some moment later on a worker.
  void wait_for_write_jobs();

  // Accounting front doors (the page cache's replace, rewrite and link).
  Result<void> accountant_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                                       const CacheInfo& new_cache_info);
  void accountant_mark_link(PageId pid, const CacheInfo& cache_info);
  // Runs `f` on the accountant under its lock (tests, and the cleaner's start).
  template <typename F>
  auto with_accountant(F&& f) {
    std::lock_guard lock(accountant_lock_);
    return f(accountant_);
  }
  const std::shared_ptr<SegmentCleaner>& cleaner() const noexcept { return cleaner_; }
  // Removes the blob files released so far: those whose replacing version became durable,
  // once every reader that could still read them had unpinned. Each buffer write ends
  // with it, and the flusher calls it every period.
  void remove_released_blobs();

  // "IoBufs { buf: 0x... }"
  std::string debug() const;

 private:
  IoBufs(RunningConfig config, SegmentAccountant accountant, std::shared_ptr<SegmentCleaner> cleaner,
         io::FileSystem& fs, Lsn next_lsn);

  void raise_reserved_lsn(Lsn lsn) noexcept;
  // Installs `next` as the current buffer (fsync_lock_ must be held).
  void install(std::shared_ptr<IoBuf> next);
  // Writes the segment header of a buffer that begins a segment.
  static void store_segment_header(IoBuf& buf, Lsn lsn, Lsn max_stable_lsn);
  // Drains deferred_ops into the accountant; the lock must be held.
  Result<void> apply_deferred_ops();

  RunningConfig config_;
  io::FileSystem* fs_;
  std::uint64_t segment_size_;
  bool temporary_;

  std::shared_ptr<AreaPool> areas_;
  // Read by every claim, written once per seal: kept apart from the lock and the
  // max-register below, which change far more often.
  alignas(64) std::atomic<IoBuf*> buf_{nullptr};
  std::atomic<std::uint64_t> installs_{0};
  std::shared_ptr<IoBuf> buf_owner_;  // the reference `buf_` stands for; under fsync_lock_

  alignas(64) mutable std::mutex fsync_lock_;
  std::vector<std::pair<Lsn, Lsn>> fsynced_ranges_;  // guarded by fsync_lock_
  std::condition_variable stability_changed_;
  std::atomic<Lsn> stable_lsn_;
  std::atomic<bool> released_clean_{false};
  std::atomic<Lsn> reserved_lsn_;
  alignas(64) std::shared_ptr<std::atomic<Lsn>> max_header_stable_lsn_;

  // Spins before it parks: a sealer waits here for the next segment while a write applies
  // the queued accounting, and every writer waits for that sealer.
  SpinMutex accountant_lock_;
  SegmentAccountant accountant_;  // guarded by accountant_lock_
  DeferredOps deferred_ops_;
  std::shared_ptr<SegmentCleaner> cleaner_;

  // Write jobs not yet ended; shared with the jobs, which may outlive these buffers.
  struct JobCount {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t running = 0;  // guarded by mutex
  };
  std::shared_ptr<JobCount> write_jobs_ = std::make_shared<JobCount>();

  // Blob lsns handed over by epoch-deferred actions, waiting for remove_released_blobs.
  // Shared with those actions, which may run after these buffers are gone.
  struct ReleasedBlobs {
    std::mutex mutex;
    std::vector<Lsn> lsns;  // guarded by mutex
  };
  std::shared_ptr<ReleasedBlobs> released_blobs_ = std::make_shared<ReleasedBlobs>();

  // Whether the database directory has been synced since "blobs" may have been created.
  std::atomic<bool> blobs_dir_durable_{false};
};

}  // namespace vorl
