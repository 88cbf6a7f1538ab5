// Reading pages: PageCache::get (with the fix-up of a paged-out page) and pull, which reads
// one version back from the log or its blob file.
// g++ 12 reports a false maybe-uninitialized in the comparison of an optional CacheInfo
// under ThreadSanitizer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fmt/format.h>

#include <algorithm>

#include "base/metrics.h"
#include "base/prefetch.h"
#include "base/serialization.h"
#include "pagecache/blob_io.h"
#include "pagecache/logger.h"
#include "pagecache/lru.h"
#include "pagecache/page_cache.h"
#include "pagecache/parallel_io.h"
#include "platform/corruption.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache";
constexpr const char* kLoggerTarget = "vorl::pagecache::logger";
// One read at a message's offset holds its whole header and usually its body.
constexpr std::size_t kHeaderReadLen = 128;

// A body whose checksum held but that does not decode is damage, as is any mismatch
// between where a version is recorded and what the log holds there.
template <typename T>
Result<PageUpdate> decoded(Result<T> r, PageUpdate (*make)(T), DiskPtr at) {
  if (!r.ok()) return corruption_found(fatal_texts::kFailedDeserializeData + r.error().debug(), at);
  return make(std::move(r).value());
}

// Asks for every cache line of a page record at once: the engaged flag of its update,
// the node's fields and the version list lie on different lines, which would otherwise be
// missed one after the other.
void prefetch_record(const Page& page) noexcept { prefetch_bytes(&page, sizeof(Page)); }

// Asks for the blocks of their own that a read of the (loaded) record goes on to: the
// version list, when its charge was not fixed or a pull will read it, and a node's keys,
// which the caller searches next.
void prefetch_page_blocks(const Page& page) noexcept {
  if (page.fixed_charge == 0 || !page.update) __builtin_prefetch(page.cache_infos.data());
  if (page.update && page.update->is_node()) prefetch_node_keys(page.update->as_node());
}

// Reads the inline message at `lid`: one read of 128 bytes, and a second one only when
// the body does not fit in them.
Result<LogRead> read_message_at(const RunningConfig& config, io::FileSystem& fs, LogOffset lid, Lsn lsn) {
  const std::uint64_t s = config->segment_size;
  const LogOffset seg_start = lid - lid % s;
  // The offset comes from a snapshot file or the log: out of place, it is damage.
  if (seg_start + SEG_HEADER_LEN > lid) return corruption_found(fatal_texts::kAssertSegStartSEGHEADER);
  if (seg_start + s - lid < MAX_MSG_HEADER_LEN) return corruption_found(fatal_texts::kTriedReadMessageRed);
  std::vector<std::uint8_t> buf(kHeaderReadLen, 0);
  VORL_TRY(read_exact_at_or_eof(*config.file, buf, lid));
  ByteReader in(buf);
  Result<MessageHeader> decoded_header = header_deserialize(in);
  if (!decoded_header.ok()) return DbError::corruption(DiskPtr::inline_at(lid));
  const MessageHeader header = *decoded_header;
  const std::size_t header_len = in.consumed();
  const std::uint64_t room = seg_start + s - lid - std::min<std::uint64_t>(header_len, seg_start + s - lid);
  if (header.len <= room && header_len + header.len > buf.size()) {
    buf.assign(header_len + header.len, 0);
    VORL_TRY(read_exact_at(*config.file, buf, lid));
  }
  return read_message(buf, lid, lid, lsn, config, fs);
}

}  // namespace

