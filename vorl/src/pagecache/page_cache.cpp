// The page cache's writers: the page compare-and-swap, link and replace, allocation and
// freeing, the META and counter pages, paging out, and the rewrite for segment cleaning.
// Reading is in page_read.cpp, the start in page_cache_start.cpp.
#include "pagecache/page_cache.h"

#include <fmt/format.h>

// g++ 12 reports a false maybe-uninitialized inside std::variant's move of a PageUpdate
// holding a Meta (optimised builds only).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "base/metrics.h"
#include "base/serialization.h"
#include "pagecache/free_ids.h"
#include "pagecache/logger.h"
#include "pagecache/lru.h"
#include "pagecache/segment.h"
#include "pagecache/snapshot.h"
#include "platform/allocator.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache";
constexpr std::size_t PAGE_CONSOLIDATION_LIMIT = 10;

bool is_reserved(PageId pid) { return pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID; }

// Whatever fails once a version is installed: the change has happened (later reads see
// it), so the writer hears of success, and durability is for the flush to report. The
// failure is stored as the log's error, which every later write and flush then returns.
void store_failure_after_install(IoBufs& iobufs, PageId pid, const char* step, const DbError& error) {
  VORL_ERROR(kTarget, "{} failed after the new version of pid {} was installed: {}", step, pid, error.display());
  iobufs.record_error(error);
}

// Whether a link that leaves the page's node at `linked` should rather replace the page:
// an earlier version lies in a blob file (a large value set, say) and the node is now
// small enough for the log (that value was removed). Written whole, the page no longer
// counts the blob among its versions, whose file then goes once the page is durable,
// instead of when the page is next consolidated.
bool releases_blob(const Page& page, const Node& linked, std::uint64_t segment_size) {
  bool blob = false;
  for (const CacheInfo& info : page.cache_infos) blob = blob || info.pointer.is_blob();
  return blob && !over_blob_threshold(node_serialized_size(linked), segment_size);
}

}  // namespace

struct PageCache::OwnAccounting {
  PageCache& pc;
  Result<void> operator()(PageId pid, std::span<const CacheInfo> old, const CacheInfo& info) const {
    return pc.log_->iobufs()->accountant_mark_replace(pid, info.lsn, old, info);
  }
};

struct PageCache::OwnLinkAccounting {
  PageCache& pc;
  void operator()(PageId pid, const CacheInfo& info) const { pc.log_->iobufs()->accountant_mark_link(pid, info); }
};

struct PageCache::OwnCleaning {
  PageCache& pc;
  Result<void> operator()(PageId pid, LogOffset segment, EpochGuard& guard) const {
    return pc.rewrite_page(pid, segment, guard);
  }
};

std::string free_refusal_debug(const PageCasOutcome<std::monostate>& outcome) {
  switch (outcome.kind()) {
    case PageCasOutcome<std::monostate>::Kind::Installed: return "Installed";
    case PageCasOutcome<std::monostate>::Kind::Lost: return "Some((" + outcome.view().debug() + ", ()))";
    case PageCasOutcome<std::monostate>::Kind::LostEmpty: break;
  }
  return "None";
}

std::string RootSwap::debug() const {
  if (done) return "Ok(())";
  return stored ? fmt::format("Err(Some({}))", *stored) : std::string("Err(None)");
}

namespace {
// The cached bytes at a clean release above which the freed memory goes back to the kernel.
constexpr std::uint64_t kReleaseMemoryAbove = 64ull << 20;
}  // namespace

PageCache::PageCache(RunningConfig config, io::FileSystem& fs)
    : config_(std::move(config)), fs_(&fs), free_(std::make_shared<FreeIds>()) {}

PageCache::~PageCache() {
  if (!log_ || !started_) return;
  std::shared_ptr<IoBufs> iobufs = log_->iobufs();
  log_.reset();  // the last flush and sync; waits for the write jobs
  if (config_->temporary || !iobufs->released_clean()) return;
  iobufs.reset();
  // The replay below rebuilds the page table's state from the log on its own; the cached
  // pages go first, back to the kernel, so that the process never holds both (the replay
  // runs on whichever thread dropped the cache, whose allocator arena may not be the one
  // the pages came from, and so would not reuse their memory). Only a large cache is worth
  // it: handing memory back costs the process's next allocations their page faults, which
  // made an open after the close of a small database several times slower.
  const std::uint64_t cached = table_.clear();
  lru_.reset();
  if (cached >= kReleaseMemoryAbove) release_free_memory();
  // A clean release records the state the next open would rebuild, so that the durable
  // point covers every acknowledged write: damage anywhere in the log is then Corruption at
  // the next open, never a silent prefix of what this database held.
  try {
    Result<void> recorded = record_release_snapshot(config_, *fs_);
    if (!recorded.ok()) {
      VORL_ERROR(kTarget, "failed to record the snapshot of a clean release: {}", recorded.error().display());
    }
  } catch (const Fatal& f) {
    VORL_ERROR(kTarget, "failed to record the snapshot of a clean release: {}", f.text());
  }
}

