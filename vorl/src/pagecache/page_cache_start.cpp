// Starting the page cache of an open database: the newest snapshot advanced over the log,
// the segment accountant and the log buffers, and one page per page id.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "base/threadpool.h"
#include "pagecache/blob_io.h"
#include "pagecache/free_ids.h"
#include "pagecache/iterator.h"
#include "pagecache/logger.h"
#include "pagecache/lru.h"
#include "pagecache/page_cache.h"
#include "pagecache/segment.h"
#include "pagecache/snapshot.h"
#include "platform/corruption.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache";
// Bytes charged to a Free version: the size of its message is not kept in the snapshot.
constexpr std::uint64_t kFreeLogSize = 32;

bool is_missing_page(const DbError& e) { return e.get_if<DbError::ReportableBug>() != nullptr; }

// The blob files that the recovered versions point to.
std::set<Lsn> referenced_blobs(const Snapshot& snapshot) {
  std::set<Lsn> out;
  auto add = [&](const VersionLocation& v) {
    if (v.pointer.is_blob()) out.insert(v.pointer.blob_lsn());
  };
  for (const PageState& state : snapshot.pt) {
    if (const auto* present = state.get_if<PageState::Present>()) {
      add(present->base);
      for (const VersionLocation& f : present->frags) add(f);
    }
  }
  return out;
}

}  // namespace

Result<void> PageCache::load_snapshot(const Snapshot& snapshot, std::vector<std::pair<PageId, Page>>& held) {
  VORL_DEBUG(kTarget, "load_snapshot loading pages from 0..{}", snapshot.pt.size());
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    EpochGuard guard;
    const PageState& state = snapshot.pt[pid];
    VORL_TRACE(kTarget, "load_snapshot pid {} {}", pid, state.debug());
    Page page;
    if (const auto* present = state.get_if<PageState::Present>()) {
      page.cache_infos.push_back(CacheInfo{0, present->base.lsn, present->base.pointer, present->base.size});
      for (const VersionLocation& f : present->frags) page.cache_infos.push_back(CacheInfo{0, f.lsn, f.pointer, f.size});
    } else if (const auto* freed = state.get_if<PageState::Free>()) {
      VORL_TRACE(kTarget, "load_snapshot freeing pid {}", pid);
      page.cache_infos.push_back(CacheInfo{0, freed->lsn, freed->pointer, kFreeLogSize});
      page.update = PageUpdate::free();
      free_->push(pid);
    } else {
      // A page id below a logged higher one that never got a version of its own. The open
      // fails cleanly; a running page cache refills such holes before taking new ids.
      VORL_ERROR(kTarget, "tried to load a {}", state.debug());
      return DbError::corruption();
    }
    if (pid == META_PID || pid == COUNTER_PID) {
      held.emplace_back(pid, std::move(page));
      continue;
    }
    VORL_TRACE(kTarget, "installing page for pid {}", pid);
    table_.insert(pid, std::move(page));
  }
  return {};
}

Result<void> PageCache::load_held_pages(std::vector<std::pair<PageId, Page>> held) {
  for (auto& [pid, page] : held) {
    EpochGuard guard;
    const CacheInfo& first = page.cache_infos.front();
    Result<PageUpdate> pulled = pull(pid, first.lsn, first.pointer);
    if (!pulled.ok()) return std::move(pulled).error();
    page.update.emplace(std::move(pulled).value());
    VORL_TRACE(kTarget, "installing page for pid {}", pid);
    table_.insert(pid, std::move(page));
  }
  return {};
}

namespace {

// The snapshot file that an open's replay produced, written and synced on the pool while
// the open goes on; or here when no job can start. Waited for on every way out of the open:
// nothing may still write the database's files once it has returned or failed.
class SnapshotWrite {
 public:
  SnapshotWrite(const Snapshot* snapshot, const RunningConfig& config, io::FileSystem& fs)
      : snapshot_(snapshot), config_(config), fs_(fs) {
    if (snapshot_ == nullptr) return;
    Result<ResultCell<Result<void>>> job =
        spawn_job([snapshot, config, &fs] { return write_snapshot(config, *snapshot, fs); });
    if (job.ok()) cell_.emplace(std::move(*job));
  }
  ~SnapshotWrite() { ignore_result(finish()); }
  SnapshotWrite(const SnapshotWrite&) = delete;
  SnapshotWrite& operator=(const SnapshotWrite&) = delete;