Result<PageUpdate> PageCache::pull(PageId pid, Lsn lsn, DiskPtr pointer) {
  VORL_TRACE(kTarget, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, pointer.debug());
  if (lsn < 0) fatal(fatal_texts::kUnwrapErr);
  const std::uint64_t expected_segment = static_cast<std::uint64_t>(lsn) / config_->segment_size;

  VORL_TRACE(kLoggerTarget, "reading log lsn {} ptr {}", lsn, pointer.debug());
  Result<LogRead> read = [&]() -> Result<LogRead> {
    if (pointer.is_blob()) {
      VORL_TRY(log_->make_stable(pointer.blob_lsn(), true));
      VORL_TRY_ASSIGN(BlobRead blob, read_live_blob(*fs_, database_dir(*config_.inner), pointer.blob_lsn()));
      LogRead out;
      out.kind = LogRead::Kind::Blob;
      out.header.kind = blob.kind;
      out.header.pid = pid;
      out.header.segment_number = SegmentNumber{expected_segment};
      out.body = std::move(blob.data);
      out.blob_lsn = pointer.blob_lsn();
      return out;
    }
    VORL_TRY(log_->make_stable(lsn, true));
    return read_message_at(config_, *fs_, pointer.offset(), lsn);
  }();
  if (!read.ok()) {
    VORL_DEBUG(kTarget, "failed to read page: {}", read.error().debug());
    return std::move(read).error();
  }
  LogRead& r = *read;
  if (r.kind != LogRead::Kind::Inline && r.kind != LogRead::Kind::Blob) {
    VORL_DEBUG(kTarget, "read unexpected page: {}", r.debug());
    return DbError::corruption(pointer);
  }
  if (r.header.pid != pid) {
    return corruption_found(fmt::format(fatal_texts::kExpectedPidPullPointer, pid, pointer.debug(), r.header.pid),
                            pointer);
  }
  if (r.header.segment_number.value != expected_segment) {
    return corruption_found(fmt::format(fatal_texts::kExpectedSegmentNumberPull, SegmentNumber{expected_segment}.debug(),
                                        pointer.debug(), r.header.segment_number.debug()),
                            pointer);
  }
  ByteReader in(r.body);
  switch (r.header.kind) {
    case MessageKind::Counter: return decoded(counter_deserialize(in), &PageUpdate::counter, pointer);
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta: return decoded(meta_deserialize(in), &PageUpdate::meta, pointer);
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return decoded(node_deserialize(in), &PageUpdate::node, pointer);
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return decoded(link_deserialize(in), &PageUpdate::link, pointer);
    case MessageKind::Free: return DbError::reportable_bug(fmt::format("non-link/replace found in pull of pid {}", pid));
    default: break;
  }
  return corruption_found(fmt::format(fatal_texts::kUnexpectedPull, message_kind_name(r.header.kind)), pointer);
}

