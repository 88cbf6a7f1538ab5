#pragma once
// The page cache's records: one page version (PageUpdate), where a version lies in the
// log (CacheInfo), the immutable Page a page-table slot points to, and the PageView a
// reader gets back from a slot.
//
// A Page never changes once it is stored in a slot: every change builds a new Page and
// swaps the slot by compare-and-swap against the PageView the writer read.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/meta.h"
#include "base/node.h"
#include "base/prefetch.h"
#include "vorl/disk_pointer.h"
#include "vorl/types.h"

namespace vorl {

// Reserved page ids. 0 and 1 are never freed nor paged out; BATCH_MANIFEST_PID only
// names batch-manifest log messages and is never a slot of the table.
inline constexpr PageId META_PID = 0;
inline constexpr PageId COUNTER_PID = 1;
inline constexpr PageId BATCH_MANIFEST_PID = UINT64_MAX - 666;

// The kind under which a version is logged; one byte.
enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };

// "Replace", "Link", "Free", "Skip", "Corrupted"
std::string_view log_kind_name(LogKind kind) noexcept;

// One page version: a link fragment, a whole node, a free marker, the id-generator
// counter or the META map.
class PageUpdate {
 public:
  struct Free {};
  struct Counter {
    std::uint64_t value;
  };
  using Variant = std::variant<vorl::Link, vorl::Node, Free, Counter, vorl::Meta>;

  static PageUpdate link(vorl::Link link) { return PageUpdate(Variant(std::in_place_index<0>, std::move(link))); }
  static PageUpdate node(vorl::Node node) { return PageUpdate(Variant(std::in_place_index<1>, std::move(node))); }
  static PageUpdate free() { return PageUpdate(Variant(std::in_place_index<2>)); }
  static PageUpdate counter(std::uint64_t value) { return PageUpdate(Variant(std::in_place_index<3>, Counter{value})); }
  static PageUpdate meta(vorl::Meta meta) { return PageUpdate(Variant(std::in_place_index<4>, std::move(meta))); }

  bool is_link() const noexcept { return v_.index() == 0; }
  bool is_node() const noexcept { return v_.index() == 1; }
  bool is_free() const noexcept { return v_.index() == 2; }
  bool is_counter() const noexcept { return v_.index() == 3; }
  bool is_meta() const noexcept { return v_.index() == 4; }

  // Accessors of one variant; any other is fatal ("called as_node on non-Node: " and the
  // update's debug text, and likewise for the others).
  const vorl::Node& as_node() const;
  vorl::Node& as_node_mut();
  const vorl::Link& as_link() const;
  const vorl::Meta& as_meta() const;
  std::uint64_t as_counter() const;

  // Link for a Link, Free for Free, Replace for the rest.
  LogKind log_kind() const noexcept;

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  // "Link(..)", "Node(..)", "Free", "Counter(7)", "Meta(..)"
  std::string debug() const;

