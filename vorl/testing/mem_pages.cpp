// g++ 12 reports a false maybe-uninitialized inside std::variant's moves of page updates
// under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "mem_pages.h"

#include <fmt/format.h>

#include "base/serialization.h"
#include "platform/epoch.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

// A page's versions never grow beyond this many; one more link replaces the whole node.
constexpr std::size_t kConsolidationLimit = 10;

// Gives a new version a timestamp one above `ts`: a slot with no earlier version passes 0 and
// starts at 1. The other two fixed values are the same for every version, as this store writes no
// log to point into.
CacheInfo next_info(std::uint64_t ts, std::uint64_t size) {
  return CacheInfo{ts + 1, 0, DiskPtr::inline_at(0), size};
}

// Whatever is neither node nor meta counts as 1, the size the constructor gives the counter and
// free_page gives a Free version.
std::uint64_t logged_size(const PageUpdate& update) {
  if (update.is_node()) return node_serialized_size(update.as_node());
  if (update.is_meta()) return meta_serialized_size(update.as_meta());
  return 1;
}

// Both get and free_page go through this check, so the META page can be read only through
// get_meta_page.
Result<void> refuse_reserved(PageId pid) {
  if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) {
    return DbError::unsupported("you are not able to free the first couple pages, which are allocated for system internal purposes");
  }
  return {};
}

}  // namespace

MemPages::MemPages() : ids_(std::make_shared<Ids>()) {
  Page meta;
  meta.update = PageUpdate::meta(Meta{});
  meta.cache_infos.push_back(next_info(0, 1));
  table_.insert(META_PID, std::move(meta));
  Page counter;
  counter.update = PageUpdate::counter(0);
  counter.cache_infos.push_back(next_info(0, 1));
  table_.insert(COUNTER_PID, std::move(counter));
  // Ids 0 and 1 count as handed out: a fresh store reports two pages in use, and the first
  // allocate_page returns 2.
  ids_->max = 2;
}

MemPages::~MemPages() {
  // Deferred destructions and id returns may still point into this store.
  epoch::flush();
}

// On success `view` shows the new version; on failure it shows the version that won. `page` is
// used up either way, so a caller that must hand its node or link back on a loss keeps its own
// copy.
bool MemPages::install(PageView& view, Page page) {
  const Page* fresh = new Page(std::move(page));
  std::uint64_t expected = view.read;
  // The strong form does not fail spuriously, so false means the slot really changed; `expected`
  // then holds its current value.
  if (view.entry->compare_exchange_strong(expected, raw_of(fresh))) {
    if (!slot_is_empty(view.read)) defer_destroy_page(page_of(view.read));
    view.read = raw_of(fresh);
    return true;
  }
  // No reader ever saw this page, so it is destroyed at once and not through the epoch.
  destroy_page(fresh);
  view.read = expected;
  return false;
}

Result<std::optional<PageView>> MemPages::get(PageId pid, EpochGuard&) {
  VORL_TRY(refuse_reserved(pid));
  PageSlot& slot = table_.traverse(pid);
  PageView view{slot.load(), &slot};
  if (view.is_empty() || !view->update || view->update->is_free()) return std::optional<PageView>();
  return std::optional<PageView>(view);
}

// Each version holds the whole node with the link already applied. Only `cache_infos` grows like a
// chain of fragments. The view must show a node.
Result<PageCasOutcome<Link>> MemPages::link(PageId, PageView view, Link link, EpochGuard&) {
  const Page& old = view.page();
  Node node = node_clone(old.update->as_node());
  apply_link(node, link);
  Page page;
  // A replaced node has one entry, nine links bring it to ten, and the tenth link starts again
  // with a single entry sized for the whole node.
  if (old.cache_infos.size() >= kConsolidationLimit) {
    page.cache_infos.push_back(next_info(old.ts(), node_serialized_size(node)));
  } else {
    page.cache_infos = old.cache_infos;
    page.cache_infos.push_back(next_info(old.ts(), link_serialized_size(link)));
  }
  page.update = PageUpdate::node(std::move(node));
  if (install(view, std::move(page))) return PageCasOutcome<Link>::installed(view);
  return PageCasOutcome<Link>::lost(view, std::move(link));
}