Result<std::optional<PageView>> PageCache::get(PageId pid, EpochGuard& guard) {
  force_metrics();
  VORL_TRACE(kTarget, "getting page iterator for pid {}", pid);
  if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) {
    return DbError::unsupported(
        "you are not able to iterate over the first couple pages, which are reserved for storing metadata and "
        "monotonic ID generator info");
  }
  PageSlot& slot = table_.traverse(pid);
  lru_->prefetch_touch(pid);  // its miss overlaps the slot's and the record's
  // The first version of the page at the last failed attempt, and that attempt's error.
  bool attempted = false;
  CacheInfo last_base{0, 0, DiskPtr::inline_at(0), 0};
  std::optional<DbError> last_error;

  // A lost fix-up starts over here: a loop, so contention never grows the stack.
  while (true) {
    const std::uint64_t raw = slot.load(std::memory_order_acquire);
    if (slot_is_empty(raw)) return std::optional<PageView>{};
    const PageView view{raw, &slot};
    const Page& page = view.page();
    prefetch_record(page);
    prefetch_page_blocks(page);  // their misses overlap the record's
    if (page.update) {
      if (page.update->is_free() || page.cache_infos.empty()) return std::optional<PageView>{};
      VORL_TRY(touch(pid, page.cache_charge(), guard));
      return std::optional<PageView>(view);
    }
    // Paged out: nothing to read for a page without versions (a fresh allocation).
    if (page.cache_infos.empty()) return std::optional<PageView>{};
    VORL_TRACE(kTarget, "pulling pid {} view {} deref {}", pid, view.debug(), page.debug());
    if (attempted && last_base == page.cache_infos.front() && last_error) return std::move(*last_error);
    attempted = true;
    last_base = page.cache_infos.front();

    std::vector<PageUpdate> updates;
    updates.reserve(page.cache_infos.size());
    std::optional<DbError> failed;
    for (const CacheInfo& ci : page.cache_infos) {
      Result<PageUpdate> u = pull(pid, ci.lsn, ci.pointer);
      if (!u.ok()) {
        failed = std::move(u).error();
        break;
      }
      updates.push_back(std::move(u).value());
    }
    if (failed) {
      last_error = std::move(failed);
      continue;
    }

    if (!updates.front().is_node()) fatal(fatal_texts::kCalledAsNodeMutOnNonNode + updates.front().debug());
    Node node = std::move(updates.front().as_node_mut());
    for (std::size_t i = 1; i < updates.size(); ++i) {
      if (!updates[i].is_link()) fatal(fatal_texts::kCalledAsLinkOnNonLink + updates[i].debug());
      apply_link(node, updates[i].as_link());
    }
    Page* fixed = Page::make(PageUpdate::node(std::move(node)), page.cache_infos, page.cache_infos.size());
    fixed->fix_charge();
    std::uint64_t expected = raw;
    if (slot.compare_exchange_strong(expected, raw_of(fixed))) {
      VORL_TRACE(kTarget, "fix-up for pid {} succeeded", pid);
      defer_destroy_page(&page);
      VORL_TRY(touch(pid, fixed->cache_charge(), guard));
      return std::optional<PageView>(PageView{raw_of(fixed), &slot});
    }
    VORL_TRACE(kTarget, "fix-up for pid {} failed", pid);
    destroy_page(fixed);
    // A fresh get: the last attempted base and error start over.
    attempted = false;
    last_error.reset();
  }
}

void PageCache::prefetch(std::span<const PageId> pids, EpochGuard&) noexcept {
  // The slots first, all at once; then the pages they hold (the record spans three cache
  // lines); then, once the records are on their way, the blocks that a read of each goes
  // on to. Each pass waits for one round of misses instead of every page waiting for its
  // own in turn.
  // A page loaded from a slot stays alive while the caller's guard is pinned.
  constexpr std::size_t kMaxPages = 32;
  const std::size_t n = std::min(pids.size(), kMaxPages);
  PageSlot* slots[kMaxPages];
  const Page* pages[kMaxPages];
  for (std::size_t i = 0; i < n; ++i) {
    slots[i] = table_.find(pids[i]);
    if (slots[i] != nullptr) __builtin_prefetch(slots[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    pages[i] = nullptr;
    if (slots[i] == nullptr) continue;
    const std::uint64_t raw = slots[i]->load(std::memory_order_acquire);
    if (slot_is_empty(raw)) continue;
    pages[i] = page_of(raw);
    prefetch_record(*pages[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (pages[i] == nullptr) continue;
    prefetch_page_blocks(*pages[i]);
  }
}

void PageCache::prefetch_cleaning(std::span<const PageId> ahead, EpochGuard&) const noexcept {
  auto id = [&](std::size_t i) { return i < ahead.size() ? ahead[i] : PageId{0}; };
  auto page_in = [this](PageId pid) -> const Page* {
    const PageSlot* slot = pid == 0 ? nullptr : table_.find(pid);
    if (slot == nullptr) return nullptr;
    const std::uint64_t raw = slot->load(std::memory_order_acquire);
    return slot_is_empty(raw) ? nullptr : page_of(raw);
  };
  if (const Page* page = page_in(id(0))) {
    prefetch_versions(*page);
    prefetch_page_blocks(*page);
  }
  if (const Page* page = page_in(id(1))) prefetch_record(*page);
  if (const PageSlot* slot = id(2) == 0 ? nullptr : table_.find(id(2))) __builtin_prefetch(slot);
}

}  // namespace vorl
