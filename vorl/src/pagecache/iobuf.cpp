#include "pagecache/iobuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/concurrency_control.h"
#include "base/threadpool.h"
#include "pagecache/parallel_io.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::iobuf";
constexpr const char* kLoggerTarget = "vorl::pagecache::logger";

std::string interval_debug(const std::pair<Lsn, Lsn>& i) { return fmt::format("({}, {})", i.first, i.second); }

std::string intervals_debug(const std::vector<std::pair<Lsn, Lsn>>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + interval_debug(list[i]);
  return out + "]";
}

}  // namespace

// ---- BufferArea

BufferArea::BufferArea(std::size_t size) : size_(size) {
  void* p = std::aligned_alloc(kBufferAreaAlignment, (size + kBufferAreaAlignment - 1) / kBufferAreaAlignment *
                                                         kBufferAreaAlignment);
  if (p == nullptr) fatal(fatal_texts::kFailedAllocateCriticalIO);
  data_ = static_cast<std::uint8_t*>(p);
}

BufferArea::~BufferArea() { std::free(data_); }

// ---- AreaPool

AreaPool::AreaPool(std::size_t area_size) : area_size_(area_size) { kept_.reserve(kKept); }

std::shared_ptr<AreaPool> AreaPool::make(std::size_t area_size) {
  return std::shared_ptr<AreaPool>(new AreaPool(area_size));
}

AreaPool::~AreaPool() {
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
      ++allocated_;
    }
  }
  if (area == nullptr) area = new BufferArea(area_size_);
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
    const bool room = within != 0 && ss - within >= static_cast<Lsn>(MAX_MSG_HEADER_LEN);
    if (at.active_segment && room) {
      next_lid = *at.active_segment + static_cast<LogOffset>(within);
      continues_segment = true;
      VORL_DEBUG(kTarget, "starting log at recovered active offset {}, recovered lsn {}", next_lid, next_lsn);
    } else {
      if (within != 0) next_lsn = (next_lsn / ss + 1) * ss;
      VORL_TRY_ASSIGN(next_lid, accountant.next(next_lsn));
      VORL_DEBUG(kTarget, "starting log at clean offset {}, recovered lsn {}", next_lid, next_lsn);
    }
  } else {
    VORL_TRY_ASSIGN(next_lid, accountant.next(0));
    VORL_DEBUG(kTarget, "starting log for a totally fresh system");
  }

  if (next_lsn < static_cast<Lsn>(next_lid)) fatal(fatal_texts::kAssertNextLsnLsnTry);

  if (continues_segment) {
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
  buf->capacity = s - buf->base;
  buf->stored_max_stable_lsn = -1;
  if (buf->base == 0) store_segment_header(*buf, 0, next_lsn, next_lsn - 1);
  {
    std::lock_guard lock(iobufs->fsync_lock_);
    iobufs->install(std::move(buf));
  }
  VORL_DEBUG(kTarget, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);
  return iobufs;
}