 private:
  explicit PageUpdate(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// One logged version of a page.
struct CacheInfo {
  std::uint64_t ts;    // version counter; a moved version keeps it
  Lsn lsn;             // lsn of the version's log message
  DiskPtr pointer;     // where it lies
  std::uint64_t log_size;  // bytes of its log message (for a blob: the pointer message only)

  friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
  // "CacheInfo { ts: 1, lsn: 20, pointer: Inline(20), log_size: 9 }"
  std::string debug() const;
};

// The version list of a Page: a vector of CacheInfo whose first room may be borrowed.
// A record made by Page::make keeps its list in the same allocation, right behind the
// record: one allocation (and one block to free and to miss) per version instead of two.
// Grown past that room, or built on its own, the list lives on the heap like a vector.
class CacheInfoList {
 public:
  CacheInfoList() noexcept = default;
  CacheInfoList(std::initializer_list<CacheInfo> infos) { assign(infos.begin(), infos.end()); }
  CacheInfoList(const CacheInfoList& other) { assign(other.begin(), other.end()); }
  CacheInfoList(CacheInfoList&& other) noexcept;
  CacheInfoList& operator=(const CacheInfoList& other);
  CacheInfoList& operator=(CacheInfoList&& other) noexcept;
  CacheInfoList& operator=(std::initializer_list<CacheInfo> infos) {
    assign(infos.begin(), infos.end());
    return *this;
  }
  ~CacheInfoList() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const CacheInfo* data() const noexcept { return data_; }
  const CacheInfo* begin() const noexcept { return data_; }
  const CacheInfo* end() const noexcept { return data_ + size_; }
  const CacheInfo& operator[](std::size_t i) const noexcept { return data_[i]; }
  const CacheInfo& at(std::size_t i) const;
  const CacheInfo& front() const noexcept { return data_[0]; }
  const CacheInfo& back() const noexcept { return data_[size_ - 1]; }
  operator std::span<const CacheInfo>() const noexcept { return {data_, size_}; }  // NOLINT: a view

  void clear() noexcept { size_ = 0; }
  void reserve(std::size_t n);
  void push_back(const CacheInfo& info) {
    if (size_ == capacity_) return push_grown(info);
    data_[size_++] = info;
  }
  void assign(std::size_t n, const CacheInfo& info);
  void assign(const CacheInfo* first, const CacheInfo* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n > capacity_) return assign_grown(first, last);
    std::copy(first, last, data_);
    size_ = static_cast<std::uint32_t>(n);
  }

  friend bool operator==(const CacheInfoList& a, const CacheInfoList& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend struct Page;
  // Borrows `room` slots that outlive the list (the record's own tail).
  void borrow(CacheInfo* room, std::size_t capacity) noexcept;
  void push_grown(const CacheInfo& info);
  void assign_grown(const CacheInfo* first, const CacheInfo* last);
  // Steals `other`'s own storage, or copies borrowed room.
  void take_from(CacheInfoList& other) noexcept;
  void release() noexcept;

  CacheInfo* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  bool owned_ = false;  // data_ was allocated by the list
};

// What a page-table slot points to. Immutable once stored.
struct Page {
  // The materialised content; absent when paged out and in the empty page that allocation
  // installs before the first version.
  std::optional<PageUpdate> update;
  // The versions in the log, oldest first: the base, then one entry per link fragment.
  CacheInfoList cache_infos;
  // cache_charge() as fixed before the record was published (fix_charge); 0 when it was
  // not, and then computed on each call. Every read of a page charges it, and computing
  // it reads the version list: one more miss per page read.
  std::uint64_t fixed_charge = 0;

  // A record with room for `room` versions in its own allocation, holding `infos` (at
  // most `room` of them). Free it with destroy_page, like every other Page.
  // `update` is what a std::optional<PageUpdate> is made from (a PageUpdate, nullopt, an
  // optional), so that it is moved or copied once, straight into the record.
  template <typename Update>
  static Page* make(Update&& update, std::span<const CacheInfo> infos, std::size_t room) {
    room = std::max(room, infos.size());
    void* block = allocate_record(room);
    Page* page = nullptr;
    try {
      page = new (block) Page{std::forward<Update>(update), {}};
    } catch (...) {
      ::operator delete(block);  // a copied update may fail to allocate
      throw;
    }
    page->adopt_room(infos, room);
    return page;
  }

  // Records the charge; only before the record is published, which makes it immutable.
  void fix_charge() noexcept { fixed_charge = computed_charge(); }

  // ts of the last version, 0 without versions.
  std::uint64_t ts() const noexcept { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
  // Sum of log_size over the versions.
  std::uint64_t size() const noexcept;
  // What the page costs the cache (the LRU's charge): its size, or, when a version lies in
  // a blob file (whose log message is only a pointer), at least what its node holds.
  std::uint64_t cache_charge() const noexcept { return fixed_charge != 0 ? fixed_charge : computed_charge(); }
  std::uint64_t computed_charge() const noexcept;

  // "Page { update: Some(Free), cache_infos: [..] }"
  std::string debug() const;

 private:
  // A block for a record and `room` versions behind it.
  static void* allocate_record(std::size_t room);
  // Lends the record's tail to its list and copies `infos` there.
  void adopt_room(std::span<const CacheInfo> infos, std::size_t room) noexcept;
};

// A page-table slot: the address of a Page, low three bits a tag (always 0 here).
using PageSlot = std::atomic<std::uint64_t>;
inline constexpr std::uint64_t kPageTagMask = 7;

// Any slot value below 8 holds no address.
constexpr bool slot_is_empty(std::uint64_t raw) noexcept { return raw < 8; }
inline const Page* page_of(std::uint64_t raw) noexcept {
  return reinterpret_cast<const Page*>(raw & ~kPageTagMask);
}
inline std::uint64_t raw_of(const Page* page) noexcept { return reinterpret_cast<std::uint64_t>(page); }

// Asks for every line of a record's version list, which a change of the page reads and
// copies: it lies behind the record's own lines, or on the heap, and is cold by then.
inline void prefetch_versions(const Page& page) noexcept {
  prefetch_bytes(page.cache_infos.data(), page.cache_infos.size() * sizeof(CacheInfo));
}

// Frees a Page record that no reader can see any more (made by Page::make or by new).
void destroy_page(const Page* page) noexcept;

// Frees a Page that a compare-and-swap has just replaced in its slot, once no thread that
// is pinned now (and so may hold a PageView of it) is still pinned; at once when nothing
// is pinned. A Page that was never installed needs no deferral: destroy_page it.
void defer_destroy_page(const Page* page);

// The result of reading a slot: the value loaded and the slot it came from. Valid while the
// epoch guard it was read under is pinned; every compare-and-swap on the page passes it as
// the expected value.
struct PageView {
  std::uint64_t read = 0;
  PageSlot* entry = nullptr;

  bool is_empty() const noexcept { return slot_is_empty(read); }
  const Page& page() const noexcept { return *page_of(read); }
  const Page* operator->() const noexcept { return page_of(read); }

  // "PageView { read: Shared { raw: 0x.., tag: 0 }, entry: Atomic { raw: 0x.., tag: 0 } }"
  std::string debug() const;
};

// "[3, 4, 5]"
std::string page_ids_debug(const std::vector<PageId>& pids);

}  // namespace vorl
