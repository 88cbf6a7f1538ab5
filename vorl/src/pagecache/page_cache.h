#pragma once
// The page cache: every page of the engine (tree nodes, the META page of tree roots, the
// id-generator counter) as an immutable Page in a page-table slot, changed only by
// compare-and-swap of the slot against the PageView a writer read. Each change is logged
// (a whole version, or a link fragment) before it is installed; cold pages are paged out
// and read back from the log on the next access; pages in segments being cleaned are
// rewritten at the log's end; recovery rebuilds the table from the newest snapshot and the
// log after it.
//
// The tree layer reaches the page cache only through PageOps, so a test can put a
// decorator between the two (for instance one that loses races on purpose).
//
// Every operation runs on the caller's thread with the caller's EpochGuard pinned for its
// whole duration. A PageView handed out stays readable until that guard is released, even
// after the slot has moved on. Lost races are not errors: they come back as Lost (the
// view now current and the caller's value), and the caller re-reads and decides again.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/config.h"
#include "base/meta.h"
#include "base/node.h"
#include "base/spin_mutex.h"
#include "pagecache/page.h"
#include "pagecache/page_id_list.h"
#include "pagecache/pagetable.h"
#include "pagecache/snapshot.h"
#include "platform/epoch.h"
#include "platform/file.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

class Log;
class Lru;
class FreeIds;
class Reservation;

namespace testing {
struct Internals;
}  // namespace testing

// The guard a tree operation takes before its first page read and keeps until its result
// is built: an epoch pin, so no version read under it is destroyed meanwhile, and the page
// ids it read and wrote. Lives on one thread; never across a suspension.
class EpochGuard {
 public:
  EpochGuard() : pin_(epoch::pin()) {}
  EpochGuard(EpochGuard&&) noexcept = default;
  EpochGuard& operator=(EpochGuard&&) = delete;
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

  PageIdList read;
  PageIdList written;

 private:
  epoch::Guard pin_;
};

// The result of a compare-and-swap of a page-table slot. T is what the caller passed and
// gets back on a lost race: the PageUpdate of cas_page, the Link of link, the Node of
// replace, nothing (std::monostate) for free_page.
template <typename T>
class PageCasOutcome {
 public:
  enum class Kind : std::uint8_t { Installed, Lost, LostEmpty };

  static PageCasOutcome installed(PageView view) { return PageCasOutcome(Kind::Installed, view, std::nullopt); }
  static PageCasOutcome lost(PageView current, T value) {
    return PageCasOutcome(Kind::Lost, current, std::optional<T>(std::move(value)));
  }
  // Never produced by this page cache; kept for the callers' exhaustive handling.
  static PageCasOutcome lost_empty() { return PageCasOutcome(Kind::LostEmpty, PageView{}, std::nullopt); }

  Kind kind() const noexcept { return kind_; }
  bool is_installed() const noexcept { return kind_ == Kind::Installed; }
  bool is_lost() const noexcept { return kind_ == Kind::Lost; }
  bool is_lost_empty() const noexcept { return kind_ == Kind::LostEmpty; }

  // Installed: the view of the new page. Lost: the view of the page now in the slot.
  const PageView& view() const noexcept { return view_; }
  // Lost: the caller's value, unchanged.
  T& value() & { return *value_; }
  T take_value() { return std::move(*value_); }

 private:
  PageCasOutcome(Kind kind, PageView view, std::optional<T> value)
      : kind_(kind), view_(view), value_(std::move(value)) {}
  Kind kind_;
  PageView view_;
  std::optional<T> value_;
};

// The debug text of free_page's lost-race result: "None" (LostEmpty) or
// "Some((PageView { .. }, ()))" (Lost). Installed prints "Installed".
std::string free_refusal_debug(const PageCasOutcome<std::monostate>& outcome);

// The result of swap_root_in_meta: done, or refused with the root now stored under the
// name (none when the name is absent).
struct RootSwap {
  bool done = false;
  std::optional<PageId> stored;  // refused only

  // "Ok(())", "Err(Some(7))" or "Err(None)"
  std::string debug() const;
};

// What the tree layer uses of the page cache.
class PageOps {
 public:
  virtual ~PageOps() = default;

  // The page's current version, read back from the log first when it was paged out. None
  // when the slot is empty, the page is Free, or it has no versions yet. Pages 0, 1 and
  // BATCH_MANIFEST_PID are refused with Unsupported (use get_meta_page).
  virtual Result<std::optional<PageView>> get(PageId pid, EpochGuard& guard) = 0;

  // Appends `link` to the node page that `view` (from get) shows. Installed: the new
  // view, whose node has the link applied. Lost: another writer added a version since
  // the read; the view now current and `link` come back. A page that already has 10
  // versions is consolidated instead: the node with the link applied replaces it.
  virtual Result<PageCasOutcome<Link>> link(PageId pid, PageView view, Link link, EpochGuard& guard) = 0;

