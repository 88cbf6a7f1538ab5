#include "flusher.h"

#include <pthread.h>

#include <system_error>

#include "base/concurrency_control.h"
#include "pagecache/segment.h"
#include "platform/debug_text.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {
constexpr const char* kTarget = "vorl::flusher";
constexpr const char* kIoBufTarget = "vorl::pagecache::iobuf";
// How long the drop waits per check for the thread to report that it stopped.
constexpr std::chrono::milliseconds kDropPoll{100};
// The pause before the next cycle when a cycle took longer than the period.
constexpr std::chrono::milliseconds kOverrunPause{1};
}  // namespace

Result<std::uint64_t> roll_iobuf(IoBufs& iobufs) {
  std::shared_ptr<IoBuf> buf = iobufs.current();
  const std::uint64_t h = buf->header.load(std::memory_order_acquire);
  if (header_word::is_sealed(h)) {
    VORL_TRACE(kIoBufTarget, "skipping roll_iobuf due to already-sealed header");
    return std::uint64_t{0};
  }
  if (header_word::offset(h) == 0) {
    VORL_TRACE(kIoBufTarget, "skipping roll_iobuf due to empty segment");
    return std::uint64_t{0};
  }
  VORL_TRACE(kIoBufTarget, "sealing ioubuf from  roll_iobuf");
  VORL_TRY(iobufs.maybe_seal(buf, h, false));
  return header_word::offset(h);
}

std::unique_ptr<Flusher> Flusher::start(std::string name, std::shared_ptr<IoBufs> iobufs, RewritePage rewrite,
                                        std::uint64_t flush_every_ms) {
  std::unique_ptr<Flusher> flusher(new Flusher());
  flusher->shared_ = std::make_shared<Shared>();
  std::lock_guard lock(flusher->thread_handle_);
  try {
    flusher->thread_.emplace([shared = flusher->shared_, iobufs = std::move(iobufs), rewrite = std::move(rewrite),
                              flush_every_ms]() mutable {
      try {
        run(shared, std::move(iobufs), std::move(rewrite), std::chrono::milliseconds(flush_every_ms));
      } catch (const Fatal& f) {
        {
          std::lock_guard state_lock(shared->state_lock);
          shared->fatal_text = f.text();
          shared->state = FlusherState::Stopped;
        }
        shared->wakeup.notify_all();
      }
    });
  } catch (const std::system_error& e) {
    fatal(std::string(fatal_texts::kFailedSpawnLogFlusher) + e.what());
  }
  // Named by its creator, so the name is there as soon as start returns (15 bytes at most).
  pthread_setname_np(flusher->thread_->native_handle(), name.substr(0, 15).c_str());
  return flusher;
}

void Flusher::run(std::shared_ptr<Shared> shared, std::shared_ptr<IoBufs> iobufs, RewritePage rewrite,
                  std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  const auto half_period = std::chrono::duration_cast<Clock::duration>(period) / 2;
  auto stop = [&](std::unique_lock<std::mutex>& lock) {
    shared->state = FlusherState::Stopped;
    lock.unlock();
    shared->wakeup.notify_all();
  };

  std::unique_lock lock(shared->state_lock);
  bool wrote_data = false;
  while (wrote_data || shared->state == FlusherState::Running) {
    const auto cycle_start = Clock::now();
    // After a failed write or sync nothing can be written any more; the thread keeps
    // syncing (and reporting) until the database is released instead of ending on the
    // stored error that every seal would now return.
    const bool failed_before = iobufs->stored_error().has_value();
    if (failed_before) wrote_data = false;
    if (!failed_before) {
      ConcurrencyControl::ReadGuard guard = force_concurrency_control().read();
      Result<std::uint64_t> rolled = roll_iobuf(*iobufs);
      if (!rolled.ok()) {
        VORL_ERROR(kTarget, "failed to flush from periodic flush thread: {}", rolled.error().display());
        stop(lock);
        return;
      }
      wrote_data = *rolled != 0;
    }
    if (shared->state != FlusherState::Running) continue;

    // Cleaning writes too: it waits, like sealing, until the database is healthy again.
    // A page that could not be moved goes back to the cleaner and is tried again in a
    // later cycle (once per cycle, after the pages still queued); cleaning stops for the
    // rest of a cycle that met a failure.
    bool progress = !failed_before;
    bool retried = false;
    SegmentCleaner& cleaner = *iobufs->cleaner();
    while (progress) {
      ConcurrencyControl::ReadGuard guard = force_concurrency_control().read();
      epoch::Guard pinned = epoch::pin();
      progress = false;
      PageId ahead[3] = {0, 0, 0};
      std::optional<std::pair<PageId, LogOffset>> entry = cleaner.pop(ahead);
      if (!entry && !retried) {
        retried = true;
        entry = cleaner.pop_retry();
      }
      if (entry) {
        Result<void> moved = rewrite(entry->first, entry->second, ahead);
        if (!moved.ok()) {
          VORL_ERROR(kTarget, "failed to clean file from periodic flush thread: {}", moved.error().display());
          cleaner.retry_later(entry->first, entry->second);
          break;
        }
        progress = true;
      } else {
        // A pop that only took out a drained segment's empty entry moved nothing, but the
        // segments behind it still wait: ending the window there cleaned one segment per
        // period, fewer than a steady write load drains, and the file grew to some three
        // times its live data.
        progress = cleaner.has_entries();
      }
      progress = progress && shared->state == FlusherState::Running && Clock::now() - cycle_start < half_period;
    }

    // Without traffic nothing else collects: replaced pages and blob files released by
    // this period's writes are given back here.
    epoch::collect();
    iobufs->remove_released_blobs();

    Result<void> synced = iobufs->config().file->sync_all();
    if (!synced.ok()) {
      const auto* io = synced.error().get_if<DbError::Io>();
      VORL_ERROR(kTarget, "failed to fsync from periodic flush thread: {}",
                 io != nullptr ? io->error.display() : synced.error().display());
      iobufs->record_error(synced.error());
    }

    const auto elapsed = Clock::now() - cycle_start;
    const auto sleep = elapsed > period ? Clock::duration(kOverrunPause) : period - elapsed;
    if (shared->state != FlusherState::Running) continue;
    shared->wakeup.wait_until(lock, Clock::now() + sleep);
  }
  stop(lock);
}

FlusherState Flusher::state() const {
  std::lock_guard lock(shared_->state_lock);
  return shared_->state;
}

Flusher::~Flusher() {
  {
    std::unique_lock lock(shared_->state_lock);
    if (shared_->state == FlusherState::Running) {
      shared_->state = FlusherState::Stopping;
      shared_->wakeup.notify_all();
    }
    while (shared_->state != FlusherState::Stopped) shared_->wakeup.wait_for(lock, kDropPoll);
  }
  std::optional<std::thread> thread;
  {
    std::lock_guard handle(thread_handle_);
    thread.swap(thread_);
  }
  if (!thread) return;
  thread->join();
  std::lock_guard lock(shared_->state_lock);
  if (shared_->fatal_text) VORL_ERROR(kTarget, "error joining Periodic thread: {}", debug_quote(*shared_->fatal_text));
}

}  // namespace vorl
