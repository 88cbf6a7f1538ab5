/*
 * Turns sealed buffers into durable log bytes and tells waiters how far the log is stable.
 * start_write hands a buffer to a worker job, whose write_to_log pads, writes and syncs it before
 * mark_interval records the range. Ranges may finish in any order, so they collect in
 * fsynced_ranges_, and stable_lsn_ moves only across those that join it without a gap; both change
 * under fsync_lock_. make_stable seals the open buffer if the awaited lsn may lie in it, then
 * sleeps until it is woken to look again.
 */
#include "pagecache/iobuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/concurrency_control.h"
#include "base/threadpool.h"
#include "pagecache/blob_io.h"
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

// ---- write jobs

Result<void> IoBufs::start_write(IoBuf& buf, bool from_seal) {
  // Moving the pointer out leaves buf.unwritten null, so a second hand-out of the same buffer ends
  // in the fatal below instead of writing the range twice.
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

// running goes up before the job is spawned, so wait_for_write_jobs cannot see zero between the
// submission and the job's first step. ~End lowers it again on a normal end and on a throw alike.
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
          // self may have been the last reference to the IoBufs, so the mutex and the condition
          // variable are reached through the job's own jobs pointer, not through write_jobs_.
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
  // File offset and lsn must sit at the same place within a segment: with a segment size of 1024,
  // lsn 5000 and offset 2952 both give 904. LogIter::next() relies on this when it derives a
  // message's offset from its lsn.
  if (buf.lid % s != static_cast<std::uint64_t>(buf.lsn % ss)) {
    fatal(fmt::format(fatal_texts::kAssertLidLsnCongruent, buf.lid % s, buf.lsn % ss));
  }
  if (buf.lid == UINT64_MAX) fatal(fatal_texts::kCreatedReservationUninitializedSlot);
  if (!header_word::is_sealed(h)) fatal(fatal_texts::kAssertHeaderSealedHeader);
  VORL_TRACE(kTarget, "write_to_log log_offset {} lsn {} len {}", buf.lid, buf.lsn, res_len);

  if (maxed) {
    const std::uint64_t remaining = buf.capacity - res_len;
    auto tail = buf.bytes(res_len, remaining);
    // Zeroed before the Cap is built, because the Cap's checksum runs over the padding too. With
    // less than MAX_MSG_HEADER_LEN left there is no Cap, and LogIter::next() leaves the segment at
    // that same limit without looking for one.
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
  // Has to come before mark_interval, which may publish these lsns as stable; a temporary log is
  // not synced.
  if (!temporary_) VORL_TRY(config_.file->sync_data());

  if (total != 0) {
    // A maxed buffer vouches for everything up to its segment's end, so that the next segment's
    // first lsn joins on without a gap: size 1024 and lsn 5000 give 5 * 1024 - 5000 = 120. An
    // empty buffer is kept out, as mark_interval treats length 0 as fatal.
    const std::uint64_t complete_len = maxed ? static_cast<std::uint64_t>((buf.lsn / ss + 1) * ss - buf.lsn) : res_len;
    VORL_DEBUG(kTarget, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", buf.lsn,
               buf.lsn + static_cast<Lsn>(total) - 1, buf.lid, buf.lid + total - 1, maxed, complete_len);
    mark_interval(buf.lsn, complete_len);
  }

  // Raised only once every thread pinned now has unpinned (I5 in pagecache/iobuf.h), and
  // then soon: in this worker's own bag it waited for 63 more deferrals or unpins of the
  // worker, and segments were deactivated, cleaned and reused that much later.
  epoch::defer_soon([cell = max_header_stable_lsn_, target = buf.stored_max_stable_lsn] {
    // Callbacks of several writes may run in any order, so this can only raise the value: a failed
    // exchange reloads cur, and the loop ends once another callback has reached target or gone
    // past it.
    Lsn cur = cell->load(std::memory_order_relaxed);
    while (cur < target) {
      if (cell->compare_exchange_weak(cur, target, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        VORL_TRACE(kTarget, "bumping atomic header lsn to {}", target);
        break;
      }
    }
  });

  // The callback queued above may not have run yet, so this value can lag behind this buffer's own
  // target.
  const Lsn header_stable = max_header_stable_lsn_->load(std::memory_order_acquire);
  std::vector<Lsn> replaced;
  {
    std::lock_guard lock(accountant_lock_);
    VORL_TRY(apply_deferred_ops());
    VORL_TRY(accountant_.stabilize(header_stable));
    replaced = accountant_.take_replaced_blobs(stable_lsn());
  }
  // A reader that loaded a replaced version before its replacement may still be about to
  // open its blob: the file goes once every thread pinned now has unpinned.
  if (!replaced.empty()) {
    epoch::defer_soon([released = released_blobs_, replaced = std::move(replaced)] {
      std::lock_guard lock(released->mutex);
      released->lsns.insert(released->lsns.end(), replaced.begin(), replaced.end());
    });
  }
  remove_released_blobs();
  return {};
}

void IoBufs::remove_released_blobs() {
  std::vector<Lsn> lsns;
  {
    std::lock_guard lock(released_blobs_->mutex);
    lsns.swap(released_blobs_->lsns);
  }
  for (Lsn lsn : lsns) {
    VORL_TRACE(kTarget, "removing blob {} of a replaced version", lsn);
    remove_blob(*fs_, database_dir(*config_.inner), lsn);
  }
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
      // The list is sorted highest first, so back() is the lowest range and the one nearest to the
      // stable lsn. With stable at 99, range 200-299 has to wait; when 100-199 arrives the two
      // merge into 100-299, and the loop below moves stable straight to 299.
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
      // A gap means a lower buffer is still unwritten, so this range and those above it stay
      // listed until it is filled.
      if (low != stable + 1) break;
      VORL_DEBUG(kTarget, "new highest interval: {} - {}", low, high);
      fsynced_ranges_.pop_back();
      stable = high;
    }
    VORL_TRACE(kTarget, "mark_interval new highest lsn {}", stable);
    stable_lsn_.store(stable, std::memory_order_release);
  }
  // The store above is made under fsync_lock_, and make_stable checks stable_lsn_ under the same
  // lock before it sleeps, so this wake-up cannot fall between its check and its wait.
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
    // An open buffer that starts at or below lsn may hold the awaited bytes, and it has to be
    // sealed before it can be written. After the attempt the loop looks at the current buffer
    // afresh, as other threads may have changed it.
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
      // A partial wait is content once the range around lsn is written, even with a gap below it:
      // stable 99 and range 200-299 let a wait for 250 return.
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
  bool clean = r.ok();
  if (!temporary_) {
    Result<void> synced = config_.file->sync_all();
    if (!synced.ok()) VORL_ERROR(kLoggerTarget, "failed to sync from IoBufs::drop: {}", synced.error().display());
    clean = clean && synced.ok();
  }
  // Clean needs the flush, the file sync (unless temporary) and a last look at the global error,
  // which may have been set after the flush returned.
  released_clean_.store(clean && !config_->global_error->is_set(), std::memory_order_release);
  VORL_DEBUG(kLoggerTarget, "IoBufs dropped");
}

}  // namespace vorl