  // Installs `node` as the page's new whole version, expecting `view`; then moves at
  // most one page out of a segment being cleaned (whose failure is returned instead).
  virtual Result<PageCasOutcome<Node>> replace(PageId pid, PageView view, Node node, EpochGuard& guard) = 0;

  // Gives a page id its first version `update` (a Node from the trees): the largest freed
  // id first, else the next never-used one.
  virtual Result<std::pair<PageId, PageView>> allocate_page(PageUpdate update, EpochGuard& guard) = 0;

  // Turns the page into a Free version, expecting `view`; the id is reused only after
  // every reader that may still see the old version has left its epoch. Installed means
  // freed. Pages 0, 1 and BATCH_MANIFEST_PID are refused with Unsupported.
  virtual Result<PageCasOutcome<std::monostate>> free_page(PageId pid, PageView view, EpochGuard& guard) = 0;

  // The META page (its update is a Meta); ReportableBug when it does not exist.
  virtual Result<PageView> get_meta_page(EpochGuard& guard) = 0;

  // Sets the root of tree `name` to `new_root` in the META page when the stored root is
  // `expected` (none: the name must be absent). Retries lost races by itself.
  virtual Result<RootSwap> swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                             EpochGuard& guard) = 0;

  // The tree dump's line on page ids: "PageCache { max: 9 free: [4, 7] }", the next
  // never-used id and the freed ids.
  virtual std::string ids_debug() { return "PageCache { max: ? free: ? }"; }

  // A hint that these pages are about to be read: starts their loads so that the reads'
  // misses overlap. Changes nothing; reads the pages only as far as it takes to find the
  // blocks a read of them goes on to (which `guard`, pinned, keeps alive).
  virtual void prefetch(std::span<const PageId> pids, EpochGuard& guard) noexcept {
    (void)pids;
    (void)guard;
  }
};

