#pragma once
// What tests reach inside the engine's classes, each of which names Internals its friend:
// the shared state behind a tree or database handle, and page-cache writes whose
// accounting or cleaning step is replaced. The engine itself never goes this way.
#include <functional>
#include <memory>
#include <vector>

#include "db.h"
#include "pagecache/iobuf.h"
#include "pagecache/logger.h"
#include "pagecache/page_cache.h"
#include "tree.h"

namespace vorl::testing {

struct Internals {
  // The cleaning step after a replace: moves `pid` out of the segment at `segment`.
  using CleanStep = PageCache::CleanStep;

  static TreeShared& shared(const Tree& tree) noexcept { return *tree.shared_; }
  static DbShared& shared(const Db& db) noexcept { return *db.shared_; }

  // PageCache::replace, except that the segment accountant's step for the new version
  // fails with `error` once the version is installed.
  static Result<PageCasOutcome<Node>> replace_failing_accounting(PageCache& pc, PageId pid, PageView view, Node node,
                                                                 DbError error, EpochGuard& guard) {
    // Called once: the replace installs one version through it.
    auto failure = std::make_shared<DbError>(std::move(error));
    PageCache::AccountReplace account = [failure](PageId, std::span<const CacheInfo>,
                                                  const CacheInfo&) -> Result<void> { return std::move(*failure); };
    return pc.replace_with(account, own_cleaning(pc), pid, view, std::move(node), guard);
  }

  // PageCache::replace whose cleaning step is `clean` instead of rewrite_page.
  static Result<PageCasOutcome<Node>> replace_cleaning_with(PageCache& pc, PageId pid, PageView view, Node node,
                                                            CleanStep clean, EpochGuard& guard) {
    return pc.replace_with(own_accounting(pc), clean, pid, view, std::move(node), guard);
  }

  // PageCache::replace and PageCache::link that run `between` after the page's
  // accounting, between its install and the completion of its log message.
  static Result<PageCasOutcome<Node>> replace_then(PageCache& pc, PageId pid, PageView view, Node node,
                                                   std::function<void()> between, EpochGuard& guard) {
    PageCache::AccountReplace account = [&pc, between](PageId p, std::span<const CacheInfo> old,
                                                       const CacheInfo& info) -> Result<void> {
      Result<void> r = own_accounting(pc)(p, old, info);
      between();
      return r;
    };
    return pc.replace_with(account, own_cleaning(pc), pid, view, std::move(node), guard);
  }
  static Result<PageCasOutcome<Link>> link_then(PageCache& pc, PageId pid, PageView view, Link link,
                                                std::function<void()> between, EpochGuard& guard) {
    PageCache::AccountLink account = [&pc, between](PageId p, const CacheInfo& info) {
      pc.log().iobufs()->accountant_mark_link(p, info);
      between();
    };
    return pc.link_with(account, pid, view, std::move(link), guard);
  }

 private:
  static PageCache::AccountReplace own_accounting(PageCache& pc) {
    return [&pc](PageId p, std::span<const CacheInfo> old, const CacheInfo& info) {
      return pc.log().iobufs()->accountant_mark_replace(p, info.lsn, old, info);
    };
  }
  static CleanStep own_cleaning(PageCache& pc) {
    return [&pc](PageId p, LogOffset segment, EpochGuard& guard) { return pc.rewrite_page(p, segment, guard); };
  }
};

}  // namespace vorl::testing