Result<PageCasOutcome<Node>> MemPages::replace(PageId, PageView view, Node node, EpochGuard&) {
  Page page;
  page.cache_infos.push_back(next_info(view.page().ts(), node_serialized_size(node)));
  // The node is cloned because a lost install destroys the page, and the caller gets the original
  // back to retry.
  page.update = PageUpdate::node(node_clone(node));
  if (install(view, std::move(page))) return PageCasOutcome<Node>::installed(view);
  return PageCasOutcome<Node>::lost(view, std::move(node));
}

Result<std::pair<PageId, PageView>> MemPages::allocate_page(PageUpdate update, EpochGuard&) {
  PageId pid;
  {
    // The lock covers only the choice of the id; once taken, no other allocation can pick it, so
    // the slot is handled outside.
    std::lock_guard lock(ids_->lock);
    if (!ids_->free.empty()) {
      auto last = std::prev(ids_->free.end());
      pid = *last;
      ids_->free.erase(last);
    } else {
      pid = ids_->max++;
    }
  }
  PageSlot& slot = table_.traverse(pid);
  PageView view{slot.load(), &slot};
  Page page;
  // A reused id continues from its Free version, so timestamps in a slot keep rising: freed at 7,
  // allocated again at 8. The size must be taken before `update` is moved from below.
  page.cache_infos.push_back(next_info(view.is_empty() ? 0 : view->ts(), logged_size(update)));
  page.update = std::move(update);
  if (view.is_empty()) {
    auto [entry, installed] = table_.insert(pid, std::move(page));
    return std::pair<PageId, PageView>(pid, PageView{raw_of(installed), entry});
  }
  // The id is ours alone: its Free version is replaced without a race.
  if (!install(view, std::move(page))) fatal("a freed page id changed while it was free");
  return std::pair<PageId, PageView>(pid, view);
}

Result<PageCasOutcome<std::monostate>> MemPages::free_page(PageId pid, PageView view, EpochGuard&) {
  VORL_TRY(refuse_reserved(pid));
  Page page;
  page.cache_infos.push_back(next_info(view.page().ts(), 1));
  page.update = PageUpdate::free();
  if (!install(view, std::move(page))) return PageCasOutcome<std::monostate>::lost(view, std::monostate{});
  std::shared_ptr<Ids> ids = ids_;
  // A pinned reader may still hold this id; reusing it now could show that reader an unrelated
  // page. The closure shares ownership of Ids instead of pointing at the store.
  epoch::defer([ids, pid] {
    std::lock_guard lock(ids->lock);
    ids->free.insert(pid);
  });
  return PageCasOutcome<std::monostate>::installed(view);
}

Result<PageView> MemPages::get_meta_page(EpochGuard&) {
  PageSlot& slot = table_.traverse(META_PID);
  return PageView{slot.load(), &slot};
}

Result<RootSwap> MemPages::swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                             EpochGuard& guard) {
  for (;;) {
    VORL_TRY_ASSIGN(PageView view, get_meta_page(guard));
    const Meta& meta = view->update->as_meta();
    std::optional<PageId> stored = meta_lookup(meta, name);
    // A different stored root ends the call and is reported. A lost install only loops, because
    // the META page may have changed for another name; the root is compared again on the new
    // version.
    if (stored != expected) return RootSwap{false, stored};
    // Readers may be looking at the installed Meta, so the change is made on a copy.
    Meta changed = meta;
    changed.inner.insert_or_assign(SharedBytes(name), new_root);
    Page page;
    page.cache_infos.push_back(next_info(view->ts(), meta_serialized_size(changed)));
    page.update = PageUpdate::meta(std::move(changed));
    if (install(view, std::move(page))) return RootSwap{true, std::nullopt};
  }
}

std::string MemPages::ids_debug() {
  std::lock_guard lock(ids_->lock);
  return fmt::format("PageCache {{ max: {} free: [{}] }}", ids_->max, fmt::join(ids_->free, ", "));
}

// A freed id still counts until its deferred return has run. With max 5 and one id returned, the
// result is 4.
std::size_t MemPages::pages_in_use() {
  std::lock_guard lock(ids_->lock);
  return ids_->max - ids_->free.size();
}

}  // namespace vorl
