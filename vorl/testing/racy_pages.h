#pragma once
// RacyPages: a PageOps decorator that loses link and replace races on purpose, so tests
// drive every retry path of the trees without threads.
//
// A lost call first installs an unchanged copy of the page's node through the inner
// store, as a concurrent writer that changed nothing would, and then reports Lost: the
// caller's view is stale afterwards exactly as after a real lost race.
#include <atomic>
#include <cstdint>
#include <memory>

#include "pagecache/page_cache.h"

namespace vorl::testing {

class RacyPages final : public PageOps {
 public:
  // Loses each link and replace with probability `loss`; the choices follow from `seed`.
  RacyPages(std::shared_ptr<PageOps> inner, double loss, std::uint64_t seed);

  Result<std::optional<PageView>> get(PageId pid, EpochGuard& guard) override;
  Result<PageCasOutcome<Link>> link(PageId pid, PageView view, Link link, EpochGuard& guard) override;
  Result<PageCasOutcome<Node>> replace(PageId pid, PageView view, Node node, EpochGuard& guard) override;
  Result<std::pair<PageId, PageView>> allocate_page(PageUpdate update, EpochGuard& guard) override;
  Result<PageCasOutcome<std::monostate>> free_page(PageId pid, PageView view, EpochGuard& guard) override;
  Result<PageView> get_meta_page(EpochGuard& guard) override;
  Result<RootSwap> swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                     EpochGuard& guard) override;
  std::string ids_debug() override;

  // Races lost on purpose so far.
  std::uint64_t losses() const noexcept { return losses_.load(); }

 private:
  bool lose();
  // Installs an unchanged copy of the node `view` shows; the view now current.
  Result<PageView> touch(PageId pid, const PageView& view, EpochGuard& guard);

  std::shared_ptr<PageOps> inner_;
  std::uint64_t threshold_;
  std::uint64_t seed_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> losses_{0};
};

}  // namespace vorl::testing
