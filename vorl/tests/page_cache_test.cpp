// The page cache on real files and on the fault-injecting file system: start on a fresh
// and an existing directory, allocation and freeing, META and counter pages, link and
// replace with their lost races, paging out and reading back, blob versions, segment
// cleaning by rewrite, and the failure paths of a version that cannot be logged.
#include "pagecache/page_cache.h"

#include <gtest/gtest.h>

// g++ 12 reports a false maybe-uninitialized inside std::variant's move of a PageUpdate
// (optimised builds only).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "fatal_text.h"
#include "log_test_support.h"
#include "pagecache/blob_io.h"
#include "pagecache/logger.h"
#include "pagecache/lru.h"
#include "pagecache/segment.h"
#include "platform/epoch.h"
#include "testing/fault_fs.h"
#include "testing/forwarding_fs.h"
#include "testing/internals.h"
#include "testing/temp_dir.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

struct Settings {
  std::uint64_t segment_size = 4096;
  std::uint64_t cache_capacity = 1024 * 1024;
};

// The configuration of a database in `dir` with these settings.
Config config_for(const fs::path& dir, Settings settings) {
  Config config;
  config->path = dir;
  config->segment_size = settings.segment_size;
  config->cache_capacity = settings.cache_capacity;
  config->flush_every_ms = std::nullopt;
  return config;
}

std::shared_ptr<PageCache> start(io::FileSystem& fsys, const fs::path& dir, Settings settings = {}) {
  auto pc = pagecache_start(testing::open_config(fsys, config_for(dir, settings)), fsys);
  EXPECT_TRUE(pc.ok()) << pc.error().debug();
  return pc.ok() ? *pc : nullptr;
}

SharedBytes b(std::string_view s) { return SharedBytes(s); }

Node leaf(std::vector<std::pair<std::string, std::string>> kvs) {
  Node node;
  std::vector<SharedBytes> keys;
  std::vector<SharedBytes> values;
  for (auto& [k, v] : kvs) {
    keys.push_back(b(k));
    values.push_back(b(v));
  }
  node.data = Leaf(keys, values);
  return node;
}

// The key -> value map of a leaf page, read through get.
std::map<std::string, std::string> contents(PageCache& pc, PageId pid) {
  EpochGuard guard;
  auto view = pc.get(pid, guard);
  EXPECT_TRUE(view.ok()) << view.error().debug();
  std::map<std::string, std::string> out;
  if (!view.ok() || !*view) return out;
  const Leaf& l = (*view)->page().update->as_node().leaf();
  for (std::size_t i = 0; i < l.size(); ++i) {
    auto k = l.key(i);
    auto v = l.value(i);
    out[std::string(k.begin(), k.end())] = std::string(v.begin(), v.end());
  }
  return out;
}

// The view of a page that must exist.
PageView view_of(PageCache& pc, PageId pid, EpochGuard& guard) {
  auto view = pc.get(pid, guard);
  EXPECT_TRUE(view.ok() && *view);
  return view.ok() && *view ? **view : PageView{};
}

PageId allocate(PageCache& pc, Node node) {
  EpochGuard guard;
  auto got = pc.allocate_page(PageUpdate::node(std::move(node)), guard);
  EXPECT_TRUE(got.ok()) << got.error().debug();
  return got.ok() ? got->first : 0;
}

// Links Set(key, value) onto the page, re-reading after lost races.
void set_key(PageCache& pc, PageId pid, const std::string& key, const std::string& value) {
  while (true) {
    EpochGuard guard;
    auto view = pc.get(pid, guard);
    ASSERT_TRUE(view.ok() && *view) << (view.ok() ? "freed" : view.error().debug());
    auto linked = pc.link(pid, **view, Link::set(b(key), b(value)), guard);
    ASSERT_TRUE(linked.ok()) << linked.error().debug();
    if (linked->is_installed()) return;
  }
}

std::vector<std::string> snapshot_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("snap.")) out.push_back(name);
  }
  return out;
}

// ---- start

TEST(PageCacheStart, FreshThenReopenedDirectory) {
  TempDir dir;
  {
    auto pc = start(io::real_fs(), dir.path());
    ASSERT_TRUE(pc);
    EXPECT_FALSE(pc->reopened());
    EXPECT_EQ(pc->idgen(), 0u);
    EXPECT_EQ(pc->idgen_persisted(), 0u);
    EXPECT_EQ(pc->max_pid(), 2u);
    EpochGuard guard;
    auto meta = pc->get_meta_page(guard);
    ASSERT_TRUE(meta.ok());
    EXPECT_TRUE(meta->page().update->as_meta().inner.empty());
    auto counter = pc->get_idgen(guard);
    ASSERT_TRUE(counter.ok());
    EXPECT_EQ(counter->second, 0u);
    EXPECT_EQ(meta->page().cache_infos.at(0).ts, 1u);
    EXPECT_TRUE(snapshot_names(dir.path()).empty());
  }
  std::vector<std::string> first;
  {
    auto pc = start(io::real_fs(), dir.path());
    ASSERT_TRUE(pc);
    EXPECT_TRUE(pc->reopened());
    EXPECT_EQ(pc->idgen(), 2'000'000u);
    EXPECT_EQ(pc->max_pid(), 2u);
    first = snapshot_names(dir.path());
    EXPECT_EQ(first.size(), 1u);
  }
  {
    // Nothing written since: the same single snapshot file.
    auto pc = start(io::real_fs(), dir.path());
    ASSERT_TRUE(pc);
    EXPECT_EQ(snapshot_names(dir.path()), first);
  }
}