  // Once this returns success the new snapshot is durable.
  Result<void> finish() {
    if (snapshot_ == nullptr) return {};
    const Snapshot* snapshot = std::exchange(snapshot_, nullptr);
    if (cell_) {
      std::optional<Result<void>> out = std::move(*cell_).wait();
      cell_.reset();
      if (out) return std::move(*out);
      // A job dropped unrun wrote nothing.
    }
    return write_snapshot(config_, *snapshot, fs_);
  }

 private:
  const Snapshot* snapshot_;
  RunningConfig config_;
  io::FileSystem& fs_;
  std::optional<ResultCell<Result<void>>> cell_;
};

}  // namespace

Result<std::shared_ptr<PageCache>> pagecache_start(RunningConfig config, io::FileSystem& fs) {
  VORL_TRACE(kTarget, "starting pagecache");
  config->global_error->clear();

  VORL_TRY_ASSIGN(Snapshot snapshot, read_snapshot_or_default(config, fs));
  VORL_TRY_ASSIGN(LogIter iter, recovery_log_iter(snapshot.stable_lsn.value_or(0), config, fs));
  AdvanceReport advanced;
  advanced.leave_write = true;
  VORL_TRY_ASSIGN(snapshot, advance_snapshot(std::move(iter), std::move(snapshot), config, fs, &advanced));
  // The page table fills while the new snapshot is synced: until that is durable a crash
  // recovers from the older one, which still needs every segment and blob file, so nothing
  // is freed or reused before it.
  SnapshotWrite written(advanced.write_left ? &snapshot : nullptr, config, fs);
  force_metrics();
  std::shared_ptr<PageCache> pc(new PageCache(config, fs));
  pc->lru_ = std::make_unique<Lru>(config->cache_capacity);
  pc->max_ = snapshot.pt.size();
  // The meta and counter pages are read from the log, which starts after the write.
  std::vector<std::pair<PageId, Page>> held;
  VORL_TRY(pc->load_snapshot(snapshot, held));
  VORL_TRY(written.finish());

  VORL_TRY(remove_unreferenced_blobs(fs, database_dir(*config.inner), referenced_blobs(snapshot)));
  auto cleaner = std::make_shared<SegmentCleaner>();
  VORL_TRY_ASSIGN(SegmentAccountant accountant, SegmentAccountant::start(config, snapshot, cleaner, fs));
  VORL_TRY_ASSIGN(
      std::shared_ptr<IoBufs> iobufs,
      IoBufs::start(config, LogStartPoint{snapshot.stable_lsn, snapshot.active_segment, advanced.tail_cleared},
                    std::move(accountant), cleaner, fs));
  pc->log_ = std::make_unique<Log>(std::move(iobufs));
  VORL_TRY(pc->load_held_pages(std::move(held)));

  bool made = false;
  {
    EpochGuard guard;
    Result<PageView> meta = pc->get_meta_page(guard);
    if (!meta.ok() && is_missing_page(meta.error())) {
      VORL_TRY_ASSIGN(auto allocated, pc->allocate_page(PageUpdate::meta(Meta{}), guard));
      // Another id means the recovered table had free ids below it: the files are damaged.
      if (allocated.first != META_PID) {
        return corruption_found(fmt::format(fatal_texts::kExpectMetaPageHave, META_PID, allocated.first));
      }
      made = true;
    }
  }
  {
    EpochGuard guard;
    Result<std::pair<PageView, std::uint64_t>> counter = pc->get_idgen(guard);
    if (!counter.ok() && is_missing_page(counter.error())) {
      VORL_TRY_ASSIGN(auto allocated, pc->allocate_page(PageUpdate::counter(0), guard));
      if (allocated.first != COUNTER_PID) {
        return corruption_found(fmt::format(fatal_texts::kExpectCounterHavePid, COUNTER_PID, allocated.first));
      }
      made = true;
    }
  }
  {
    EpochGuard guard;
    VORL_TRY_ASSIGN(auto counter, pc->get_idgen(guard));
    const std::uint64_t c = counter.second;
    const std::uint64_t interval = config->idgen_persist_interval;
    pc->reopened_ = !made;
    pc->idgen_ = pc->reopened_ ? c + 2 * interval : 0;
    pc->idgen_persisted_ = c - c % interval;
  }
  pc->started_ = true;
  VORL_TRACE(kTarget, "pagecache started");
  return pc;
}

}  // namespace vorl
