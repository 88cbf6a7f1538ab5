#pragma once
// What tests reach inside the engine's classes, each of which names Internals its friend:
// the shared state behind a tree or database handle, and a page-cache replace whose
// accounting fails. The engine itself never goes this way.
#include <memory>
#include <vector>

#include "db.h"
#include "pagecache/page_cache.h"
#include "tree.h"

namespace vorl::testing {

struct Internals {
  static TreeShared& shared(const Tree& tree) noexcept { return *tree.shared_; }
  static DbShared& shared(const Db& db) noexcept { return *db.shared_; }

  // PageCache::replace, except that the segment accountant's step for the new version
  // fails with `error` once the version is installed.
  static Result<PageCasOutcome<Node>> replace_failing_accounting(PageCache& pc, PageId pid, PageView view, Node node,
                                                                 DbError error, EpochGuard& guard) {
    // Called once: the replace installs one version through it.
    auto failure = std::make_shared<DbError>(std::move(error));
    PageCache::AccountReplace account = [failure](PageId, const std::vector<CacheInfo>&,
                                                  const CacheInfo&) -> Result<void> { return std::move(*failure); };
    return pc.replace_with(account, pid, view, std::move(node), guard);
  }
};

}  // namespace vorl::testing
