#pragma once
// MemPages: the page cache's compare-and-swap semantics over the page table, without a
// log. Every page lives in memory for the store's life; nothing is durable. The tree
// tests run the trees on it, apart from the page cache.
//
// Each change builds a new Page and swaps the slot against the exact PageView the writer
// read (seq_cst, as the page table publishes pages); a replaced Page is destroyed through
// epoch-deferred reclamation, so views stay readable while their guard is pinned. A freed
// id goes back to the free ids only after every reader pinned at the free has unpinned.
#include <memory>
#include <mutex>
#include <set>

#include "pagecache/page_cache.h"
#include "pagecache/pagetable.h"

namespace vorl {

class MemPages final : public PageOps {
 public:
  // Makes the META page (empty) and the counter page.
  MemPages();
  ~MemPages() override;

  Result<std::optional<PageView>> get(PageId pid, EpochGuard& guard) override;
  Result<PageCasOutcome<Link>> link(PageId pid, PageView view, Link link, EpochGuard& guard) override;
  Result<PageCasOutcome<Node>> replace(PageId pid, PageView view, Node node, EpochGuard& guard) override;
  Result<std::pair<PageId, PageView>> allocate_page(PageUpdate update, EpochGuard& guard) override;
  Result<PageCasOutcome<std::monostate>> free_page(PageId pid, PageView view, EpochGuard& guard) override;
  Result<PageView> get_meta_page(EpochGuard& guard) override;
  Result<RootSwap> swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                     EpochGuard& guard) override;
  std::string ids_debug() override;

  // Ids handed out and not freed (the META and counter pages included).
  std::size_t pages_in_use();

 private:
  struct Ids {
    std::mutex lock;
    PageId max = 0;          // next never-used id
    std::set<PageId> free;   // reusable ids, the largest taken first
  };

  // Swaps `page` in for `view`; Lost with the view now current otherwise.
  bool install(PageView& view, Page page);

  PageTable table_;
  std::shared_ptr<Ids> ids_;
};

}  // namespace vorl