std::vector<PageId> PageCache::free_ids() {
  std::vector<PageId> ids = free_->snapshot();
  std::lock_guard lock(max_lock_);
  ids.insert(ids.end(), unlogged_.begin(), unlogged_.end());
  return ids;
}

PageId PageCache::max_pid() {
  std::lock_guard lock(max_lock_);
  return max_;
}

std::string PageCache::ids_debug() {
  return fmt::format("PageCache {{ max: {} free: {} }}", max_pid(), page_ids_debug(free_ids()));
}

PageView PageCache::peek(PageId pid, EpochGuard&) {
  PageSlot& slot = table_.traverse(pid);
  return PageView{slot.load(), &slot};
}

Result<std::uint64_t> PageCache::flush() { return log_->flush(); }

// ---- paging out

Result<void> PageCache::touch(PageId pid, std::uint64_t size, EpochGuard&) {
  std::vector<PageId> out = lru_->touch(pid, size);
  VORL_TRACE(kTarget, "accessed pid {} -> paging out pids {}", pid, page_ids_debug(out));
  if (!out.empty()) evict_pages(std::move(out));
  return {};
}

void PageCache::evict_pages(std::vector<PageId> pids) {
  for (PageId pid : pids) {
    if (is_reserved(pid)) continue;
    PageSlot& slot = table_.traverse(pid);
    std::uint64_t raw = slot.load();
    while (true) {
      if (slot_is_empty(raw)) break;
      const Page& page = *page_of(raw);
      if ((page.update && page.update->is_free()) || page.cache_infos.empty()) break;
      Page* out = Page::make(std::nullopt, page.cache_infos, page.cache_infos.size());
      if (slot.compare_exchange_strong(raw, raw_of(out))) {
        defer_destroy_page(&page);
        break;
      }
      destroy_page(out);  // `raw` now holds the page that won
    }
  }
}

// ---- the page compare-and-swap

template <typename Account>
void PageCache::after_install(const Account& account, PageId pid, const Page& replaced, const Page& installed,
                              const CacheInfo& info, Reservation& r, EpochGuard& guard) {
  defer_destroy_page(&replaced);  // freed only after our guard (and every other) unpins
  Result<void> accounted = account(pid, replaced.cache_infos, info);
  // The message stays valid even when the accountant failed: the page in memory already
  // shows it, and readers may rely on it. The stored error keeps the log from diverging
  // after it.
  complete_installed(pid, r);
  if (!accounted.ok()) store_failure_after_install(*log_->iobufs(), pid, "accounting", accounted.error());
  ignore_result(touch(pid, installed.cache_charge(), guard));  // touch has no failure of its own
}

void PageCache::complete_installed(PageId pid, Reservation& r) {
  Result<std::pair<Lsn, DiskPtr>> completed = r.complete();
  if (!completed.ok())
    store_failure_after_install(*log_->iobufs(), pid, "finishing its log message", completed.error());
}

Result<PageCasOutcome<PageUpdate>> PageCache::cas_page(PageId pid, PageView old, PageUpdate update, bool is_rewrite,
                                                       EpochGuard& guard) {
  return cas_page_with(OwnAccounting{*this}, pid, old, std::move(update), is_rewrite, guard);
}