void IoBufs::store_segment_header(IoBuf& buf, std::uint64_t previous_word, Lsn lsn, Lsn max_stable_lsn) {
  VORL_DEBUG(kTarget, "storing lsn {} in beginning of buffer", lsn);
  if (buf.capacity < SEG_HEADER_LEN) fatal(fatal_texts::kAssertSelfCapacitySEGHEADER);
  buf.stored_max_stable_lsn = max_stable_lsn;
  buf.lsn = lsn;
  auto header = segment_header_serialize(lsn, max_stable_lsn);
  std::memcpy(buf.area->data(), header.data(), header.size());
  // Published with the buffer itself (see the protocol in the header).
  buf.header.store(((previous_word + (std::uint64_t{1} << 33)) & 0xFFFF'FFFC'0000'0000ull) | SEG_HEADER_LEN,
                   std::memory_order_relaxed);
}

std::shared_ptr<IoBuf> IoBufs::current() const {
  epoch::Guard guard = epoch::pin();
  return buf_.load(std::memory_order_acquire)->shared_from_this();
}

IoBuf* IoBufs::current_pinned(const epoch::Guard&) const noexcept { return buf_.load(std::memory_order_acquire); }

void IoBufs::wait_for_install(std::uint64_t seen) {
  std::unique_lock lock(fsync_lock_);
  stability_changed_.wait(lock, [&] {
    return installs_.load(std::memory_order_relaxed) != seen || config_->global_error->is_set();
  });
}

void IoBufs::install(std::shared_ptr<IoBuf> next) {
  next->unwritten = next;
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
  VORL_TRY(fs_->sync_dir(database_dir(*config_.inner)));
  blobs_dir_durable_.store(true, std::memory_order_release);
  return {};
}

namespace {
// Offset of a buffer's first claim: a buffer that begins its segment holds its header first.
std::uint64_t first_claim(const IoBuf& buf) noexcept { return buf.base == 0 ? SEG_HEADER_LEN : 0; }
}  // namespace

Lsn IoBufs::reserved_lsn() const {
  epoch::Guard guard = epoch::pin();
  const IoBuf& buf = *buf_.load(std::memory_order_acquire);
  const std::uint64_t offset = header_word::offset(buf.header.load(std::memory_order_acquire));
  Lsn reserved = reserved_lsn_.load(std::memory_order_acquire);
  if (offset > first_claim(buf)) reserved = std::max(reserved, buf.lsn + static_cast<Lsn>(offset) - 1);
  return reserved;
}

void IoBufs::raise_reserved_lsn(Lsn lsn) noexcept {
  Lsn cur = reserved_lsn_.load(std::memory_order_relaxed);
  while (cur < lsn && !reserved_lsn_.compare_exchange_weak(cur, lsn, std::memory_order_release,
                                                           std::memory_order_relaxed)) {
  }
}

// ---- sealing

Result<void> IoBufs::maybe_seal(IoBuf& buf, std::uint64_t h, bool from_reserve) {
  if (header_word::is_sealed(h)) return {};
  const std::uint64_t res_len = header_word::offset(h);
  if (res_len > buf.capacity + SEG_HEADER_LEN) {
    fatal(fmt::format(fatal_texts::kResLenHigherThan, res_len, buf.capacity));
  }
  const bool maxed = from_reserve || buf.capacity - res_len < MAX_MSG_HEADER_LEN;
  if (maxed) VORL_TRACE(kTarget, "setting maxed to true for iobuf with lsn {}", buf.lsn);

  const std::uint64_t sealed = h | header_word::kSealed | (maxed ? header_word::kMaxed : 0);
  std::uint64_t expected = h;
  if (!buf.header.compare_exchange_strong(expected, sealed, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return {};  // someone else sealed or claimed first
  }
  VORL_TRACE(kTarget, "sealed iobuf with lsn {}", buf.lsn);
  // Before the successor is installed: from then on reserved_lsn() no longer sees these claims.
  if (res_len > first_claim(buf)) raise_reserved_lsn(buf.lsn + static_cast<Lsn>(res_len) - 1);
  if (buf.lid == UINT64_MAX) {
    fatal(fmt::format(fatal_texts::kSealingSomethingNeverHave, buf.lsn, debug()));
  }

  auto next = std::make_shared<IoBuf>();
  const Lsn ss = static_cast<Lsn>(segment_size_);
  if (maxed) {
    const Lsn next_lsn = (buf.lsn / ss + 1) * ss;
    VORL_DEBUG(kTarget, "rolling to new segment after clearing {}-{}", buf.lid, buf.lid + res_len);
    Result<LogOffset> offset = [&] {
      std::lock_guard lock(accountant_lock_);
      return accountant_.next(next_lsn);
    }();
    if (!offset.ok()) {
      // Never written now; with writers left, the last of them lets go of it.
      if (header_word::writers(h) == 0) buf.unwritten.reset();
      record_error(offset.error());
      return std::move(offset).error();
    }
    next->area = areas_->take();
    next->base = 0;
    next->lid = *offset;
    next->lsn = next_lsn;
    next->capacity = segment_size_;
    store_segment_header(*next, sealed, next_lsn, stable_lsn());
  } else {
    VORL_DEBUG(kTarget, "advancing offset within the current segment from {} to {}", buf.lid, buf.lid + res_len);
    next->area = buf.area;
    next->base = buf.base + res_len;
    next->lid = buf.lid + res_len;
    next->lsn = buf.lsn + static_cast<Lsn>(res_len);
    next->capacity = buf.capacity - res_len;
    next->stored_max_stable_lsn = -1;
  }
  {
    std::lock_guard lock(fsync_lock_);
    install(std::move(next));
  }
  stability_changed_.notify_all();

  if (header_word::writers(h) > 0) return {};  // the last writer to leave starts the write
  return start_write(buf, true);
}

Result<void> IoBufs::start_write(IoBuf& buf, bool from_seal) {
  std::shared_ptr<IoBuf> owned = std::move(buf.unwritten);
  if (!owned) fatal(fmt::format(fatal_texts::kSealedIobufAlreadyHandedOut, buf.lsn));
  if (auto e = stored_error()) {
    if (!from_seal) record_error(*e);
    return std::move(*e);
  }
  if (from_seal) {
    VORL_TRACE(kTarget, "asynchronously writing iobuf with lsn {} to log from maybe_seal", owned->lsn);
  } else {
    VORL_TRACE(kLoggerTarget, "asynchronously writing iobuf with lsn {} to log from exit_reservation", owned->lsn);
  }
  return submit_write_job(std::move(owned), from_seal);
}

Result<void> IoBufs::submit_write_job(std::shared_ptr<IoBuf> buf, bool from_seal) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(write_jobs_->mutex);
    ++write_jobs_->running;
  }
  // A job that cannot get a new worker stays queued and still runs: it counts as running.
  auto cell = spawn_job([self, buf = std::move(buf), from_seal, jobs = write_jobs_]() mutable {
    const Lsn lsn = buf->lsn;
    // Whatever way the job ends, its references go before it reports the end.
    struct End {
      std::shared_ptr<IoBufs>& self;
      std::shared_ptr<IoBuf>& buf;
      std::shared_ptr<JobCount>& jobs;
      ~End() {
        buf.reset();
        self.reset();
        {
          std::lock_guard lock(jobs->mutex);
          --jobs->running;
        }
        jobs->idle.notify_all();
      }
    } end{self, buf, jobs};
    try {
      Result<void> r = self->write_to_log(*buf);
      if (!r.ok()) {
        VORL_ERROR(from_seal ? kTarget : kLoggerTarget, "hit error while writing iobuf with lsn {}: {}", lsn,
                   r.error().debug());
        self->record_error(r.error());
      }
    } catch (const Fatal& f) {
      // The stable lsn will never pass this buffer: tell every waiter instead of leaving
      // them asleep, then let the worker report the failure.
      self->record_error(DbError::reportable_bug(f.text()));
      throw;
    }
  });
  if (!cell.ok()) return std::move(cell).error();
  return {};
}

