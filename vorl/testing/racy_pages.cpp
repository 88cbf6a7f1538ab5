// g++ 12 reports a false maybe-uninitialized inside std::variant's moves of page updates
// under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "testing/racy_pages.h"

#include <limits>

namespace vorl::testing {

namespace {
// Spreads consecutive inputs over the whole 64-bit range, so that comparing the result with a
// threshold acts like a random draw. The unsigned multiplications wrap by design.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}
}  // namespace

// `loss` is scaled to the 64-bit range: 0.25 gives a threshold near a quarter of it, and 0 gives
// threshold 0, below which no draw falls.
RacyPages::RacyPages(std::shared_ptr<PageOps> inner, double loss, std::uint64_t seed)
    : inner_(std::move(inner)),
      threshold_(static_cast<std::uint64_t>(loss * static_cast<double>(std::numeric_limits<std::uint64_t>::max()))),
      seed_(seed) {}

// The draw depends only on the seed and the call's number. Links and replaces share the counter,
// so the same seed repeats the same losses only if the calls come in the same order.
bool RacyPages::lose() {
  return splitmix64(seed_ ^ splitmix64(calls_.fetch_add(1, std::memory_order_relaxed))) < threshold_;
}

// If another writer gets in first, the inner replace itself reports a loss; its view is current in
// both cases, so the outcome need not be checked.
Result<PageView> RacyPages::touch(PageId pid, const PageView& view, EpochGuard& guard) {
  losses_.fetch_add(1, std::memory_order_relaxed);
  VORL_TRY_ASSIGN(auto replaced, inner_->replace(pid, view, node_clone(view.page().update->as_node()), guard));
  return replaced.view();
}

Result<std::optional<PageView>> RacyPages::get(PageId pid, EpochGuard& guard) { return inner_->get(pid, guard); }

// On a chosen loss the link never reaches the inner store and goes back to the caller intact,
// ready for a retry with the returned view.
Result<PageCasOutcome<Link>> RacyPages::link(PageId pid, PageView view, Link link, EpochGuard& guard) {
  if (lose()) {
    VORL_TRY_ASSIGN(PageView now, touch(pid, view, guard));
    return PageCasOutcome<Link>::lost(now, std::move(link));
  }
  return inner_->link(pid, view, std::move(link), guard);
}

Result<PageCasOutcome<Node>> RacyPages::replace(PageId pid, PageView view, Node node, EpochGuard& guard) {
  if (lose()) {
    VORL_TRY_ASSIGN(PageView now, touch(pid, view, guard));
    return PageCasOutcome<Node>::lost(now, std::move(node));
  }
  return inner_->replace(pid, view, std::move(node), guard);
}

Result<std::pair<PageId, PageView>> RacyPages::allocate_page(PageUpdate update, EpochGuard& guard) {
  return inner_->allocate_page(std::move(update), guard);
}

Result<PageCasOutcome<std::monostate>> RacyPages::free_page(PageId pid, PageView view, EpochGuard& guard) {
  return inner_->free_page(pid, view, guard);
}

Result<PageView> RacyPages::get_meta_page(EpochGuard& guard) { return inner_->get_meta_page(guard); }

Result<RootSwap> RacyPages::swap_root_in_meta(ByteSpan name, std::optional<PageId> expected, PageId new_root,
                                              EpochGuard& guard) {
  return inner_->swap_root_in_meta(name, expected, new_root, guard);
}

std::string RacyPages::ids_debug() { return inner_->ids_debug(); }

}  // namespace vorl::testing
