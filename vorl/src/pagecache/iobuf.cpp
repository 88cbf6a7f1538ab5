/*
 * Sets up the log's write buffers, publishes the current one to concurrent writers and passes
 * space accounting on to the segment accountant. IoBufs::start turns the recovered log position
 * into an lsn and a file offset, clears stale bytes after it and installs the first buffer. Each
 * buffer's memory comes from AreaPool and returns there when its last reference goes. Readers
 * reach the current buffer through a raw atomic pointer under an epoch guard, while install swaps
 * the owner and defers the release of the old one. Errors go into the shared global error, which
 * also wakes threads waiting for a new buffer.
 */
#include "pagecache/iobuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pagecache/parallel_io.h"
#include "vorl/cpu_pause.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::iobuf";
constexpr const char* kLoggerTarget = "vorl::pagecache::logger";

}  // namespace

// ---- BufferArea

BufferArea::BufferArea(std::size_t size) : size_(size) {
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
  // with an alignment of 512, 1000 bytes become 1024. The memory is not cleared.
  void* p = std::aligned_alloc(kBufferAreaAlignment,
                               (size + kBufferAreaAlignment - 1) / kBufferAreaAlignment * kBufferAreaAlignment);
  if (p == nullptr) fatal(fatal_texts::kFailedAllocateCriticalIO);
  data_ = static_cast<std::uint8_t*>(p);
}

BufferArea::~BufferArea() { std::free(data_); }

// ---- AreaPool

AreaPool::AreaPool(std::size_t area_size) : area_size_(area_size) { kept_.reserve(kKept); }

std::shared_ptr<AreaPool> AreaPool::make(std::size_t area_size) {
  // The pool has to be owned by a shared_ptr, since take() calls shared_from_this().
  return std::shared_ptr<AreaPool>(new AreaPool(area_size));
}

AreaPool::~AreaPool() {
  // Frees just the idle areas. Areas in use hold a reference to the pool through their deleter, so
  // none can be outstanding by now.
  for (BufferArea* area : kept_) delete area;
}

std::shared_ptr<BufferArea> AreaPool::take() {
  BufferArea* area = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      area = kept_.back();
      kept_.pop_back();
    } else {
      // Counted under the lock, while the allocation itself happens after it is released. The
      // count is not lowered when give_back deletes an area, so it is a running total and not the
      // number alive.
      ++allocated_;
    }
  }
  if (area == nullptr) area = new BufferArea(area_size_);
  // The deleter returns the area to the pool instead of freeing it, and its captured pointer keeps
  // the pool alive until then.
  return std::shared_ptr<BufferArea>(area, [pool = shared_from_this()](BufferArea* a) { pool->give_back(a); });
}

std::size_t AreaPool::allocated() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

void AreaPool::give_back(BufferArea* area) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) {
      kept_.push_back(area);
      return;
    }
  }
  delete area;
}

// ---- IoBufs: construction and start

IoBufs::IoBufs(RunningConfig config, SegmentAccountant accountant, std::shared_ptr<SegmentCleaner> cleaner,
               io::FileSystem& fs, Lsn next_lsn)
    : config_(std::move(config)),
      fs_(&fs),
      segment_size_(config_->segment_size),
      temporary_(config_->temporary),
      areas_(AreaPool::make(static_cast<std::size_t>(segment_size_))),
      stable_lsn_(next_lsn - 1),
      reserved_lsn_(next_lsn - 1),
      max_header_stable_lsn_(std::make_shared<std::atomic<Lsn>>(0)),
      accountant_(std::move(accountant)),
      cleaner_(std::move(cleaner)) {}

IoBufs::~IoBufs() {
  // The current buffer is never written now: break its hold on itself.
  if (buf_owner_) buf_owner_->unwritten.reset();
  // Releases still deferred are left to the next open, which removes every blob file that
  // no version refers to.
  remove_released_blobs();
}

