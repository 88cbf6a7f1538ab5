/*
 * Holds the out-of-line parts of a page record: checked access to its one-of-five content, the
 * list of its logged versions, its charge to the cache, and its release. A version list either
 * borrows room behind its record or owns a heap block, and `owned_` decides which of the two paths
 * growth, moves and release take. A record is built by allocating one block, constructing the Page
 * in it and then lending the tail to the list, in that order. Once replaced in its slot it is
 * handed to epoch reclamation, which later runs the same destruction as for a record that was
 * never installed.
 */
#include "pagecache/page.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/serialization.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

std::string_view log_kind_name(LogKind kind) noexcept {
  switch (kind) {
    case LogKind::Replace: return "Replace";
    case LogKind::Link: return "Link";
    case LogKind::Free: return "Free";
    case LogKind::Skip: return "Skip";
    case LogKind::Corrupted: return "Corrupted";
  }
  // Reached only by a byte cast to LogKind that matches no enumerator, such as 9.
  return "Corrupted";
}

// The kind is tested before std::get so that a mismatch is reported with the update's own text
// rather than as std::bad_variant_access. The other accessors follow the same pattern.
const Node& PageUpdate::as_node() const {
  if (!is_node()) fatal(fatal_texts::kCalledAsNodeOnNonNode + debug());
  return std::get<Node>(v_);
}

Node& PageUpdate::as_node_mut() {
  if (!is_node()) fatal(fatal_texts::kCalledAsNodeMutOnNonNode + debug());
  return std::get<Node>(v_);
}

const Link& PageUpdate::as_link() const {
  if (!is_link()) fatal(fatal_texts::kCalledAsLinkOnNonLink + debug());
  return std::get<Link>(v_);
}

const Meta& PageUpdate::as_meta() const {
  if (!is_meta()) fatal(fatal_texts::kCalledAsMeta + debug());
  return std::get<Meta>(v_);
}

std::uint64_t PageUpdate::as_counter() const {
  if (!is_counter()) fatal(fatal_texts::kCalledAsCounter + debug());
  return std::get<Counter>(v_).value;
}

// Counter and Meta updates have no kind of their own in the log. PageCache::cas_page_with relies
// on this result to refuse a Link.
LogKind PageUpdate::log_kind() const noexcept {
  if (is_link()) return LogKind::Link;
  if (is_free()) return LogKind::Free;
  return LogKind::Replace;
}

std::string PageUpdate::debug() const {
  // One overload per alternative: std::visit does not compile if a new alternative is left without
  // one.
  struct Printer {
    std::string operator()(const Link& link) const { return "Link(" + link_debug(link) + ")"; }
    std::string operator()(const Node& node) const { return "Node(" + node_debug(node) + ")"; }
    std::string operator()(const Free&) const { return "Free"; }
    std::string operator()(const Counter& c) const { return fmt::format("Counter({})", c.value); }
    std::string operator()(const Meta& meta) const { return "Meta(" + meta_debug(meta) + ")"; }
  };
  return std::visit(Printer{}, v_);
}

std::string CacheInfo::debug() const {
  return fmt::format("CacheInfo {{ ts: {}, lsn: {}, pointer: {}, log_size: {} }}", ts, lsn, pointer.debug(),
                     log_size);
}

// ---- CacheInfoList

CacheInfoList::CacheInfoList(CacheInfoList&& other) noexcept { take_from(other); }

// Copies into the present room when it is large enough, so a list that borrows its record's tail
// goes on borrowing it.
CacheInfoList& CacheInfoList::operator=(const CacheInfoList& other) {
  if (this != &other) assign(other.begin(), other.end());
  return *this;
}

CacheInfoList& CacheInfoList::operator=(CacheInfoList&& other) noexcept {
  if (this != &other) take_from(other);
  return *this;
}

void CacheInfoList::take_from(CacheInfoList& other) noexcept {
  if (!other.owned_) {
    // Borrowed room belongs to its record: this list takes a copy. Only lists of records
    // not yet published (or of test values) are moved.
    assign(other.begin(), other.end());
    return;
  }
  release();
  // The source ends empty and unowned, so its destructor does not free the storage taken here.
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  owned_ = std::exchange(other.owned_, false);
}

const CacheInfo& CacheInfoList::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("CacheInfoList::at");
  return data_[i];
}

// Only ever grows. The new block is allocated before anything is changed, so a failed allocation
// leaves the list as it was.
void CacheInfoList::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto* grown = static_cast<CacheInfo*>(::operator new(n * sizeof(CacheInfo)));
  std::uninitialized_copy(begin(), end(), grown);
  // release() zeroes `size_`, so the count is saved first.
  const std::uint32_t kept = size_;
  release();
  data_ = grown;
  size_ = kept;
  capacity_ = static_cast<std::uint32_t>(n);
  // From here the list is on the heap even if it began in borrowed room, which stays part of the
  // record's block.
  owned_ = true;
}

void CacheInfoList::push_grown(const CacheInfo& info) {
  const CacheInfo copy = info;  // `info` may lie in the storage that moves
  // Capacity goes 0, 1, 2, 4, so repeated pushes copy each entry a bounded number of times on
  // average.
  reserve(capacity_ == 0 ? 1 : capacity_ * 2);
  data_[size_++] = copy;
}