template <typename Account>
Result<PageCasOutcome<PageUpdate>> PageCache::cas_page_with(const Account& account, PageId pid, PageView old,
                                                            PageUpdate update, bool is_rewrite, EpochGuard& guard) {
  VORL_TRACE(kTarget, "cas_page called on pid {} to {} with old ts {}", pid, update.debug(), old.page().ts());
  const LogKind kind = update.log_kind();
  VORL_TRACE(kTarget, "cas_page on pid {} has log kind: {}", pid, log_kind_name(kind));
  if (kind == LogKind::Link) fatal(fatal_texts::kNonReplacementUsedCas + update.debug());
  prefetch_versions(old.page());  // read once the new version is logged

  Page* fresh = Page::make(std::move(update), {}, 1);
  while (true) {
    Result<Reservation> reserved = log_->reserve(kind, pid, *fresh->update);
    if (!reserved.ok()) {
      destroy_page(fresh);
      return std::move(reserved).error();
    }
    Reservation& r = *reserved;
    const std::uint64_t ts = is_rewrite ? old.page().ts() : old.page().ts() + 1;
    const CacheInfo info{ts, r.lsn(), r.pointer(), r.len()};
    fresh->cache_infos.assign(1, info);
    fresh->fix_charge();

    std::uint64_t expected = old.read;
    if (old.entry->compare_exchange_strong(expected, raw_of(fresh))) {
      VORL_TRACE(kTarget, "cas_page succeeded on pid {}", pid);
      after_install(account, pid, old.page(), *fresh, info, r, guard);
      return PageCasOutcome<PageUpdate>::installed(PageView{raw_of(fresh), old.entry});
    }

    VORL_TRACE(kTarget, "cas_page failed on pid {}", pid);
    Result<void> aborted = r.abort();
    if (!aborted.ok()) {
      destroy_page(fresh);
      return std::move(aborted).error();
    }
    if (slot_is_empty(expected) || page_of(expected)->ts() != old.page().ts() || is_rewrite) {
      PageUpdate back = std::move(*fresh->update);
      destroy_page(fresh);
      return PageCasOutcome<PageUpdate>::lost(PageView{expected, old.entry}, std::move(back));
    }
    VORL_TRACE(kTarget, "retrying CAS on pid {} with same ts of {}", pid, old.page().ts());
    old.read = expected;
  }
}

// ---- link and replace

Result<PageCasOutcome<Link>> PageCache::link(PageId pid, PageView view, Link link, EpochGuard& guard) {
  return link_with(OwnLinkAccounting{*this}, pid, view, std::move(link), guard);
}

template <typename AccountL>
Result<PageCasOutcome<Link>> PageCache::link_with(const AccountL& account, PageId pid, PageView view, Link link,
                                                  EpochGuard& guard) {
  force_metrics();
  VORL_TRACE(kTarget, "linking pid {} with {}", pid, link_debug(link));
  const Page& seen = view.page();
  prefetch_versions(seen);  // read once the new node is built
  if (!seen.update) fatal(fatal_texts::kUnwrapNone);
  if (!seen.update->is_node()) fatal(fatal_texts::kCalledAsNodeOnNonNode + seen.update->debug());
  Node node = node_clone(seen.update->as_node(), 1);  // room for a Set of a new key
  apply_link(node, link);

  if (seen.cache_infos.size() >= PAGE_CONSOLIDATION_LIMIT || releases_blob(seen, node, config_->segment_size)) {
    // Written whole, the node also gathers the strings set since it was last packed into
    // one entry block, and lets go of the bytes of those replaced or removed meanwhile.
    pack_node_entries(node);
    VORL_TRY_ASSIGN(PageCasOutcome<Node> replaced, replace(pid, view, std::move(node), guard));
    if (replaced.is_installed()) return PageCasOutcome<Link>::installed(replaced.view());
    return PageCasOutcome<Link>::lost(replaced.view(), std::move(link));
  }

  // Room for the versions of the page seen and the new one, in the record's allocation.
  Page* fresh = Page::make(PageUpdate::node(std::move(node)), {}, seen.cache_infos.size() + 1);
  PageView expected = view;
  while (true) {
    Result<Reservation> reserved = log_->reserve_link(pid, link);
    if (!reserved.ok()) {
      destroy_page(fresh);
      return std::move(reserved).error();
    }
    Reservation& r = *reserved;
    const Page& base = expected.page();
    const CacheInfo info{base.ts() + 1, r.lsn(), r.pointer(), r.len()};
    // Sized for the one more version at once: a copy made at the base's size would move
    // again on the push. (A retry after movement may find a longer list than the room.)
    fresh->cache_infos.reserve(base.cache_infos.size() + 1);
    fresh->cache_infos.assign(base.cache_infos.begin(), base.cache_infos.end());
    fresh->cache_infos.push_back(info);
    fresh->fix_charge();

    std::uint64_t raw = expected.read;
    if (expected.entry->compare_exchange_strong(raw, raw_of(fresh))) {
      VORL_TRACE(kTarget, "link of pid {} succeeded", pid);
      defer_destroy_page(&base);
      if (base.cache_infos.empty()) fatal(fatal_texts::kUnwrapNone);
      if (base.cache_infos.back().lsn == 0) {
        fatal(fatal_texts::kAssertLinkedLsnNonZero);
      }
      account(pid, info);
      complete_installed(pid, r);
      ignore_result(touch(pid, fresh->cache_charge(), guard));
      return PageCasOutcome<Link>::installed(PageView{raw_of(fresh), expected.entry});
    }

    Result<void> aborted = r.abort();
    if (!aborted.ok()) {
      destroy_page(fresh);
      return std::move(aborted).error();
    }
    if (!slot_is_empty(raw) && page_of(raw)->ts() == base.ts()) {
      VORL_TRACE(kTarget, "link of pid {} failed due to movement, retrying", pid);
      expected.read = raw;
      continue;
    }
    VORL_TRACE(kTarget, "link of pid {} failed due to new update", pid);
    destroy_page(fresh);
    return PageCasOutcome<Link>::lost(PageView{raw, expected.entry}, std::move(link));
  }
}