Result<std::shared_ptr<IoBufs>> IoBufs::start(RunningConfig config, const LogStartPoint& at,
                                              SegmentAccountant accountant, std::shared_ptr<SegmentCleaner> cleaner,
                                              io::FileSystem& fs) {
  const std::uint64_t s = config->segment_size;
  const Lsn ss = static_cast<Lsn>(s);

  Lsn next_lsn = 0;
  LogOffset next_lid = 0;
  bool continues_segment = false;
  if (at.stable_lsn && *at.stable_lsn >= 0) {
    next_lsn = *at.stable_lsn;
    const Lsn within = next_lsn % ss;
    // With segments of 8192 bytes, lsn 8160 leaves 32 bytes, just enough for the longest header,
    // while lsn 8170 leaves 22 and does not fit. An lsn on a segment boundary also needs a new
    // segment.
    const bool room = within != 0 && ss - within >= static_cast<Lsn>(MAX_MSG_HEADER_LEN);
    if (at.active_segment && room) {
      // The message keeps its place within the segment: lsn 8292 is 100 bytes in, so an active
      // segment at file offset 0 gives offset 100.
      next_lid = *at.active_segment + static_cast<LogOffset>(within);
      continues_segment = true;
      VORL_DEBUG(kTarget, "starting log at recovered active offset {}, recovered lsn {}", next_lid, next_lsn);
    } else {
      // Rounds up to the next segment base, so 8170 becomes 8192. An lsn already on a boundary
      // stays as it is.
      if (within != 0) next_lsn = (next_lsn / ss + 1) * ss;
      VORL_TRY_ASSIGN(next_lid, accountant.next(next_lsn));
      VORL_DEBUG(kTarget, "starting log at clean offset {}, recovered lsn {}", next_lid, next_lsn);
    }
  } else {
    VORL_TRY_ASSIGN(next_lid, accountant.next(0));
    VORL_DEBUG(kTarget, "starting log for a totally fresh system");
  }

  // An lsn may lie ahead of its file offset because segments are reused, but not behind it: lsn
  // 8292 at offset 100 is fine, lsn 100 at offset 8292 is fatal.
  if (next_lsn < static_cast<Lsn>(next_lid)) fatal(fatal_texts::kAssertNextLsnLsnTry);

  if (continues_segment && !at.rest_cleared) {
    // Buffer writes finish out of order: past the recovered end there may be whole
    // messages of later buffers behind a gap. They must be gone, durably, before anything
    // new is written, or a later recovery could step over the new bytes into them.
    const LogOffset segment_end = *at.active_segment + s;
    std::vector<std::uint8_t> zeros(segment_end - next_lid, 0);
    VORL_TRY(write_all_at(*config.file, zeros, next_lid));
    if (!config->temporary) VORL_TRY(config.file->sync_data());
  }

  auto iobufs = std::shared_ptr<IoBufs>(new IoBufs(config, std::move(accountant), std::move(cleaner), fs, next_lsn));
  auto buf = std::make_shared<IoBuf>();
  buf->area = iobufs->areas_->take();
  buf->base = static_cast<std::size_t>(next_lsn % ss);
  buf->lid = next_lid;
  buf->lsn = next_lsn;
  // The buffer covers the rest of the segment: starting 100 bytes into 8192, it holds 8092.
  buf->capacity = s - buf->base;
  buf->stored_max_stable_lsn = -1;
  // Only a buffer at the start of a segment gets a header; one that continues a recovered segment
  // must leave the header in the file alone.
  if (buf->base == 0) store_segment_header(*buf, next_lsn, next_lsn - 1);
  {
    std::lock_guard lock(iobufs->fsync_lock_);
    iobufs->install(std::move(buf));
  }
  VORL_DEBUG(kTarget, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);
  return iobufs;
}

void IoBufs::store_segment_header(IoBuf& buf, Lsn lsn, Lsn max_stable_lsn) {
  VORL_DEBUG(kTarget, "storing lsn {} in beginning of buffer", lsn);
  if (buf.capacity < SEG_HEADER_LEN) fatal(fatal_texts::kAssertSelfCapacitySEGHEADER);
  buf.stored_max_stable_lsn = max_stable_lsn;
  buf.lsn = lsn;
  auto header = segment_header_serialize(lsn, max_stable_lsn);
  std::memcpy(buf.area->data(), header.data(), header.size());
  // Published with the buffer itself (see the protocol in the header).
  buf.header.store(SEG_HEADER_LEN, std::memory_order_relaxed);
}

std::shared_ptr<IoBuf> IoBufs::current() const {
  epoch::Guard guard = epoch::pin();
  // The guard keeps the buffer alive between loading the raw address and taking a reference;
  // without it, the release deferred by install could run in between.
  return buf_.load(std::memory_order_acquire)->shared_from_this();
}

IoBuf* IoBufs::current_pinned(const epoch::Guard&) const noexcept { return buf_.load(std::memory_order_acquire); }

// The caller passes the install count it saw earlier. If a buffer was installed since, this
// returns at once. It also returns on a global error, so a return alone does not prove that there
// is a new buffer.
void IoBufs::wait_for_install(std::uint64_t seen) {
  // A roll to the next segment takes the sealer some microseconds; every writer waits for
  // it at once, and parking them all cost more than the wait (see base/spin_mutex.h).
  for (int i = 0; i < SpinMutex::kSpins; ++i) {
    if (installs_.load(std::memory_order_relaxed) != seen) return;
    cpu_pause();
  }
  std::unique_lock lock(fsync_lock_);
  stability_changed_.wait(
      lock, [&] { return installs_.load(std::memory_order_relaxed) != seen || config_->global_error->is_set(); });
}

