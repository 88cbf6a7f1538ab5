/*
 * Exercises the table that maps page ids to atomic slots: lookup across node bounds, the id limit,
 * insertion, clearing, and the freeing of pages. Insert hands ownership of a page to the table and
 * returns its slot and address; a slot holds that address as a raw integer with tag bits below it.
 * A page swapped out of its slot by hand must go through defer_destroy_page under an epoch guard,
 * because readers may still hold its address. Several tests have no assertion for a leak or a late
 * read and depend on ASan to report it.
 */
#include "pagecache/pagetable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fatal_text.h"
#include "platform/epoch.h"

namespace vorl {
namespace {

// Slots in one node, 2^18 = 262,144. With 2^19 = 524,288 nodes this gives the limit of 2^37 ids.
constexpr std::uint64_t kNode = PageTable::kNodeLen;

// A page whose content owns heap memory (a 40-byte value), so that ASan reports a page
// the table fails to free.
Page page_with(std::uint64_t ts) {
  Node node;
  node.data = Leaf(std::vector<SharedBytes>{SharedBytes(std::string_view("k"))},
                   std::vector<SharedBytes>{SharedBytes(std::string(40, 'v'))});
  Page page;
  page.update = PageUpdate::node(std::move(node));
  page.cache_infos.push_back(CacheInfo{ts, 20, DiskPtr::inline_at(20), 9});
  return page;
}

using testing::fatal_text;

// The ids sit on both sides of the first node bound (262,143 and 262,144) and at the very end,
// 2^37 - 1. Using pid + 1 as the timestamp gives page 0 a nonzero one too.
TEST(PageTable, PidsAcrossNodeBoundsAndTheLastPid) {
  PageTable table;
  const PageId pids[] = {0, 1, kNode - 1, kNode, kNode + 1, PageTable::kPidLimit - 1};
  for (PageId pid : pids) {
    // Looking a slot up before anything is inserted must give an empty one, and the later insert
    // must return this same slot.
    PageSlot& slot = table.traverse(pid);
    EXPECT_TRUE(slot_is_empty(slot.load())) << pid;
    auto [entry, page] = table.insert(pid, page_with(pid + 1));
    EXPECT_EQ(entry, &slot) << pid;
    EXPECT_EQ(page->ts(), pid + 1);
  }
  // A second pass once all pages are in, so that an insert that landed in another id's slot is
  // noticed.
  for (PageId pid : pids) {
    const std::uint64_t raw = table.traverse(pid).load();
    ASSERT_FALSE(slot_is_empty(raw)) << pid;
    EXPECT_EQ(page_of(raw)->ts(), pid + 1) << pid;
  }
  // Ids 0 to 262,143 are one node: their slots are one array.
  EXPECT_EQ(&table.traverse(kNode - 1) - &table.traverse(0), static_cast<std::ptrdiff_t>(kNode - 1));
}

TEST(PageTable, PidsFromTwoToTheThirtySevenAreFatal) {
  PageTable table;
  // The limit itself passes the key check, which rejects only higher ids, and fails one step
  // later: 2^37 / 2^18 = 524,288, one past the last node index. The next id, 2^37 + 1, already
  // fails the key check, hence the two different texts.
  EXPECT_EQ(fatal_text([&] { table.traverse(PageTable::kPidLimit); }),
            "index out of bounds: the len is 524288 but the index is 524288");
  EXPECT_EQ(fatal_text([&] { table.traverse(PageTable::kPidLimit + 1); }),
            "trying to access key of 137438953473, which is higher than 2 ^ 37");
  EXPECT_EQ(fatal_text([&] { table.traverse(UINT64_MAX); }),
            "trying to access key of 18446744073709551615, which is higher than 2 ^ 37");
  EXPECT_EQ(fatal_text([&] { table.insert(PageTable::kPidLimit, Page{}); }),
            "index out of bounds: the len is 524288 but the index is 524288");
}

TEST(PageTable, InsertIntoAFullSlotIsFatalAndKeepsThePage) {
  PageTable table;
  auto [slot, first] = table.insert(7, page_with(1));
  EXPECT_EQ(fatal_text([&] { table.insert(7, page_with(2)); }), "assertion failed: old.is_null()");
  EXPECT_EQ(page_of(slot->load()), first);
  EXPECT_EQ(first->ts(), 1u);
}

// The eight-byte alignment of a page leaves three low bits for a tag, values 1 to 7. A slot with
// just those bits set is nonzero yet holds no page, so insert has to look at the address part
// alone.
TEST(PageTable, TagBitsWithoutAnAddressCountAsEmpty) {
  PageTable table;
  for (std::uint64_t tag = 1; tag < 8; ++tag) {
    PageSlot& slot = table.traverse(tag);
    slot.store(tag);
    EXPECT_TRUE(slot_is_empty(slot.load()));
    auto [entry, page] = table.insert(tag, page_with(tag));
    EXPECT_EQ(page_of(entry->load()), page);
  }
}

TEST(PageTable, ReleaseFreesEveryPageEvenBehindGaps) {
  // Under ASan a page left behind is a leak report: the pages here sit behind an empty
  // slot, behind empty nodes and in the very last slot.
  PageTable table;
  table.insert(0, page_with(1));
  table.insert(5, page_with(1));
  // Lands in slot 7 of node 3, with nodes 1 and 2 untouched, so the release must not stop at the
  // first missing node.
  table.insert(3 * kNode + 7, page_with(1));
  table.insert(PageTable::kPidLimit - 1, page_with(1));
  Page bare;  // no update, no versions: the page allocation installs first
  table.insert(9, std::move(bare));
}

TEST(PageTable, ClearFreesEveryPageAndLeavesAnEmptyTableThatStillWorks) {
  // Under ASan a page that clear leaves behind is a leak report, and one it frees twice
  // (again in the destructor) an error.
  PageTable table;
  const PageId pids[] = {0, 5, 3 * kNode + 7, PageTable::kPidLimit - 1};
  for (PageId pid : pids) table.insert(pid, page_with(1));
  table.clear();
  // All finds come before the first traverse: traverse hands out a slot even where nothing was
  // inserted, and ids 0 and 5 share a node, so mixing the two loops could make find(5) answer with
  // a slot.
  for (PageId pid : pids) EXPECT_EQ(table.find(pid), nullptr) << pid;
  for (PageId pid : pids) EXPECT_TRUE(slot_is_empty(table.traverse(pid).load())) << pid;
  auto [slot, page] = table.insert(5, page_with(2));
  EXPECT_EQ(page_of(slot->load()), page);
  EXPECT_EQ(page_of(table.find(5)->load())->ts(), 2u);
}

TEST(PageTableConcurrency, FirstTouchOfANodeYieldsOneNode) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  PageTable table;
  for (int round = 0; round < kRounds; ++round) {
    // A node not touched before in each round, starting at node 1, so that the race for its
    // creation is run six times.
    const PageId base = static_cast<PageId>(round + 1) * kNode;
    std::vector<PageSlot*> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Threads count themselves in and spin until all eight have arrived, which makes their
        // first lookups overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        seen[t] = &table.traverse(base + t);
        table.insert(base + t, page_with(t + 1));
      });
    }
    for (auto& th : threads) th.join();
    PageSlot* first = &table.traverse(base);
    for (int t = 0; t < kThreads; ++t) {
      // In round 1, thread 3 asks for id 524,291 and must see the fourth slot of the node found
      // after the join. A second node made by a losing thread would put its pointer in another
      // array.
      EXPECT_EQ(seen[t], first + t) << "round " << round << " thread " << t;
      EXPECT_EQ(page_of(first[t].load())->ts(), static_cast<std::uint64_t>(t + 1));
    }
  }
}