Result<PageCasOutcome<Node>> PageCache::replace(PageId pid, PageView view, Node node, EpochGuard& guard) {
  return replace_with(OwnAccounting{*this}, OwnCleaning{*this}, pid, view, std::move(node), guard);
}

template <typename Account, typename Clean>
Result<PageCasOutcome<Node>> PageCache::replace_with(const Account& account, const Clean& clean, PageId pid,
                                                     PageView view, Node node, EpochGuard& guard) {
  force_metrics();
  VORL_TRACE(kTarget, "replacing pid {} with {}", pid, node_debug(node));
  VORL_TRY_ASSIGN(PageCasOutcome<PageUpdate> outcome,
                  cas_page_with(account, pid, view, PageUpdate::node(std::move(node)), false, guard));

  // One step of segment cleaning per replacement, won or lost. It is not the writer's
  // step: a failure leaves the replacement's outcome as it is, and the page goes back to
  // the cleaner for the flusher to try again.
  const std::shared_ptr<SegmentCleaner>& cleaner = log_->iobufs()->cleaner();
  if (auto job = cleaner->pop()) {
    Result<void> cleaned = clean(job->first, job->second, guard);
    if (!cleaned.ok()) {
      VORL_ERROR(kTarget, "failed to move pid {} out of segment {} after a replace: {}", job->first, job->second,
                 cleaned.error().display());
      cleaner->retry_later(job->first, job->second);
    }
  }

  if (outcome.is_installed()) return PageCasOutcome<Node>::installed(outcome.view());
  if (outcome.is_lost_empty()) fatal(fatal_texts::kUnwrapNone);
  PageUpdate back = outcome.take_value();
  if (!back.is_node()) fatal(fatal_texts::kUnreachable);
  return PageCasOutcome<Node>::lost(outcome.view(), std::move(back.as_node_mut()));
}

// The ones a test reaches through testing::Internals.
template Result<PageCasOutcome<Node>> PageCache::replace_with<PageCache::AccountReplace, PageCache::CleanStep>(
    const AccountReplace&, const CleanStep&, PageId, PageView, Node, EpochGuard&);
template Result<PageCasOutcome<Link>> PageCache::link_with<PageCache::AccountLink>(const AccountLink&, PageId, PageView,
                                                                                   Link, EpochGuard&);

// ---- allocation and freeing

