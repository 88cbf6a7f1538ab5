/*
 * Checks the page cache's records: how a page derives its timestamp and size from its version
 * list, how that list owns its storage, which log kind and debug text an update yields, and what
 * an accessor of the wrong variant does. Ownership is tested by order: a record is made, its list
 * is copied and moved, the record is destroyed, and the copies are read afterwards. The debug
 * texts of links, nodes and metas are compared through their own helper functions, while the
 * wrapping text and the version format are spelled out here.
 */
#include "pagecache/page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fatal_text.h"

namespace vorl {
namespace {

using testing::fatal_text;

// Holds one entry, "ab" mapped to 7, so that debug texts and comparisons work on a meta that is
// not empty.
Meta default_meta() {
  Meta meta;
  meta.inner.emplace(SharedBytes(std::string_view("ab")), 7);
  return meta;
}

TEST(Page, ReservedIds) {
  EXPECT_EQ(META_PID, 0u);
  EXPECT_EQ(COUNTER_PID, 1u);
  // The same number in two notations: 2^64 - 667, where 0x10000 - 0xFD65 = 0x29B = 667.
  EXPECT_EQ(BATCH_MANIFEST_PID, 18446744073709550949u);
  EXPECT_EQ(BATCH_MANIFEST_PID, 0xFFFF'FFFF'FFFF'FD65u);
}

TEST(Page, TsAndSizeComeFromTheVersions) {
  Page empty;
  EXPECT_EQ(empty.ts(), 0u);  // so the first version of a new page gets ts 1
  EXPECT_EQ(empty.size(), 0u);

  Page page;
  // The log sizes add up over the versions, 30 + 17 = 47, while the timestamp is that of the last
  // version, 5.
  page.cache_infos = {CacheInfo{4, 20, DiskPtr::inline_at(20), 30},
                      CacheInfo{5, 50, DiskPtr::blob_at(50, 50), 17}};
  EXPECT_EQ(page.ts(), 5u);
  EXPECT_EQ(page.size(), 47u);
}

// Every field follows from ts (ts 3 gives lsn 60, pointer 60 and log size 3), so two versions with
// different timestamps differ in each field and a misplaced one fails the comparison.
CacheInfo version(std::uint64_t ts) {
  return CacheInfo{ts, static_cast<Lsn>(20 * ts), DiskPtr::inline_at(20 * ts), ts};
}

std::vector<CacheInfo> versions(std::uint64_t n) {
  std::vector<CacheInfo> out;
  for (std::uint64_t ts = 1; ts <= n; ++ts) out.push_back(version(ts));
  return out;
}

// A record made with room for its versions keeps them in its own allocation; a list that
// outgrows the room, or is copied, moved or re-assigned from itself, must keep every
// version and own what it allocated (the sanitizers check the frees of both kinds).
TEST(Page, AMadeRecordsVersionListBehavesLikeAVector) {
  // `initial` versions go to Page::make together with `room`; `pushed` more follow through
  // push_back.
  struct Case {
    std::size_t initial, room, pushed;
  };
  // Three cases end exactly at their room (0 + 1 of 1, 3 + 1 of 4, 10 + 1 of 11) and two go past
  // it (3 + 5 with room 3, 2 + 40 with room 2). The first has neither versions nor room.
  for (const Case c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{3, 4, 1}, Case{3, 3, 5}, Case{10, 11, 1}, Case{2, 2, 40}}) {
    SCOPED_TRACE(fmt::format("{} versions, room {}, {} pushed", c.initial, c.room, c.pushed));
    const std::vector<CacheInfo> initial = versions(c.initial);
    Page* page = Page::make(PageUpdate::free(), initial, c.room);
    ASSERT_TRUE(page->update && page->update->is_free());
    std::vector<CacheInfo> expected = initial;
    for (std::size_t i = 0; i < c.pushed; ++i) {
      // Pushes an element of the list itself: it may lie in the storage a growth frees.
      const CacheInfo next = page->cache_infos.empty() ? version(1) : page->cache_infos.back();
      page->cache_infos.push_back(page->cache_infos.empty() ? version(1) : page->cache_infos.back());
      // Takes the copy made before the push, so a push that read its argument from storage already
      // freed shows up as a difference.
      expected.push_back(next);
    }
    EXPECT_TRUE(std::equal(page->cache_infos.begin(), page->cache_infos.end(), expected.begin(), expected.end()));
    EXPECT_EQ(page->ts(), expected.empty() ? 0 : expected.back().ts);

    CacheInfoList copy = page->cache_infos;
    EXPECT_EQ(copy, page->cache_infos);
    copy.assign(copy.begin(), copy.end());  // from itself
    EXPECT_EQ(copy, page->cache_infos);
    CacheInfoList moved = std::move(copy);
    EXPECT_EQ(moved, page->cache_infos);
    Page whole = *page;  // a plain record copied from a made one owns its own list
    // Destroyed before the last two comparisons on purpose: if `whole` or `moved` still pointed
    // into the record's allocation, reading them now would touch freed memory.
    destroy_page(page);
    EXPECT_TRUE(std::equal(whole.cache_infos.begin(), whole.cache_infos.end(), expected.begin(), expected.end()));
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), expected.begin(), expected.end()));
  }
}