void IoBufs::wait_for_write_jobs() {
  std::unique_lock lock(write_jobs_->mutex);
  write_jobs_->idle.wait(lock, [&] { return write_jobs_->running == 0; });
}

// ---- writing

Result<void> IoBufs::write_to_log(IoBuf& buf) {
  const std::uint64_t h = buf.header.load(std::memory_order_acquire);
  const std::uint64_t res_len = header_word::offset(h);
  const bool maxed = header_word::is_maxed(h);
  const std::uint64_t s = segment_size_;
  const Lsn ss = static_cast<Lsn>(s);
  if (buf.lid % s != static_cast<std::uint64_t>(buf.lsn % ss)) {
    fatal(fmt::format(fatal_texts::kAssertLidLsnCongruent, buf.lid % s, buf.lsn % ss));
  }
  if (buf.lid == UINT64_MAX) fatal(fatal_texts::kCreatedReservationUninitializedSlot);
  if (!header_word::is_sealed(h)) fatal(fatal_texts::kAssertHeaderSealedHeader);
  VORL_TRACE(kTarget, "write_to_log log_offset {} lsn {} len {}", buf.lid, buf.lsn, res_len);

  if (maxed) {
    const std::uint64_t remaining = buf.capacity - res_len;
    auto tail = buf.bytes(res_len, remaining);
    std::memset(tail.data(), 0, tail.size());
    if (remaining >= MAX_MSG_HEADER_LEN) {
      MessageHeader cap;
      cap.kind = MessageKind::Cap;
      cap.len = remaining - MAX_MSG_HEADER_LEN;
      cap.segment_number = SegmentNumber{static_cast<std::uint64_t>(buf.lsn / ss)};
      cap.pid = CAP_PID;
      const std::size_t header_len = header_serialized_size(cap);
      ByteWriter w(tail.subspan(0, header_len));
      header_serialize(cap, w);
      message_refresh_crc32(tail.subspan(0, header_len + cap.len));
    }
  }

  const std::uint64_t total = maxed ? buf.capacity : res_len;
  VORL_TRY(write_all_at(*config_.file, buf.bytes(0, total), buf.lid));
  if (!temporary_) VORL_TRY(config_.file->sync_data());

  if (total != 0) {
    const std::uint64_t complete_len =
        maxed ? static_cast<std::uint64_t>((buf.lsn / ss + 1) * ss - buf.lsn) : res_len;
    VORL_DEBUG(kTarget, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", buf.lsn,
               buf.lsn + static_cast<Lsn>(total) - 1, buf.lid, buf.lid + total - 1, maxed, complete_len);
    mark_interval(buf.lsn, complete_len);
  }

  // Raised only once every thread pinned now has unpinned: a writer pins before it
  // reserves and stays pinned until its version is accounted, so no segment can be
  // deactivated on the strength of this write before the versions it holds are counted.
  epoch::defer([cell = max_header_stable_lsn_, target = buf.stored_max_stable_lsn] {
    Lsn cur = cell->load(std::memory_order_relaxed);
    while (cur < target) {
      if (cell->compare_exchange_weak(cur, target, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        VORL_TRACE(kTarget, "bumping atomic header lsn to {}", target);
        break;
      }
    }
  });

  const Lsn header_stable = max_header_stable_lsn_->load(std::memory_order_acquire);
  std::lock_guard lock(accountant_lock_);
  VORL_TRY(apply_deferred_ops());
  return accountant_.stabilize(header_stable);
}

void IoBufs::mark_interval(Lsn lsn, std::uint64_t len) {
  VORL_DEBUG(kTarget, "mark_interval({}, {})", lsn, len);
  if (len == 0) fatal(fmt::format(fatal_texts::kMarkIntervalCalledEmpty, lsn));
  {
    std::lock_guard lock(fsync_lock_);
    const std::pair<Lsn, Lsn> interval{lsn, lsn + static_cast<Lsn>(len) - 1};
    VORL_TRACE(kTarget, "pushing interval {} into fsynced_ranges {}", interval_debug(interval),
               intervals_debug(fsynced_ranges_));
    if (fsynced_ranges_.empty()) {
      fsynced_ranges_.push_back(interval);
    } else {
      auto& last = fsynced_ranges_.back();
      if (last.first == interval.second + 1) {
        last.first = interval.first;
      } else if (last.second + 1 == interval.first) {
        last.second = interval.second;
      } else {
        fsynced_ranges_.push_back(interval);
      }
      if (fsynced_ranges_.size() > 1) std::sort(fsynced_ranges_.begin(), fsynced_ranges_.end(), std::greater<>());
    }

    Lsn stable = stable_lsn_.load(std::memory_order_relaxed);
    while (!fsynced_ranges_.empty()) {
      auto [low, high] = fsynced_ranges_.back();
      if (low > high) fatal(fatal_texts::kAssertLowHigh);
      if (low <= stable) {
        fatal(fmt::format(fatal_texts::kSomehowMarkedOffsetStable, stable, low, high));
      }
      if (low != stable + 1) break;
      VORL_DEBUG(kTarget, "new highest interval: {} - {}", low, high);
      fsynced_ranges_.pop_back();
      stable = high;
    }
    VORL_TRACE(kTarget, "mark_interval new highest lsn {}", stable);
    stable_lsn_.store(stable, std::memory_order_release);
  }
  stability_changed_.notify_all();
}

std::vector<std::pair<Lsn, Lsn>> IoBufs::fsynced_ranges() const {
  std::lock_guard lock(fsync_lock_);
  return fsynced_ranges_;
}

// ---- waiting for durability

Result<std::uint64_t> IoBufs::make_stable(Lsn lsn, bool partial) {
  // What is already stable stays readable after a failure: the pages read back from the
  // log wait here for their own, long durable, lsn. Only waits past it see the error.
  const Lsn start = stable_lsn();
  Lsn s = start;
  if (s >= lsn) return std::uint64_t{0};
  while (s < lsn) {
    if (auto e = stored_error()) return std::move(*e);
    std::shared_ptr<IoBuf> buf = current();
    const std::uint64_t h = buf->header.load(std::memory_order_acquire);
    if (header_word::offset(h) > 0 && !header_word::is_sealed(h) && buf->lsn <= lsn) {
      VORL_TRY(maybe_seal(buf, h, false));
      s = stable_lsn();
      continue;
    }
    std::unique_lock lock(fsync_lock_);
    if (config_->global_error->is_set()) {
      lock.unlock();
      stability_changed_.notify_all();
      return *stored_error();
    }
    s = stable_lsn_.load(std::memory_order_acquire);
    if (partial) {
      bool written = s > lsn;
      for (const auto& [low, high] : fsynced_ranges_) {
        if (low <= lsn && lsn < high) written = true;
      }
      if (written) return static_cast<std::uint64_t>(s - start);
    }
    if (s >= lsn) {
      VORL_DEBUG(kTarget, "make_stable({}) returning", lsn);
      return static_cast<std::uint64_t>(s - start);
    }
    VORL_TRACE(kTarget, "waiting on cond var for make_stable({})", lsn);
    stability_changed_.wait(lock);
    s = stable_lsn_.load(std::memory_order_acquire);
  }
  return static_cast<std::uint64_t>(s - start);
}

Result<std::uint64_t> IoBufs::flush() {
  // A flush vouches for everything written so far; after a failure it never can again.
  if (auto e = stored_error()) return std::move(*e);
  ConcurrencyControl::ReadGuard guard = force_concurrency_control().read();
  return make_stable(reserved_lsn(), false);
}

void IoBufs::final_flush() {
  if (config_->global_error->is_set()) return;
  Result<std::uint64_t> r = flush();
  if (!r.ok()) VORL_ERROR(kLoggerTarget, "failed to flush from IoBufs::drop: {}", r.error().display());
  if (!temporary_) {
    Result<void> synced = config_.file->sync_all();
    if (!synced.ok()) VORL_ERROR(kLoggerTarget, "failed to sync from IoBufs::drop: {}", synced.error().display());
  }
  VORL_DEBUG(kLoggerTarget, "IoBufs dropped");
}

// ---- accounting

Result<void> IoBufs::apply_deferred_ops() {
  for (const AccountingOp& op : deferred_ops_.take()) VORL_TRY(accountant_.apply(op));
  return {};
}

Result<void> IoBufs::accountant_mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                             const CacheInfo& new_cache_info) {
  std::unique_lock lock(accountant_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    deferred_ops_.push(AccountingOp{AccountingOp::Kind::Replace, pid, lsn, old_cache_infos, new_cache_info});
    return {};
  }
  VORL_TRY(accountant_.mark_replace(pid, lsn, old_cache_infos, new_cache_info));
  return apply_deferred_ops();
}

void IoBufs::accountant_mark_link(PageId pid, const CacheInfo& cache_info) {
  deferred_ops_.push(AccountingOp{AccountingOp::Kind::Link, pid, 0, {}, cache_info});
}

std::string IoBufs::debug() const {
  return fmt::format("IoBufs {{ buf: {} }}", static_cast<const void*>(current().get()));
}

}  // namespace vorl