class PageCache final : public PageOps {
 public:
  ~PageCache() override;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // ---- PageOps
  Result<std::optional<PageView>> get(PageId pid, EpochGuard& guard) override;
  Result<PageCasOutcome<Link>> link(PageId pid, PageView view, Link link, EpochGuard& guard) override;
  Result<PageCasOutcome<Node>> replace(PageId pid, PageView view, Node node, EpochGuard& guard) override;
  Result<std::pair<PageId, PageView>> allocate_page(PageUpdate update, EpochGuard& guard) override;
  Result<PageCasOutcome<std::monostate>> free_page(PageId pid, PageView view, EpochGuard& guard) override;
  Result<PageView> get_meta_page(EpochGuard& guard) override;
  Result<RootSwap> swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                     EpochGuard& guard) override;
  std::string ids_debug() override;
  void prefetch(std::span<const PageId> pids, EpochGuard& guard) noexcept override;

  // ---- the rest of the engine

  // Installs `update` (Node, Meta, Counter or Free) as the page's whole new version,
  // expecting `old`. With `is_rewrite` the version only moves in the log: it keeps the
  // page's ts and a lost race returns at once.
  Result<PageCasOutcome<PageUpdate>> cas_page(PageId pid, PageView old, PageUpdate update, bool is_rewrite,
                                              EpochGuard& guard);
  // The counter page and its value; ReportableBug when it does not exist.
  Result<std::pair<PageView, std::uint64_t>> get_idgen(EpochGuard& guard);
  // Reads one version of a page from the log or its blob file, once its lsn is durable.
  Result<PageUpdate> pull(PageId pid, Lsn lsn, DiskPtr pointer);
  // Moves page `pid` out of the segment at `segment_offset`: rewrites it at the log's end
  // when it still has a version there.
  Result<void> rewrite_page(PageId pid, LogOffset segment_offset, EpochGuard& guard);
  // Asks for what the rewrites of the next cleaning steps will read, a step further for
  // each id: ahead[0]'s version list and node (its record was asked for a step before),
  // ahead[1]'s record (its slot likewise), ahead[2]'s slot, so that a rewrite does not
  // wait for the misses of the chain slot, record, version list one after the other.
  // 0 stands for no id; ids past the third are not looked at. Changes nothing; `guard`,
  // pinned, keeps the records it reads alive. For a thread that cleans step after step
  // (the flusher): a writer's single step per replace would only wait on its loads.
  void prefetch_cleaning(std::span<const PageId> ahead, EpochGuard& guard) const noexcept;
  // Makes everything reserved so far durable; 0 when nothing was pending.
  Result<std::uint64_t> flush();

  const RunningConfig& config() const noexcept { return config_; }
  Log& log() noexcept { return *log_; }
  // Whether the META and counter pages were found on disk at start.
  bool reopened() const noexcept { return reopened_; }
  std::uint64_t idgen() const noexcept { return idgen_; }
  std::uint64_t idgen_persisted() const noexcept { return idgen_persisted_; }
  // Pages out `pids` (their update goes, their versions stay); reserved and Free pages and
  // pages without versions are skipped.
  void evict_pages(std::vector<PageId> pids);

  // Inspection for tests: the ids waiting to be handed out again (freed ones, then those
  // whose first allocation failed), the next never-used id, and the slot of a page as it
  // is (no read-back of a paged-out page).
  std::vector<PageId> free_ids();
  PageId max_pid();
  PageView peek(PageId pid, EpochGuard& guard);

 private:
  friend Result<std::shared_ptr<PageCache>> pagecache_start(RunningConfig config, io::FileSystem& fs);
  // Tests reach the accounting step through it.
  friend struct testing::Internals;
  PageCache(RunningConfig config, io::FileSystem& fs);

  // The LRU's verdict after an access of `pid` with `size` bytes: pages out what it chose.
  Result<void> touch(PageId pid, std::uint64_t size, EpochGuard& guard);

  // The steps around an install that tests may replace (through testing::Internals): the
  // accountant learning of a whole new version (`info` replaced every version in `old`)
  // or of a link, and the cleaning step after a replace. The engine's own are the Own*
  // structs, called directly; the instantiations over the std::function types below let
  // a test put a failing one in their place.
  struct OwnAccounting;
  struct OwnLinkAccounting;
  struct OwnCleaning;
  using AccountReplace = std::function<Result<void>(PageId pid, std::span<const CacheInfo> old, const CacheInfo& info)>;
  using AccountLink = std::function<void(PageId pid, const CacheInfo& info)>;
  using CleanStep = std::function<Result<void>(PageId pid, LogOffset segment, EpochGuard& guard)>;
  // cas_page, link and replace with those steps.
  template <typename Account>
  Result<PageCasOutcome<PageUpdate>> cas_page_with(const Account& account, PageId pid, PageView old, PageUpdate update,
                                                   bool is_rewrite, EpochGuard& guard);
  template <typename AccountL>
  Result<PageCasOutcome<Link>> link_with(const AccountL& account, PageId pid, PageView view, Link link,
                                         EpochGuard& guard);
  template <typename Account, typename Clean>
  Result<PageCasOutcome<Node>> replace_with(const Account& account, const Clean& clean, PageId pid, PageView view,
                                            Node node, EpochGuard& guard);
  // What follows the install of `installed`, `info`'s version of `pid`, over `replaced`:
  // the old version is freed once every reader has unpinned, the accountant learns what
  // moved, the version's message `r` is finished, and the LRU hears of the access. The version is in
  // whatever happens here: a failure is logged and stored as the log's error (so nothing
  // after it is written or reported durable), never returned to the writer.
  template <typename Account>
  void after_install(const Account& account, PageId pid, const Page& replaced, const Page& installed,
                     const CacheInfo& info, Reservation& r, EpochGuard& guard);
  // Finishes the message of an installed version; see after_install.
  void complete_installed(PageId pid, Reservation& r);

  // The two cases of rewrite_page. True once the page has no version left to move, false
  // when it changed meanwhile (the caller looks again).
  // A page whose one version lies in a blob file: only its pointer message moves.
  Result<bool> move_blob_pointer(PageId pid, const PageView& loaded, EpochGuard& guard);
  // Any other page: its current version is logged again, keeping its ts.
  Result<bool> rewrite_current_version(PageId pid, PageSlot& slot, EpochGuard& guard);

  // Installs one page per entry of the recovered snapshot (Corruption for a hole), except
  // the meta and counter pages, which go to `held` without their content: they are read
  // from the log (load_held_pages) once it has started.
  Result<void> load_snapshot(const Snapshot& snapshot, std::vector<std::pair<PageId, Page>>& held);
  Result<void> load_held_pages(std::vector<std::pair<PageId, Page>> held);

  RunningConfig config_;
  io::FileSystem* fs_;
  PageTable table_;
  SpinMutex max_lock_;
  PageId max_ = 0;  // next never-used id; guarded by max_lock_
  // Ids below max_ whose first version could not be logged, handed out before max_ grows;
  // guarded by max_lock_.
  std::vector<PageId> unlogged_;
  std::shared_ptr<FreeIds> free_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<Lru> lru_;
  std::uint64_t idgen_ = 0;
  std::uint64_t idgen_persisted_ = 0;
  std::mutex idgen_persist_lock_;
  bool reopened_ = false;
  bool started_ = false;  // set once pagecache_start succeeded
};

// Builds the page cache of an open database from what is on disk: the newest snapshot,
// advanced over the log written after it (written back as a new snapshot file when it
// moved), the segment accountant and log buffers, and one page per page id (META and
// counter read back, every other page paged out). Makes the META and counter pages on a
// fresh database. `fs` serves every file; it must outlive the page cache.
Result<std::shared_ptr<PageCache>> pagecache_start(RunningConfig config, io::FileSystem& fs = io::real_fs());

}  // namespace vorl