TEST(PageTable, AReplacedPageOutlivesTheWritersOwnGuard) {
  PageTable table;
  auto [slot, first] = table.insert(3, page_with(1));
  {
    epoch::Guard guard = epoch::pin();
    PageView view{slot->load(), slot};
    std::uint64_t expected = view.read;
    ASSERT_TRUE(slot->compare_exchange_strong(expected, raw_of(new Page(page_with(2)))));
    // Comes after the exchange, when the slot no longer leads to the old page; the guard above
    // holds its destruction back.
    defer_destroy_page(first);
    EXPECT_EQ(view->ts(), 1u);  // ASan: still readable while pinned
  }
  epoch::flush();
  EXPECT_EQ(page_of(slot->load())->ts(), 2u);
}

TEST(PageTableConcurrency, ReadersNeverSeeAFreedPage) {
  constexpr int kReaders = 3;
  constexpr std::uint64_t kSwaps = 3000;
  PageTable table;
  PageSlot* slot = table.insert(11, page_with(1)).first;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        // Pinned anew for each read: the guard must cover the load and the uses of the page, while
        // one held for the whole loop would keep replaced pages from being freed and leave nothing
        // to test.
        epoch::Guard guard = epoch::pin();
        PageView view{slot->load(), slot};
        const std::uint64_t ts = view->ts();
        EXPECT_GE(ts, last);
        last = ts;
        // Reads into the page's own heap content, so a page freed too early is caught there as
        // well.
        EXPECT_EQ(view->update->as_node().leaf().value(0).size(), 40u);
      }
    });
  }
  for (std::uint64_t ts = 2; ts <= kSwaps + 1; ++ts) {
    epoch::Guard guard = epoch::pin();
    std::uint64_t old = slot->load();
    Page* next = new Page(page_with(ts));
    if (!slot->compare_exchange_strong(old, raw_of(next))) {  // the only writer: cannot lose
      ADD_FAILURE() << "lost a swap at ts " << ts;
      // This page was not published, so no reader can hold it and it is destroyed at once instead
      // of deferred.
      destroy_page(next);
      break;
    }
    defer_destroy_page(page_of(old));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  epoch::flush();
  EXPECT_EQ(page_of(slot->load())->ts(), kSwaps + 1);
}

}  // namespace
}  // namespace vorl