TEST(PageCacheStart, IdGeneratorFromTheCounterPage) {
  TempDir dir;
  {
    auto pc = start(io::real_fs(), dir.path());
    EpochGuard guard;
    auto counter = pc->get_idgen(guard);
    ASSERT_TRUE(counter.ok());
    auto cas = pc->cas_page(COUNTER_PID, counter->first, PageUpdate::counter(1'500'000), false, guard);
    ASSERT_TRUE(cas.ok() && cas->is_installed());
  }
  auto pc = start(io::real_fs(), dir.path());
  EXPECT_TRUE(pc->reopened());
  EXPECT_EQ(pc->idgen(), 3'500'000u);
  EXPECT_EQ(pc->idgen_persisted(), 1'000'000u);
}

// ---- reads and the reserved pages

TEST(PageCacheRead, ReservedAndMissingPages) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  EpochGuard guard;
  for (PageId pid : {META_PID, COUNTER_PID, BATCH_MANIFEST_PID}) {
    auto got = pc->get(pid, guard);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(),
              "Unsupported: you are not able to iterate over the first couple pages, which are reserved for storing "
              "metadata and monotonic ID generator info")
        << pid;
    auto view = pc->peek(pid == BATCH_MANIFEST_PID ? COUNTER_PID : pid, guard);
    auto freed = pc->free_page(pid, view, guard);
    ASSERT_FALSE(freed.ok());
    EXPECT_NE(freed.error().display().find(
                  "you are not able to free the first couple pages, which are allocated for system internal purposes"),
              std::string::npos);
  }
  auto none = pc->get(77, guard);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// ---- allocation, freeing, META

TEST(PageCacheAlloc, FreedIdsComeBackLargestFirst) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  std::vector<PageId> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(allocate(*pc, leaf({{"k", std::to_string(i)}})));
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 9u);
  for (PageId pid : {PageId{5}, PageId{9}}) {
    EpochGuard guard;
    auto view = pc->get(pid, guard);
    ASSERT_TRUE(view.ok() && *view);
    auto freed = pc->free_page(pid, **view, guard);
    ASSERT_TRUE(freed.ok() && freed->is_installed());
    auto after = pc->get(pid, guard);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);  // a Free page reads as none
  }
  epoch::flush();  // the ids come back once no guard can see the old pages
  EXPECT_EQ(allocate(*pc, leaf({})), 9u);
  EXPECT_EQ(allocate(*pc, leaf({})), 5u);
  EXPECT_EQ(allocate(*pc, leaf({})), 10u);
}

TEST(PageCacheAlloc, DoubleFreeIsFatal) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  PageId pid = allocate(*pc, leaf({}));
  {
    EpochGuard guard;
    auto view = pc->get(pid, guard);
    ASSERT_TRUE(pc->free_page(pid, **view, guard).ok());
    auto again = pc->peek(pid, guard);
    EXPECT_EQ(testing::fatal_text([&] { ignore_result(pc->free_page(pid, again, guard)); }), "pid 2 was double-freed");
  }
}

TEST(PageCacheMeta, SwapRootInMeta) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  const std::string name = "__vorl__default";
  const ByteSpan n(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  EpochGuard guard;
  struct Case {
    std::optional<PageId> expected;
    PageId new_root;
    std::string result;
  } cases[] = {
      {std::nullopt, 7, "Ok(())"},
      {std::nullopt, 8, "Err(Some(7))"},
      {3, 8, "Err(Some(7))"},
      {7, 12, "Ok(())"},
  };
  for (const Case& c : cases) {
    auto swapped = pc->swap_root_in_meta(n, c.expected, c.new_root, guard);
    ASSERT_TRUE(swapped.ok());
    EXPECT_EQ(swapped->debug(), c.result);
  }
  auto meta = pc->get_meta_page(guard);
  EXPECT_EQ(meta_lookup(meta->page().update->as_meta(), n), std::optional<PageId>(12));
}

// ---- link, replace, lost races

TEST(PageCacheWrite, LinkConsolidatesAtTenVersions) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  PageId pid = allocate(*pc, leaf({}));
  for (int i = 1; i <= 9; ++i) set_key(*pc, pid, "k" + std::to_string(i), "v");
  EpochGuard guard;
  auto view = pc->get(pid, guard);
  ASSERT_EQ((*view)->page().cache_infos.size(), 10u);
  EXPECT_EQ((*view)->page().ts(), 10u);
  auto linked = pc->link(pid, **view, Link::set(b("k10"), b("v")), guard);
  ASSERT_TRUE(linked.ok() && linked->is_installed());
  EXPECT_EQ(linked->view().page().cache_infos.size(), 1u);
  EXPECT_EQ(linked->view().page().ts(), 11u);
  EXPECT_EQ(linked->view().page().cache_infos[0].pointer.is_blob(), false);
  EXPECT_EQ(contents(*pc, pid).size(), 10u);
}

