#include "pagecache/iobuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "vorl/cpu_pause.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::iobuf";
constexpr const char* kLoggerTarget = "vorl::pagecache::logger";

// Exponential backoff of the claim loop. Once snooze would yield, a claimer waiting for
// a sealed buffer's successor sleeps until the install instead (see claim_slot).
class Backoff {
 public:
  bool is_completed() const noexcept { return step_ > 6; }
  void spin() noexcept {
    for (unsigned i = 0; i < (1u << std::min(step_, 6u)); ++i) cpu_pause();
    if (step_ < 7) ++step_;
  }
  void snooze() noexcept {
    if (step_ <= 6) {
      for (unsigned i = 0; i < (1u << step_); ++i) cpu_pause();
    } else {
      std::this_thread::yield();
    }
    if (step_ < 11) ++step_;
  }

 private:
  unsigned step_ = 0;
};

}  // namespace

// ---- claiming

Result<ClaimedSlot> IoBufs::claim_slot(MessageKind kind, PageId pid, std::uint64_t body_len) {
  const Lsn ss = static_cast<Lsn>(segment_size_);
  Backoff backoff;
  bool printed = false;
  auto once = [&](const char* text) {
    if (!printed) {
      VORL_TRACE(kLoggerTarget, "{}", text);
      printed = true;
    }
  };

  while (true) {
    if (auto e = stored_error()) {
      record_error(*e);
      return std::move(*e);
    }
    std::uint64_t installs_seen = 0;
    {
      // The pin keeps the buffer alive until the claim does (see pagecache/iobuf.h).
      epoch::Guard pinned = epoch::pin();
      IoBuf* buf = current_pinned(pinned);
      const std::uint64_t h = buf->header.load(std::memory_order_acquire);
      const std::uint64_t offset = header_word::offset(h);
      if (header_word::is_sealed(h)) {
        once("io buffer already sealed, spinning");
        if (!backoff.is_completed()) {
          backoff.snooze();
          continue;
        }
        // Its successor is late (the sealer may be waiting for the accountant): sleep
        // until it is installed rather than yield in a loop.
        installs_seen = installs();
        if (current_pinned(pinned) != buf) continue;
      } else {
        const std::uint64_t segment_number = static_cast<std::uint64_t>(buf->lsn / ss);
        const std::uint64_t slot_len = message_serialized_size(kind, SegmentNumber{segment_number}, pid, body_len);
        VORL_TRACE(kLoggerTarget, "reserving buf of len {}", slot_len);

        // The offset field must stay below 2^24, which only a 16 MiB segment could reach.
        if (offset + slot_len > buf->capacity || buf->capacity - offset < MAX_MSG_HEADER_LEN ||
            offset + slot_len > kMaxBufferOffset) {
          once("io buffer too full, spinning");
          VORL_TRY(maybe_seal(*buf, h, true));
          backoff.spin();
          continue;
        }
        if (slot_len >= (std::uint64_t{1} << 24)) fatal(fatal_texts::kAssertLenBelow2To24);
        const std::uint64_t claimed = h + slot_len + header_word::kWriterOne;
        if (header_word::writers(h + slot_len) == WRITER_LIMIT) {
          once(fmt::format("spinning because our buffer has {} writers already", WRITER_LIMIT).c_str());
          backoff.snooze();
          continue;
        }
        std::uint64_t expected = h;
        if (!buf->header.compare_exchange_weak(expected, claimed, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
          once("CAS failed while claiming buffer slot, spinning");
          backoff.spin();
          continue;
        }
        if (header_word::writers(claimed) == 0) fatal(fatal_texts::kAssertHeaderNWritersClaimed);
        if (header_word::is_sealed(claimed)) fatal(fatal_texts::kAssertHeaderSealedClaimed);
        return ClaimedSlot{buf, offset, slot_len};
      }
    }
    wait_for_install(installs_seen);
  }
}

// ---- sealing

Result<void> IoBufs::maybe_seal(IoBuf& buf, std::uint64_t h, bool from_reserve) {
  if (header_word::is_sealed(h)) return {};
  const std::uint64_t res_len = header_word::offset(h);
  if (res_len > buf.capacity + SEG_HEADER_LEN) {
    fatal(fmt::format(fatal_texts::kResLenHigherThan, res_len, buf.capacity));
  }
  const bool maxed = from_reserve || buf.capacity - res_len < MAX_MSG_HEADER_LEN;
  if (maxed) VORL_TRACE(kTarget, "setting maxed to true for iobuf with lsn {}", buf.lsn);

  const std::uint64_t sealed = h | header_word::kSealed | (maxed ? header_word::kMaxed : 0);
  std::uint64_t expected = h;
  if (!buf.header.compare_exchange_strong(expected, sealed, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return {};  // someone else sealed or claimed first
  }
  VORL_TRACE(kTarget, "sealed iobuf with lsn {}", buf.lsn);
  // Before the successor is installed: from then on reserved_lsn() no longer sees these claims.
  if (res_len > buf.first_claim()) raise_reserved_lsn(buf.lsn + static_cast<Lsn>(res_len) - 1);
  if (buf.lid == UINT64_MAX) {
    fatal(fmt::format(fatal_texts::kSealingSomethingNeverHave, buf.lsn, debug()));
  }

  auto next = std::make_shared<IoBuf>();
  const Lsn ss = static_cast<Lsn>(segment_size_);
  if (maxed) {
    const Lsn next_lsn = (buf.lsn / ss + 1) * ss;
    VORL_DEBUG(kTarget, "rolling to new segment after clearing {}-{}", buf.lid, buf.lid + res_len);
    Result<LogOffset> offset = [&] {
      std::lock_guard lock(accountant_lock_);
      return accountant_.next(next_lsn);
    }();
    if (!offset.ok()) {
      // Never written now; with writers left, the last of them lets go of it.
      if (header_word::writers(h) == 0) buf.unwritten.reset();
      record_error(offset.error());
      return std::move(offset).error();
    }
    next->area = areas_->take();
    next->base = 0;
    next->lid = *offset;
    next->lsn = next_lsn;
    next->capacity = segment_size_;
    store_segment_header(*next, next_lsn, stable_lsn());
  } else {
    VORL_DEBUG(kTarget, "advancing offset within the current segment from {} to {}", buf.lid, buf.lid + res_len);
    next->area = buf.area;
    next->base = buf.base + res_len;
    next->lid = buf.lid + res_len;
    next->lsn = buf.lsn + static_cast<Lsn>(res_len);
    next->capacity = buf.capacity - res_len;
    next->stored_max_stable_lsn = -1;
  }
  {
    std::lock_guard lock(fsync_lock_);
    install(std::move(next));
  }
  stability_changed_.notify_all();

  if (header_word::writers(h) > 0) return {};  // the last writer to leave starts the write
  return start_write(buf, true);
}

}  // namespace vorl