void CacheInfoList::assign(std::size_t n, const CacheInfo& info) {
  // `info` may be an entry of this list, whose storage the reserve below may free.
  const CacheInfo copy = info;
  clear();
  reserve(n);
  std::uninitialized_fill_n(data_, n, copy);
  size_ = static_cast<std::uint32_t>(n);
}

void CacheInfoList::assign_grown(const CacheInfo* first, const CacheInfo* last) {
  // `first..last` may be this list's own storage, which a reserve would free first.
  const auto n = static_cast<std::size_t>(last - first);
  // The caller comes here only when the count exceeds `capacity_`, so it is at least 1 and `grown`
  // owns its block: the move at the end steals it instead of copying.
  CacheInfoList grown;
  grown.reserve(n);
  std::uninitialized_copy(first, last, grown.data_);
  grown.size_ = static_cast<std::uint32_t>(n);
  *this = std::move(grown);
}

void CacheInfoList::borrow(CacheInfo* room, std::size_t capacity) noexcept {
  release();
  data_ = room;
  size_ = 0;
  capacity_ = static_cast<std::uint32_t>(capacity);
  owned_ = false;
}

void CacheInfoList::release() noexcept {
  // CacheInfo is trivially destructible: only the storage goes.
  if (owned_) ::operator delete(data_);
  // Back to the state of a new list, so a second release, such as the destructor's, frees nothing.
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  owned_ = false;
}

// ---- Page

static_assert(sizeof(Page) % alignof(CacheInfo) == 0, "a record's versions follow it, aligned");

// Raw memory for the record and its tail: with `room` 3, one Page followed by space for three
// CacheInfo.
void* Page::allocate_record(std::size_t room) { return ::operator new(sizeof(Page) + room * sizeof(CacheInfo)); }

// Only for a Page placed in a block from allocate_record with the same `room`, since the tail's
// address is computed from `this`. `infos` must fit in `room`; nothing here checks it, and
// Page::make raises `room` to that size beforehand.
void Page::adopt_room(std::span<const CacheInfo> infos, std::size_t room) noexcept {
  cache_infos.borrow(reinterpret_cast<CacheInfo*>(reinterpret_cast<char*>(this) + sizeof(Page)), room);
  std::uninitialized_copy(infos.begin(), infos.end(), cache_infos.data_);
  cache_infos.size_ = static_cast<std::uint32_t>(infos.size());
}

std::uint64_t Page::size() const noexcept {
  std::uint64_t total = 0;
  for (const CacheInfo& info : cache_infos) total += info.log_size;
  return total;
}

// With log sizes 30 and 50 and no blob the charge is 80. If one of them is a blob pointer and the
// node serializes to 5000 bytes, it is 5000, so the LRU budget sees the large value held in
// memory.
std::uint64_t Page::computed_charge() const noexcept {
  std::uint64_t logged = 0;
  bool blob = false;
  for (const CacheInfo& info : cache_infos) {
    logged += info.log_size;
    blob |= info.pointer.is_blob();
  }
  // A paged-out page, or one holding something other than a node, is charged its logged bytes even
  // when a version is a blob.
  if (!blob || !update || !update->is_node()) return logged;
  return std::max<std::uint64_t>(logged, node_serialized_size(update->as_node()));
}

std::string Page::debug() const {
  std::string out = "Page { update: ";
  out += update ? "Some(" + update->debug() + ")" : std::string("None");
  out += ", cache_infos: [";
  for (std::size_t i = 0; i < cache_infos.size(); ++i) {
    if (i > 0) out += ", ";
    out += cache_infos[i].debug();
  }
  out += "] }";
  return out;
}

void destroy_page(const Page* page) noexcept {
  // Not `delete`: a record of Page::make is larger than a Page, and a sized deallocation
  // would name the wrong size. Both kinds come from the global operator new.
  auto* p = const_cast<Page*>(page);
  // Frees the update and, if the list outgrew its borrowed room, the list's heap block; borrowed
  // room goes with the record's block below.
  p->~Page();
  ::operator delete(static_cast<void*>(p));
}

void defer_destroy_page(const Page* page) {
  // A page with a version in a blob file may hold a value of any size: it goes back as
  // soon as it is safe, not when this thread has deferred enough to seal its bag.
  bool large = false;
  for (const CacheInfo& info : page->cache_infos) large = large || info.pointer.is_blob();
  if (large) {
    epoch::defer_soon([page] { destroy_page(page); });
  } else {
    epoch::defer([page] { destroy_page(page); });
  }
}

std::string PageView::debug() const {
  // The slot is read again, so the two halves differ once another thread has swapped the page. A
  // raw value 0x1003 would print as raw 0x1000, tag 3.
  const std::uint64_t now = entry != nullptr ? entry->load() : 0;
  return fmt::format("PageView {{ read: Shared {{ raw: {:#x}, tag: {} }}, entry: Atomic {{ raw: {:#x}, tag: {} }} }}",
                     read & ~kPageTagMask, read & kPageTagMask, now & ~kPageTagMask, now & kPageTagMask);
}

std::string page_ids_debug(const std::vector<PageId>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

}  // namespace vorl