Result<std::pair<PageId, PageView>> PageCache::allocate_page(PageUpdate update, EpochGuard& guard) {
  std::unique_lock<SpinMutex> max_guard;
  PageId pid = 0;
  PageView expected;
  if (std::optional<PageId> reused = free_->pop()) {
    pid = *reused;
    VORL_TRACE(kTarget, "re-allocating pid {}", pid);
    PageSlot& slot = table_.traverse(pid);
    expected = PageView{slot.load(), &slot};
    if (expected.is_empty()) fatal(fmt::format(fatal_texts::kExpectedFindExistingStack, pid));
    const Page& page = expected.page();
    if (!((page.update && page.update->is_free()) || page.cache_infos.empty())) {
      fatal(fmt::format(fatal_texts::kFailedReAllocatePid, pid, expected.debug()));
    }
  } else {
    max_guard = std::unique_lock(max_lock_);
    if (!unlogged_.empty()) {
      // An id whose first allocation failed: filled before any higher id is taken.
      pid = unlogged_.back();
      unlogged_.pop_back();
      VORL_TRACE(kTarget, "re-allocating pid {}", pid);
      PageSlot& slot = table_.traverse(pid);
      expected = PageView{slot.load(), &slot};
    } else {
      pid = max_++;
      VORL_TRACE(kTarget, "allocating pid {} for the first time", pid);
      auto [slot, page] = table_.insert(pid, Page{});
      expected = PageView{raw_of(page), slot};
    }
  }

  Result<PageCasOutcome<PageUpdate>> outcome = cas_page(pid, expected, std::move(update), false, guard);
  if (!outcome.ok()) {
    // Nothing was installed: the id goes back for reuse. An id that never had a version
    // stays under max (still held), so no higher id is logged while it is a hole in the
    // logged ids: a later open would find the hole and fail.
    if (expected.entry->load() == expected.read) {
      if (max_guard.owns_lock()) {
        unlogged_.push_back(pid);
      } else {
        free_->push(pid);
      }
    }
    return std::move(outcome).error();
  }
  if (!outcome->is_installed()) {
    fatal(fmt::format(fatal_texts::kAllocationInstallFailed, pid,
                      outcome->is_lost() ? "Some(" + outcome->view().debug() + ")" : std::string("None")));
  }
  return std::make_pair(pid, outcome->view());
}

Result<PageCasOutcome<std::monostate>> PageCache::free_page(PageId pid, PageView view, EpochGuard& guard) {
  VORL_TRACE(kTarget, "attempting to free pid {}", pid);
  if (is_reserved(pid)) {
    return DbError::unsupported(
        "you are not able to free the first couple pages, which are allocated for system internal purposes");
  }
  // Checked here, not only in the deferred push, where a fatal error could not unwind.
  if (!view.is_empty() && view.page().update && view.page().update->is_free()) {
    fatal(fmt::format(fatal_texts::kPidDoubleFreed, pid));
  }
  VORL_TRY_ASSIGN(PageCasOutcome<PageUpdate> outcome, cas_page(pid, view, PageUpdate::free(), false, guard));
  if (outcome.is_lost()) return PageCasOutcome<std::monostate>::lost(outcome.view(), std::monostate{});
  if (outcome.is_lost_empty()) return PageCasOutcome<std::monostate>::lost_empty();
  // Reuse only once every reader that may still see the old version has unpinned.
  epoch::defer([free = free_, pid] { free->push(pid); });
  return PageCasOutcome<std::monostate>::installed(outcome.view());
}

// ---- META and counter pages

Result<PageView> PageCache::get_meta_page(EpochGuard&) {
  VORL_TRACE(kTarget, "getting page iter for META");
  PageSlot& slot = table_.traverse(META_PID);
  PageView view{slot.load(), &slot};
  if (view.is_empty() || !view.page().update) {
    return DbError::reportable_bug("failed to retrieve META page which should always be present");
  }
  return view;
}

Result<std::pair<PageView, std::uint64_t>> PageCache::get_idgen(EpochGuard&) {
  VORL_TRACE(kTarget, "getting page iter for idgen");
  PageSlot& slot = table_.traverse(COUNTER_PID);
  PageView view{slot.load(), &slot};
  if (view.is_empty() || !view.page().update) {
    return DbError::reportable_bug("failed to retrieve counter page which should always be present");
  }
  return std::make_pair(view, view.page().update->as_counter());
}

Result<RootSwap> PageCache::swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                              EpochGuard& guard) {
  while (true) {
    VORL_TRY_ASSIGN(PageView view, get_meta_page(guard));
    const Meta& meta = view.page().update->as_meta();
    const std::optional<PageId> current = meta_lookup(meta, name);
    if (current != expected) return RootSwap{false, current};
    Meta copy = meta;
    if (auto it = copy.inner.find(name); it != copy.inner.end()) {
      it->second = new_root;
    } else {
      copy.inner.emplace(SharedBytes(name), new_root);
    }
    Result<PageCasOutcome<PageUpdate>> outcome =
        cas_page(META_PID, view, PageUpdate::meta(std::move(copy)), false, guard);
    if (!outcome.ok()) return std::move(outcome).error();
    if (outcome->is_installed()) return RootSwap{true, std::nullopt};
    if (outcome->is_lost_empty()) {
      return DbError::reportable_bug(
          "replacing the META page has failed because the pagecache does not think it currently exists.");
    }
  }
}

// ---- the rewrite for segment cleaning