// Node, counter and meta updates each carry a full new content and share the kind Replace; a link
// and a free have kinds of their own.
TEST(Page, LogKindOfEachVariant) {
  struct Case {
    PageUpdate update;
    LogKind kind;
    const char* name;
  };
  Case cases[] = {
      {PageUpdate::link(Link::del(SharedBytes(std::string_view("k")))), LogKind::Link, "Link"},
      {PageUpdate::node(Node{}), LogKind::Replace, "Replace"},
      {PageUpdate::free(), LogKind::Free, "Free"},
      {PageUpdate::counter(3), LogKind::Replace, "Replace"},
      {PageUpdate::meta(default_meta()), LogKind::Replace, "Replace"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.update.log_kind(), c.kind) << c.update.debug();
    EXPECT_EQ(log_kind_name(c.update.log_kind()), c.name);
  }
  // No update in the table above yields these two kinds, so their names are checked directly.
  EXPECT_EQ(log_kind_name(LogKind::Skip), "Skip");
  EXPECT_EQ(log_kind_name(LogKind::Corrupted), "Corrupted");
}

TEST(Page, DebugTexts) {
  const Link link = Link::set(SharedBytes(std::string_view("a")), SharedBytes(std::string_view("b")));
  EXPECT_EQ(PageUpdate::link(link).debug(), "Link(" + link_debug(link) + ")");
  Node node;
  // The update gets a clone, which leaves `node` whole for building the expected text.
  EXPECT_EQ(PageUpdate::node(node_clone(node)).debug(), "Node(" + node_debug(node) + ")");
  EXPECT_EQ(PageUpdate::free().debug(), "Free");
  EXPECT_EQ(PageUpdate::counter(42).debug(), "Counter(42)");
  EXPECT_EQ(PageUpdate::meta(default_meta()).debug(), "Meta(" + meta_debug(default_meta()) + ")");

  const CacheInfo inline_info{1, 20, DiskPtr::inline_at(20), 9};
  EXPECT_EQ(inline_info.debug(), "CacheInfo { ts: 1, lsn: 20, pointer: Inline(20), log_size: 9 }");
  // A negative lsn must print with its sign, and a blob pointer prints two numbers where an inline
  // one prints one.
  const CacheInfo blob_info{2, -3, DiskPtr::blob_at(4, 5), 6};
  EXPECT_EQ(blob_info.debug(), "CacheInfo { ts: 2, lsn: -3, pointer: Blob(4, 5), log_size: 6 }");

  // A page may have versions but no update, or an update but no versions; both halves print
  // independently.
  Page paged_out;
  paged_out.cache_infos = {inline_info, blob_info};
  EXPECT_EQ(paged_out.debug(), "Page { update: None, cache_infos: [" + inline_info.debug() + ", " +
                                   blob_info.debug() + "] }");
  Page freed;
  freed.update = PageUpdate::free();
  EXPECT_EQ(freed.debug(), "Page { update: Some(Free), cache_infos: [] }");

  EXPECT_EQ(page_ids_debug({}), "[]");
  EXPECT_EQ(page_ids_debug({3, 4, 5}), "[3, 4, 5]");
}

TEST(Page, PageViewDebugShowsBothAddressesAndTags) {
  Page page;
  const std::uint64_t addr = raw_of(&page);
  PageSlot slot{addr};
  PageView view{slot.load(), &slot};
  EXPECT_EQ(view.debug(), fmt::format("PageView {{ read: Shared {{ raw: {:#x}, tag: 0 }}, "
                                      "entry: Atomic {{ raw: {:#x}, tag: 0 }} }}",
                                      addr, addr));
  // "entry" shows the slot as it is when printed, "read" what was loaded.
  slot.store(addr | 3);
  // The tag lives in the low bits next to the address: storing addr | 3 changes the tag shown for
  // the slot to 3 and leaves its address as it was, while the value loaded earlier keeps tag 0.
  EXPECT_EQ(view.debug(), fmt::format("PageView {{ read: Shared {{ raw: {:#x}, tag: 0 }}, "
                                      "entry: Atomic {{ raw: {:#x}, tag: 3 }} }}",
                                      addr, addr));
  EXPECT_EQ(&view.page(), &page);
}

// The fatal text names the accessor and the debug text of the variant actually held, so the
// message has to be built from the live update.
TEST(Page, AccessorsOfTheWrongVariantAreFatal) {
  PageUpdate free = PageUpdate::free();
  EXPECT_EQ(fatal_text([&] { (void)free.as_node(); }), "called as_node on non-Node: Free");
  EXPECT_EQ(fatal_text([&] { (void)free.as_node_mut(); }), "called as_node_mut on non-Node: Free");
  EXPECT_EQ(fatal_text([&] { (void)free.as_link(); }), "called as_link on non-Link: Free");
  EXPECT_EQ(fatal_text([&] { (void)free.as_meta(); }), "called as_meta on Free");
  const PageUpdate meta = PageUpdate::meta(Meta{});
  EXPECT_EQ(fatal_text([&] { (void)meta.as_counter(); }),
            "called as_counter on Meta(" + meta_debug(Meta{}) + ")");

  EXPECT_EQ(PageUpdate::counter(9).as_counter(), 9u);
  EXPECT_EQ(PageUpdate::meta(default_meta()).as_meta(), default_meta());
  PageUpdate node = PageUpdate::node(Node{});
  // Changed through the mutable accessor and read through the other one, which shows that both
  // reach the node inside the update rather than a copy.
  node.as_node_mut().merging = true;
  EXPECT_TRUE(node.as_node().merging);
}

}  // namespace
}  // namespace vorl