// The consolidating link writes the node whole and gathers its values into one entry
// block; a value read before it stays readable after every page that held it is gone.
TEST(PageCacheWrite, ConsolidatedLeafKeepsItsValuesInOneBlock) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  PageId pid = allocate(*pc, leaf({}));
  auto value_of = [](int i) { return std::string(100, static_cast<char>('a' + i)); };
  for (int i = 1; i <= 9; ++i) set_key(*pc, pid, "k" + std::to_string(i), value_of(i));
  SharedBytes before;
  {
    EpochGuard guard;
    PageView view = view_of(*pc, pid, guard);
    before = view.page().update->as_node().leaf().value_shared(0);
  }
  set_key(*pc, pid, "k10", value_of(10));
  {
    EpochGuard guard;
    PageView view = view_of(*pc, pid, guard);
    ASSERT_EQ(view.page().cache_infos.size(), 1u);
    const Leaf& leaf = view.page().update->as_node().leaf();
    ASSERT_EQ(leaf.size(), 10u);
    for (std::size_t i = 1; i < leaf.size(); ++i) EXPECT_EQ(leaf.value(i).data(), leaf.value(i - 1).data() + 100);
    EXPECT_EQ(leaf.value_shared(3).use_count(), 2u) << "the page's version and this slice hold the block";
  }
  EXPECT_EQ(contents(*pc, pid).at("k1"), value_of(1));
  EXPECT_EQ(before.as_string_view(), value_of(1));
}

TEST(PageCacheWrite, LostRacesComeBackAndMovementRetries) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  PageId pid = allocate(*pc, leaf({{"a", "1"}}));
  EpochGuard guard;
  PageView stale = view_of(*pc, pid, guard);

  auto first = pc->replace(pid, stale, leaf({{"a", "2"}}), guard);
  ASSERT_TRUE(first.ok() && first->is_installed());
  auto second = pc->replace(pid, stale, leaf({{"a", "3"}}), guard);
  ASSERT_TRUE(second.ok() && second->is_lost());
  EXPECT_EQ(second->view().read, first->view().read);
  EXPECT_EQ(second->take_value(), leaf({{"a", "3"}}));

  auto link_lost = pc->link(pid, stale, Link::set(b("b"), b("x")), guard);
  ASSERT_TRUE(link_lost.ok() && link_lost->is_lost());
  EXPECT_EQ(link_lost->take_value(), Link::set(b("b"), b("x")));

  // Paged out after the read: same ts, so the link retries by itself.
  PageView current = view_of(*pc, pid, guard);
  pc->evict_pages({pid});
  EXPECT_FALSE(pc->peek(pid, guard)->update);
  auto moved = pc->link(pid, current, Link::set(b("b"), b("y")), guard);
  ASSERT_TRUE(moved.ok() && moved->is_installed());
  EXPECT_EQ(moved->view().page().ts(), current.page().ts() + 1);
  EXPECT_EQ(contents(*pc, pid), (std::map<std::string, std::string>{{"a", "2"}, {"b", "y"}}));

  // A rewrite that loses returns at once, even with the ts unchanged.
  PageView before = view_of(*pc, pid, guard);
  pc->evict_pages({pid});
  auto rewrite = pc->cas_page(pid, before, PageUpdate::node(leaf({})), true, guard);
  ASSERT_TRUE(rewrite.ok() && rewrite->is_lost());
}

// ---- paging out and reading back

TEST(PageCachePaging, PagedOutPagesReadBackWithTheirFragments) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  PageId pid = allocate(*pc, leaf({{"base", "0"}}));
  for (int i = 0; i < 3; ++i) set_key(*pc, pid, "f" + std::to_string(i), std::to_string(i));
  const auto expected = contents(*pc, pid);
  EpochGuard guard;
  const auto infos = pc->peek(pid, guard)->cache_infos;
  ASSERT_EQ(infos.size(), 4u);
  pc->evict_pages({pid, META_PID, COUNTER_PID});
  EXPECT_FALSE(pc->peek(pid, guard)->update);
  EXPECT_TRUE(pc->peek(META_PID, guard)->update);  // never paged out
  EXPECT_EQ(contents(*pc, pid), expected);
  EXPECT_EQ(pc->peek(pid, guard)->cache_infos, infos);
  EXPECT_EQ(pc->peek(pid, guard)->ts(), 4u);
}

TEST(PageCachePaging, TinyCacheKeepsOnePagePerShard) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path(), Settings{4096, 256});
  std::vector<PageId> pids;
  for (int i = 0; i < 512; ++i) pids.push_back(allocate(*pc, leaf({{"k", std::to_string(i)}})));
  // Enough accesses to fill and drain every shard's blocks of 64 a few times.
  std::size_t paged_out = 0;
  for (int round = 0; round < 100; ++round) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      {
        EpochGuard guard;
        paged_out += pc->peek(pids[i], guard)->update ? 0 : 1;
      }
      EXPECT_EQ(contents(*pc, pids[i]), (std::map<std::string, std::string>{{"k", std::to_string(i)}}));
    }
  }
  // Each shard holds two of the pages and room for one: every drain of a shard's 64
  // accesses pages one out.
  EXPECT_GE(paged_out, 256u);
}