Result<void> PageCache::rewrite_page(PageId pid, LogOffset segment_offset, EpochGuard& guard) {
  force_metrics();
  VORL_TRACE(kTarget, "rewriting pid {}", pid);
  const std::uint64_t s = config_->segment_size;
  // The target segment as a range of offsets: a version lies in it when its offset is less
  // than s past the start (one unsigned compare instead of a division per version).
  const LogOffset target_start = segment_offset / s * s;
  PageSlot& slot = table_.traverse(pid);

  while (true) {
    PageView loaded{slot.load(), &slot};
    if (loaded.is_empty()) fatal(fmt::format(fatal_texts::kRewritingPidFailedNo, pid));
    const Page& page = loaded.page();
    bool in_target = false;
    for (const CacheInfo& ci : page.cache_infos) in_target = in_target || ci.pointer.offset() - target_start < s;
    if (!in_target) return {};

    const bool blob_only = page.cache_infos.size() == 1 && page.cache_infos[0].pointer.is_blob();
    VORL_TRY_ASSIGN(bool moved,
                    blob_only ? move_blob_pointer(pid, loaded, guard) : rewrite_current_version(pid, slot, guard));
    if (moved) return {};
  }
}

Result<bool> PageCache::move_blob_pointer(PageId pid, const PageView& loaded, EpochGuard& guard) {
  VORL_TRACE(kTarget, "rewriting blob with pid {}", pid);
  const Page& page = loaded.page();
  const CacheInfo& old = page.cache_infos[0];
  const Lsn blob = old.pointer.blob_lsn();
  const BlobPointerBody body(blob);
  VORL_TRY_ASSIGN(Reservation r, log_->reserve_message(pid == META_PID ? MessageKind::BlobMeta : MessageKind::BlobNode,
                                                       pid, body, false, blob));
  const CacheInfo info{old.ts, r.lsn(), DiskPtr::blob_at(r.pointer().offset(), blob), r.len()};
  Page* fresh = Page::make(page.update, std::span<const CacheInfo>(&info, 1), 1);
  fresh->fix_charge();
  std::uint64_t raw = loaded.read;
  if (loaded.entry->compare_exchange_strong(raw, raw_of(fresh))) {
    after_install(OwnAccounting{*this}, pid, page, *fresh, info, r, guard);
    VORL_TRACE(kTarget, "rewriting pid {} succeeded", pid);
    return true;
  }
  destroy_page(fresh);
  VORL_TRY(r.abort());
  VORL_TRACE(kTarget, "rewriting pid {} failed", pid);
  return false;
}

Result<bool> PageCache::rewrite_current_version(PageId pid, PageSlot& slot, EpochGuard& guard) {
  VORL_TRACE(kTarget, "rewriting page with pid {}", pid);
  std::optional<PageUpdate> update;
  PageView view;
  if (pid == COUNTER_PID) {
    VORL_TRY_ASSIGN(auto idgen, get_idgen(guard));
    view = idgen.first;
    update = PageUpdate::counter(idgen.second);
  } else if (pid == META_PID) {
    VORL_TRY_ASSIGN(view, get_meta_page(guard));
    if (!view.page().update) fatal(fatal_texts::kUnwrapNone);
    update = PageUpdate::meta(view.page().update->as_meta());
  } else {
    VORL_TRY_ASSIGN(std::optional<PageView> got, get(pid, guard));
    if (got) {
      view = *got;
      if (!view.page().update) fatal(fatal_texts::kUnwrapNone);
      update = PageUpdate::node(node_clone(view.page().update->as_node()));
    } else {
      view = PageView{slot.load(), &slot};
      if (view.is_empty()) fatal(fatal_texts::kExpectedPageMissingRewrite);
      const Page& now = view.page();
      if (!(now.update && now.update->is_free()) && !now.cache_infos.empty()) {
        VORL_DEBUG(kTarget,
                   "when rewriting pid {} we encountered a rewritten node with a link {} that we previously "
                   "witnessed a Free for (PageCache::get returned None), assuming we can just return now since the "
                   "Free was replace'd",
                   pid, now.update ? "Some(" + now.update->debug() + ")" : std::string("None"));
        return true;
      }
      update = PageUpdate::free();
    }
  }
  VORL_TRY_ASSIGN(PageCasOutcome<PageUpdate> outcome, cas_page(pid, view, std::move(*update), true, guard));
  VORL_TRACE(kTarget, "rewriting pid {} success: {}", pid, outcome.is_installed());
  return outcome.is_installed();
}

}  // namespace vorl