void IoBufs::install(std::shared_ptr<IoBuf> next) {
  // The buffer holds a reference to itself, so it outlives its replacement as the current buffer
  // until unwritten is reset. The destructor does that for the last one, which would otherwise
  // leak.
  next->unwritten = next;
  // buf_owner_ takes the new buffer before its address is published, so the raw pointer in buf_
  // refers to an owned object.
  std::shared_ptr<IoBuf> old = std::exchange(buf_owner_, std::move(next));
  buf_.store(buf_owner_.get(), std::memory_order_release);
  installs_.fetch_add(1, std::memory_order_release);
  // A reader that loaded the old address may not have taken its reference yet.
  if (old) epoch::defer([old = std::move(old)]() mutable { old.reset(); });
}

// ---- errors

std::optional<DbError> IoBufs::stored_error() const {
  if (!config_->global_error->is_set()) return std::nullopt;
  return config_->global_error->get();
}

void IoBufs::record_error(const DbError& e) {
  // The error is set before waiters are notified, because wait_for_install tests it in its
  // predicate and would otherwise go back to sleep.
  set_global_error(*config_.inner, e.clone());
  // Taking the lock orders the error before any waiter's next check.
  { std::lock_guard lock(fsync_lock_); }
  stability_changed_.notify_all();
}

void IoBufs::record_fatal(std::string_view during, const Fatal& f) {
  VORL_ERROR(kLoggerTarget, "fatal error while {}: {}", during, f.text());
  record_error(DbError::reportable_bug(f.text()));
}

Result<void> IoBufs::ensure_blobs_dir_durable() {
  if (blobs_dir_durable_.load(std::memory_order_acquire) || temporary_) return {};
  // Syncs the parent directory, which holds the entry of the blobs directory itself; write_blob
  // syncs only the entries inside that one. The flag is set after success, so a failed sync is
  // tried again on the next call. Two threads may both sync, which does no harm.
  VORL_TRY(fs_->sync_dir(database_dir(*config_.inner)));
  blobs_dir_durable_.store(true, std::memory_order_release);
  return {};
}

Lsn IoBufs::reserved_lsn() const {
  epoch::Guard guard = epoch::pin();
  const IoBuf& buf = *buf_.load(std::memory_order_acquire);
  const std::uint64_t offset = header_word::offset(buf.header.load(std::memory_order_acquire));
  Lsn reserved = reserved_lsn_.load(std::memory_order_acquire);
  // Claims in the current buffer may be ahead of reserved_lsn_. With a buffer at lsn 8192 and an
  // offset of 128, the last reserved byte is 8319. An offset not beyond first_claim() means
  // nothing was reserved here yet.
  if (offset > buf.first_claim()) reserved = std::max(reserved, buf.lsn + static_cast<Lsn>(offset) - 1);
  return reserved;
}

void IoBufs::raise_reserved_lsn(Lsn lsn) noexcept {
  Lsn cur = reserved_lsn_.load(std::memory_order_relaxed);
  // Raises the value to a maximum: a failed exchange reloads cur, and the loop ends once another
  // thread has stored an equal or higher lsn. It cannot move backwards.
  while (cur < lsn &&
         !reserved_lsn_.compare_exchange_weak(cur, lsn, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// ---- accounting

Result<void> IoBufs::apply_deferred_ops() {
  // Works on accountant_ directly; accountant_mark_replace calls it with accountant_lock_ held.
  return deferred_ops_.apply_all([&](const AccountingOp& op) { return accountant_.apply(op); });
}

Result<void> IoBufs::accountant_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_cache_infos,
                                             const CacheInfo& new_cache_info) {
  std::unique_lock lock(accountant_lock_, std::try_to_lock);
  // When another thread holds the lock the operation is queued and success is returned without
  // waiting. An error in applying it then surfaces in whichever call drains the queue, not in this
  // one.
  if (!lock.owns_lock()) {
    deferred_ops_.push_replace(pid, lsn, old_cache_infos, new_cache_info);
    return {};
  }
  VORL_TRY(accountant_.mark_replace(pid, lsn, old_cache_infos, new_cache_info));
  return apply_deferred_ops();
}

// Links are always queued, without trying the lock. They reach the accountant when the queue is
// next drained, for instance by a replace that gets the lock.
void IoBufs::accountant_mark_link(PageId pid, const CacheInfo& cache_info) { deferred_ops_.push_link(pid, cache_info); }

std::string IoBufs::debug() const {
  return fmt::format("IoBufs {{ buf: {} }}", static_cast<const void*>(current().get()));
}

}  // namespace vorl