// A page's charge is fixed once, before its record is published: it must be what its
// versions add up to on every way a record is made (allocation, link, consolidation, a
// blob version, the fix-up that pulls a paged-out page back), or the LRU would weigh the
// page by a list it no longer has.
TEST(PageCachePaging, EveryPublishedChargeIsWhatItsVersionsCharge) {
  TempDir dir;
  // Bodies above ~1000 bytes are blobs; a small cache pages some of them out.
  auto pc = start(io::real_fs(), dir.path(), Settings{4096, 16 * 1024});
  std::vector<PageId> pids;
  for (int i = 0; i < 40; ++i) pids.push_back(allocate(*pc, leaf({{"k", std::to_string(i)}})));
  pids.push_back(allocate(*pc, leaf({{"big", std::string(3'000, 'v')}})));
  for (int round = 0; round < 14; ++round) {  // past the consolidation limit
    for (std::size_t i = 0; i < pids.size(); i += 3) set_key(*pc, pids[i], "r" + std::to_string(round), "x");
  }
  set_key(*pc, pids.back(), "big2", std::string(3'000, 'w'));
  auto check_all = [&](const char* when) {
    EpochGuard guard;
    std::size_t fixed = 0;
    for (PageId pid : pids) {
      const Page& page = pc->peek(pid, guard).page();
      if (page.fixed_charge != 0) {
        ++fixed;
        EXPECT_EQ(page.fixed_charge, page.computed_charge()) << when << ", pid " << pid;
      } else {
        EXPECT_FALSE(page.update.has_value()) << when << ": an installed page without its charge, pid " << pid;
      }
    }
    EXPECT_GT(fixed, 0u) << when;
  };
  check_all("after the writes");
  pc->evict_pages(pids);
  for (PageId pid : pids) (void)contents(*pc, pid);  // pulled back and fixed up
  check_all("after paging in");
}

// A page whose version lies in a blob file logs only a pointer, yet holds the whole value
// in memory: the cache charges it that, so that it is paged out like any page of its
// weight (and reads back from its blob).
TEST(PageCachePaging, APageOfALargeBlobValueIsChargedWhatItHolds) {
  TempDir dir;
  // Bodies above 204 bytes are blobs; each shard holds 1 KiB.
  auto pc = start(io::real_fs(), dir.path(), Settings{1024, 256 * 1024});
  const std::string value(2'000, 'v');
  const PageId big = allocate(*pc, leaf({{"big", value}}));
  for (int i = 0; i < 255; ++i) allocate(*pc, leaf({}));
  const PageId small = allocate(*pc, leaf({{"small", "1"}}));
  ASSERT_EQ(small % LRU_SHARDS, big % LRU_SHARDS);
  // Enough accesses of the small page in that shard for a drain of its block of 64.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(contents(*pc, small).at("small"), "1");
  {
    EpochGuard guard;
    EXPECT_FALSE(pc->peek(big, guard)->update.has_value()) << "the large page is still in memory";
    EXPECT_TRUE(pc->peek(small, guard)->update.has_value());
  }
  EXPECT_EQ(contents(*pc, big).at("big"), value);
}

TEST(PageCachePaging, PulledMessageOfAnotherSegmentIsCorruption) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  PageId pid = 0;
  CacheInfo ci{0, 0, DiskPtr::inline_at(0), 0};
  EpochGuard guard;
  // A version in the second segment or later.
  do {
    pid = allocate(*pc, leaf({{"a", "1"}}));
    ci = pc->peek(pid, guard)->cache_infos.at(0);
  } while (ci.lsn < 4096);
  ASSERT_TRUE(pc->flush().ok());
  // The right offset, but the lsn of another segment.
  auto pulled = pc->pull(pid, ci.lsn - 4096, ci.pointer);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().debug(), DbError::corruption(ci.pointer).debug());
  auto base = pc->pull(pid, ci.lsn, ci.pointer);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->as_node(), leaf({{"a", "1"}}));
}

// ---- blobs

TEST(PageCacheBlob, LargeVersionsLiveInBlobFiles) {
  TempDir dir;
  // 1 KiB segments: bodies above 204 bytes go to blob files.
  Settings settings{1024, 1024 * 1024};
  const std::string big(300, 'x');
  PageId pid = 0;
  Lsn blob = 0;
  {
    auto pc = start(io::real_fs(), dir.path(), settings);
    pid = allocate(*pc, leaf({{"big", big}}));
    EpochGuard guard;
    const CacheInfo ci = pc->peek(pid, guard)->cache_infos.at(0);
    ASSERT_TRUE(ci.pointer.is_blob());
    blob = ci.pointer.blob_lsn();
    EXPECT_EQ(blob, ci.lsn);
    EXPECT_TRUE(fs::exists(dir.path() / "blobs" / std::to_string(blob)));
    pc->evict_pages({pid});
    EXPECT_EQ(contents(*pc, pid).at("big"), big);
  }
  auto pc = start(io::real_fs(), dir.path(), settings);
  EXPECT_EQ(contents(*pc, pid).at("big"), big);
}

TEST(PageCacheBlob, FailedBlobWriteLeavesNoFileAndNoVersion) {
  io::FaultFs fsys;
  auto pc = start(fsys, "/db", Settings{1024, 1024 * 1024});
  PageId pid = allocate(*pc, leaf({{"a", "1"}}));
  EpochGuard guard;
  PageView view = view_of(*pc, pid, guard);
  fsys.fail_next(io::FaultFs::Op::Sync);  // the blob's own sync
  auto replaced = pc->replace(pid, view, leaf({{"big", std::string(300, 'y')}}), guard);
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().get_if<DbError::Io>(), nullptr) << replaced.error().debug();
  auto names = fsys.list_dir("/db/blobs");
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(pc->peek(pid, guard).read, view.read);
  EXPECT_EQ(contents(*pc, pid), (std::map<std::string, std::string>{{"a", "1"}}));
}

// ---- allocation failures and holes in the page ids

TEST(PageCacheAlloc, FailedAllocationGivesItsIdBack) {
  io::FaultFs fsys;
  auto pc = start(fsys, "/db");
  const PageId next = pc->max_pid();
  set_global_error(*pc->config().inner, DbError::io(IoError::custom(IoErrorKind::Other, "disk gone")));
  {
    EpochGuard guard;
    auto failed = pc->allocate_page(PageUpdate::node(leaf({})), guard);
    ASSERT_FALSE(failed.ok());
  }
  EXPECT_EQ(pc->free_ids(), std::vector<PageId>{next});
  pc->config()->global_error->clear();
  EXPECT_EQ(allocate(*pc, leaf({{"a", "1"}})), next);
  EXPECT_EQ(allocate(*pc, leaf({})), next + 1);
}

// Passes everything to `inner`, except that while armed an open of a blob file waits
// until released and then fails with EIO.
class GatedBlobFs final : public testing::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }

  Result<std::shared_ptr<io::File>> open(const fs::path& path, const io::OpenOptions& options) override {
    if (path.parent_path().filename() == kBlobsDirName) {
      std::unique_lock lock(mutex_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return DbError::io(IoError::os(EIO));
      }
    }
    return inner_.open(path, options);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;     // guarded by mutex_
  bool held_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// An id whose first allocation failed is handed out again; while that second attempt is
// still being logged, no higher id may be: if the attempt fails too, the higher id would be
// logged above a hole, and the next open would fail.
TEST(PageCacheConcurrency, AnIdThatWasNeverLoggedIsNeverLeftBelowALoggedOne) {
  TempDir dir;
  GatedBlobFs fsys(io::real_fs());
  const Settings settings{1024, 1024 * 1024};  // bodies above 204 bytes are blobs
  std::vector<PageId> allocated;
  {
    auto pc = start(fsys, dir.path(), settings);
    set_global_error(*pc->config().inner, DbError::io(IoError::custom(IoErrorKind::Other, "disk gone")));
    {
      EpochGuard guard;
      ASSERT_FALSE(pc->allocate_page(PageUpdate::node(leaf({})), guard).ok());
    }
    pc->config()->global_error->clear();

    // The second attempt on the hole writes a blob, which waits and then fails.
    fsys.arm();
    std::thread blob_writer([&] {
      EpochGuard guard;
      EXPECT_FALSE(pc->allocate_page(PageUpdate::node(leaf({{"big", std::string(300, 'b')}})), guard).ok());
    });
    fsys.wait_until_held();
    std::atomic<bool> done{false};
    PageId other = 0;
    std::thread small_writer([&] {
      other = allocate(*pc, leaf({{"small", "1"}}));
      done = true;
    });
    // Give the second allocation the time to log a higher id, if it can.
    for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fsys.release();
    blob_writer.join();
    small_writer.join();
    allocated.push_back(other);
    ASSERT_TRUE(pc->flush().ok());
  }
  auto pc = pagecache_start(testing::open_config(io::real_fs(), config_for(dir.path(), settings)), io::real_fs());
  ASSERT_TRUE(pc.ok()) << pc.error().debug();
  for (PageId pid : allocated) EXPECT_EQ(contents(**pc, pid), (std::map<std::string, std::string>{{"small", "1"}}));
}

TEST(PageCacheStart, HoleInThePageIdsFailsTheOpenCleanly) {
  TempDir dir;
  {
    auto pc = start(io::real_fs(), dir.path());
    EpochGuard guard;
    // A version for page 5 while 2 to 4 never got one.
    auto r = pc->log().reserve(LogKind::Replace, 5, PageUpdate::node(leaf({})));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->complete().ok());
  }
  auto pc = pagecache_start(testing::open_config(io::real_fs(), config_for(dir.path(), {})), io::real_fs());
  ASSERT_FALSE(pc.ok());
  EXPECT_NE(pc.error().get_if<DbError::Corruption>(), nullptr) << pc.error().debug();
}

// ---- restart

TEST(PageCacheStart, PagesSurviveRestarts) {
  TempDir dir;
  Settings settings{1024, 64 * 1024};
  std::map<PageId, std::map<std::string, std::string>> model;
  std::vector<PageId> freed;
  std::mt19937 rng(7);
  for (int session = 0; session < 3; ++session) {
    auto pc = start(io::real_fs(), dir.path(), settings);
    ASSERT_TRUE(pc);
    for (const auto& [pid, kv] : model) EXPECT_EQ(contents(*pc, pid), kv) << "session " << session << " pid " << pid;
    for (int i = 0; i < 40; ++i) {
      const std::string value = (i % 7 == 0) ? std::string(250, 'a' + i % 26) : std::to_string(rng());
      PageId pid = allocate(*pc, leaf({{"v", value}}));
      model[pid] = {{"v", value}};
      for (int j = 0; j < i % 12; ++j) {
        const std::string key = "k" + std::to_string(j);
        set_key(*pc, pid, key, std::to_string(j));
        model[pid][key] = std::to_string(j);
      }
    }
    // Free one page per session.
    const PageId victim = model.begin()->first;
    EpochGuard guard;
    auto view = pc->get(victim, guard);
    ASSERT_TRUE(pc->free_page(victim, **view, guard).ok());
    model.erase(victim);
    freed.push_back(victim);
  }
  auto pc = start(io::real_fs(), dir.path(), settings);
  for (const auto& [pid, kv] : model) EXPECT_EQ(contents(*pc, pid), kv) << pid;
  EpochGuard guard;
  for (PageId pid : freed) {
    if (model.contains(pid)) continue;  // re-allocated in a later session
    auto got = pc->get(pid, guard);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
  }
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// ---- concurrency

// Eight threads link keys onto, remove keys from and read a few pages that share LRU
// shards of a cache with room for one page per shard, so pages are paged out and read back
// all the time while others write them. Each thread keeps its own model of what it wrote;
// at the end (and after a restart) every page holds exactly the union of the models.
TEST(PageCacheConcurrency, MixedWritesAndReadsUnderPagingMatchTheModel) {
  TempDir dir;
  const Settings settings{16 * 1024, 256};
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 1000;
  std::vector<PageId> pages;
  using Model = std::map<PageId, std::map<std::string, std::string>>;
  std::vector<Model> models(kThreads);
  {
    auto pc = start(io::real_fs(), dir.path(), settings);
    ASSERT_TRUE(pc);
    for (int i = 0; i < 520; ++i) {
      PageId pid = allocate(*pc, leaf({}));
      // Pages of four shards only: three or four pages compete for each one-page shard.
      if (pid % LRU_SHARDS < 6 && pid % LRU_SHARDS >= 2) pages.push_back(pid);
    }
    ASSERT_GE(pages.size(), 8u);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t + 1);
        Model& mine = models[t];
        for (int i = 0; i < kOpsPerThread; ++i) {
          const PageId pid = pages[rng() % pages.size()];
          const unsigned dice = rng() % 100;
          auto& keys = mine[pid];
          if (dice < 20) {
            // Read: every key this thread wrote to the page is there with its value.
            auto seen = contents(*pc, pid);
            for (const auto& [k, v] : keys) {
              auto it = seen.find(k);
              ASSERT_TRUE(it != seen.end() && it->second == v) << "thread " << t << " pid " << pid << " key " << k;
            }
            continue;
          }
          std::optional<Link> link;
          if (dice < 35 && !keys.empty()) {
            auto victim = keys.begin();
            std::advance(victim, rng() % keys.size());
            link = Link::del(b(victim->first));
            keys.erase(victim);
          } else {
            const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
            const std::string value = std::to_string(rng() % 1000);
            link = Link::set(b(key), b(value));
            keys[key] = value;
          }
          while (true) {
            EpochGuard guard;
            auto view = pc->get(pid, guard);
            ASSERT_TRUE(view.ok() && *view) << (view.ok() ? "freed" : view.error().debug());
            auto linked = pc->link(pid, **view, *link, guard);
            ASSERT_TRUE(linked.ok()) << linked.error().debug();
            if (linked->is_installed()) break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();

    Model expected;
    for (const Model& m : models) {
      for (const auto& [pid, kv] : m) expected[pid].insert(kv.begin(), kv.end());
    }
    for (PageId pid : pages) EXPECT_EQ(contents(*pc, pid), expected[pid]) << pid;
  }
  Model expected;
  for (const Model& m : models) {
    for (const auto& [pid, kv] : m) expected[pid].insert(kv.begin(), kv.end());
  }
  auto pc = start(io::real_fs(), dir.path(), settings);
  for (PageId pid : pages) EXPECT_EQ(contents(*pc, pid), expected[pid]) << "after restart, pid " << pid;
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// Whatever fails once a version is installed (the accountant, or the completion of its log
// message), the write has happened: it is reported done, later reads see it, and the
// failure is stored as the log's error, which refuses what follows. Nothing after the
// failure reaches the log: a restart finds the last durable version.
TEST(PageCacheWrite, AFailureAfterTheSwapIsStoredNotReturned) {
  const DbError failure = DbError::io(IoError::custom(IoErrorKind::Other, "failed after the swap"));
  // Stored copies of an Io error carry the original's debug text.
  auto is_failure = [](const DbError& e) {
    return e.get_if<DbError::Io>() != nullptr && e.debug().find("failed after the swap") != std::string::npos;
  };
  // Seals the buffer that holds the message being written and stores the failure, so the
  // message's completion, the buffer's last writer, meets it.
  auto failing_completion = [&](PageCache& pc) {
    return [&pc, e = std::make_shared<DbError>(failure.clone())] {
      const auto& iobufs = pc.log().iobufs();
      std::shared_ptr<IoBuf> buf = iobufs->current();
      ASSERT_TRUE(iobufs->maybe_seal(buf, buf->header.load(), false).ok());
      iobufs->record_error(*e);
    };
  };
  enum class Write { ReplaceFailingAccounting, ReplaceFailingCompletion, LinkFailingCompletion };
  for (Write write : {Write::ReplaceFailingAccounting, Write::ReplaceFailingCompletion, Write::LinkFailingCompletion}) {
    SCOPED_TRACE(static_cast<int>(write));
    TempDir dir;
    PageId pid = 0;
    std::map<std::string, std::string> written;
    {
      auto pc = start(io::real_fs(), dir.path());
      pid = allocate(*pc, leaf({{"a", "old"}}));
      ASSERT_TRUE(pc->flush().ok());
      EpochGuard guard;
      PageView view = view_of(*pc, pid, guard);
      bool installed = false;
      if (write == Write::LinkFailingCompletion) {
        auto linked =
            testing::Internals::link_then(*pc, pid, view, Link::set(b("b"), b("1")), failing_completion(*pc), guard);
        ASSERT_TRUE(linked.ok()) << linked.error().debug();
        installed = linked->is_installed();
        written = {{"a", "old"}, {"b", "1"}};
      } else {
        auto replaced = write == Write::ReplaceFailingAccounting
                            ? testing::Internals::replace_failing_accounting(*pc, pid, view, leaf({{"a", "new"}}),
                                                                             failure.clone(), guard)
                            : testing::Internals::replace_then(*pc, pid, view, leaf({{"a", "new"}}),
                                                               failing_completion(*pc), guard);
        ASSERT_TRUE(replaced.ok()) << replaced.error().debug();
        installed = replaced->is_installed();
        written = {{"a", "new"}};
      }
      EXPECT_TRUE(installed);
      EXPECT_EQ(contents(*pc, pid), written);
      auto stored = pc->config()->global_error->get();
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(is_failure(*stored)) << stored->debug();
      auto later = pc->link(pid, view_of(*pc, pid, guard), Link::set(b("c"), b("1")), guard);
      ASSERT_FALSE(later.ok());
      EXPECT_TRUE(is_failure(later.error())) << later.error().debug();
      EXPECT_FALSE(pc->flush().ok());
    }
    auto pc = start(io::real_fs(), dir.path());
    ASSERT_TRUE(pc);
    EXPECT_EQ(contents(*pc, pid), (std::map<std::string, std::string>{{"a", "old"}}));
    EXPECT_FALSE(pc->config()->global_error->is_set());
  }
}

// The cleaning step after a replace is not the writer's: when it fails, the replace is
// still done (or lost, as it was), nothing is stored as the log's error, and the page it
// was to move waits in the cleaner to be tried again.
TEST(PageCacheCleaning, AFailedCleaningStepLeavesTheReplaceAndQueuesThePageAgain) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path());
  const PageId cold = allocate(*pc, leaf({{"cold", "1"}}));
  const PageId pid = allocate(*pc, leaf({{"a", "old"}}));
  LogOffset segment = 0;
  {
    EpochGuard guard;
    segment = pc->peek(cold, guard)->cache_infos.at(0).pointer.offset();
  }
  const SegmentCleaner& cleaner = *pc->log().iobufs()->cleaner();
  pc->log().iobufs()->cleaner()->add_pids(segment, {cold});
  int attempts = 0;
  testing::Internals::CleanStep failing = [&](PageId, LogOffset, EpochGuard&) -> Result<void> {
    ++attempts;
    return DbError::io(IoError::os(EIO));
  };
  {
    EpochGuard guard;
    auto replaced = testing::Internals::replace_cleaning_with(*pc, pid, view_of(*pc, pid, guard), leaf({{"a", "new"}}),
                                                              failing, guard);
    ASSERT_TRUE(replaced.ok()) << replaced.error().debug();
    EXPECT_TRUE(replaced->is_installed());
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(contents(*pc, pid), (std::map<std::string, std::string>{{"a", "new"}}));
  EXPECT_FALSE(pc->config()->global_error->is_set());
  EXPECT_EQ(cleaner.retries(), (std::set<std::pair<LogOffset, PageId>>{{segment, cold}}));
  ASSERT_TRUE(pc->flush().ok());
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// Segment cleaning driven by replace alone: pages overwritten again and again keep the log
// file bounded, and everything reads back after a restart.
TEST(PageCacheCleaning, OverwrittenPagesKeepTheLogBounded) {
  TempDir dir;
  const Settings settings{4096, 1024 * 1024};
  constexpr int kPages = 40;
  constexpr int kRounds = 150;
  std::vector<PageId> pids;
  std::vector<std::pair<PageId, Lsn>> cold;  // never written again: moved only by cleaning
  std::uint64_t largest = 0;
  {
    auto pc = start(io::real_fs(), dir.path(), settings);
    for (int i = 0; i < kPages; ++i) {
      pids.push_back(allocate(*pc, leaf({{"v", "0"}})));
      const PageId c = allocate(*pc, leaf({{"cold", std::to_string(i)}}));
      EpochGuard guard;
      cold.emplace_back(c, pc->peek(c, guard)->cache_infos.at(0).lsn);
    }
    for (int round = 1; round <= kRounds; ++round) {
      for (PageId pid : pids) {
        EpochGuard guard;
        PageView view = view_of(*pc, pid, guard);
        auto replaced =
            pc->replace(pid, view, leaf({{"v", std::to_string(round)}, {"pad", std::string(40, 'p')}}), guard);
        ASSERT_TRUE(replaced.ok()) << replaced.error().debug();
        ASSERT_TRUE(replaced->is_installed());
      }
      if (round % 10 == 0) {
        ASSERT_TRUE(pc->flush().ok());
        largest = std::max<std::uint64_t>(largest, fs::file_size(dir.path() / "db"));
      }
    }
    std::size_t moved = 0;
    EpochGuard guard;
    for (const auto& [c, lsn] : cold) {
      const Page& page = *pc->peek(c, guard).operator->();
      moved += page.cache_infos.at(0).lsn != lsn ? 1 : 0;
      EXPECT_EQ(page.ts(), 1u);  // moved, never changed
    }
    EXPECT_GT(moved, 0u);
  }
  // About 40 live versions of under 100 bytes: a handful of 4 KiB segments, while the
  // 6,000 versions written would need well over a hundred.
  EXPECT_LT(largest, 40u * 4096);
  auto pc = start(io::real_fs(), dir.path(), settings);
  for (PageId pid : pids) EXPECT_EQ(contents(*pc, pid).at("v"), std::to_string(kRounds)) << pid;
  for (std::size_t i = 0; i < cold.size(); ++i) {
    EXPECT_EQ(contents(*pc, cold[i].first), (std::map<std::string, std::string>{{"cold", std::to_string(i)}}));
  }
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// rewrite_page on each kind of page: the version moves to the log's end with its ts kept,
// a blob-only page only gets a new pointer message, and a page with nothing in the
// segment is left alone.
TEST(PageCacheCleaning, RewriteMovesEachKindOfPage) {
  TempDir dir;
  const Settings settings{1024, 1024 * 1024};  // bodies above 204 bytes are blobs
  auto pc = start(io::real_fs(), dir.path(), settings);
  const PageId linked = allocate(*pc, leaf({{"a", "1"}}));
  for (int i = 0; i < 3; ++i) set_key(*pc, linked, "k" + std::to_string(i), "v");
  const PageId blob = allocate(*pc, leaf({{"big", std::string(300, 'b')}}));
  const PageId freed = allocate(*pc, leaf({}));
  {
    EpochGuard guard;
    ASSERT_TRUE(pc->free_page(freed, view_of(*pc, freed, guard), guard).ok());
  }
  for (PageId pid : {META_PID, COUNTER_PID, linked, blob, freed}) {
    EpochGuard guard;
    const Page before = *pc->peek(pid, guard).operator->();
    const std::optional<PageUpdate> content = before.update;
    const LogOffset segment = before.cache_infos.back().pointer.offset();
    ASSERT_TRUE(pc->rewrite_page(pid, segment, guard).ok()) << pid;
    const Page& after = *pc->peek(pid, guard).operator->();
    ASSERT_EQ(after.cache_infos.size(), 1u) << pid;
    EXPECT_EQ(after.ts(), before.ts()) << pid;
    EXPECT_GT(after.cache_infos[0].lsn, before.cache_infos.back().lsn) << pid;
    EXPECT_EQ(after.update.has_value(), content.has_value()) << pid;
    if (pid == blob) {
      EXPECT_TRUE(after.cache_infos[0].pointer.is_blob());
      EXPECT_EQ(after.cache_infos[0].pointer.blob_lsn(), before.cache_infos[0].pointer.blob_lsn());
      EXPECT_EQ(after.cache_infos[0].log_size, before.cache_infos[0].log_size);  // an 8-byte body again
      EXPECT_TRUE(fs::exists(dir.path() / "blobs" / std::to_string(before.cache_infos[0].pointer.blob_lsn())));
    }
    // Nothing left in that segment: a second rewrite changes nothing.
    const std::uint64_t raw = pc->peek(pid, guard).read;
    if (after.cache_infos[0].pointer.offset() / 1024 != segment / 1024) {
      ASSERT_TRUE(pc->rewrite_page(pid, segment, guard).ok());
      EXPECT_EQ(pc->peek(pid, guard).read, raw) << pid;
    }
  }
  EXPECT_EQ(contents(*pc, linked),
            (std::map<std::string, std::string>{{"a", "1"}, {"k0", "v"}, {"k1", "v"}, {"k2", "v"}}));
  EXPECT_EQ(contents(*pc, blob).at("big"), std::string(300, 'b'));
  EpochGuard guard;
  auto none = pc->get(freed, guard);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// Replacing a page whose only version is a blob lets the old blob file go once the segment
// holding the replacement is settled.
TEST(PageCacheBlob, ReplacingABlobOnlyPageRemovesItsBlob) {
  TempDir dir;
  auto pc = start(io::real_fs(), dir.path(), Settings{1024, 1024 * 1024});
  const PageId pid = allocate(*pc, leaf({{"big", std::string(300, 'b')}}));
  Lsn blob = 0;
  {
    EpochGuard guard;
    PageView view = view_of(*pc, pid, guard);
    blob = view.page().cache_infos.at(0).pointer.blob_lsn();
    auto replaced = pc->replace(pid, view, leaf({{"small", "1"}}), guard);
    ASSERT_TRUE(replaced.ok() && replaced->is_installed());
  }
  const fs::path file = dir.path() / "blobs" / std::to_string(blob);
  // Later writes fill segments, so the one holding the replacement becomes inactive.
  for (int i = 0; i < 200 && fs::exists(file); ++i) {
    allocate(*pc, leaf({{"filler", std::to_string(i)}}));
    ASSERT_TRUE(pc->flush().ok());
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(contents(*pc, pid), (std::map<std::string, std::string>{{"small", "1"}}));
}

}  // namespace
}  // namespace vorl
