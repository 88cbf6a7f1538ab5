#include "pagecache/reservation.h"

#include <fmt/format.h>

#include <utility>

#include "base/serialization.h"
#include "pagecache/blob_io.h"
#include "pagecache/header.h"
#include "pagecache/iobuf.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {
constexpr const char* kTarget = "vorl::pagecache::reservation";
}  // namespace

Reservation::Reservation(IoBufs* iobufs, IoBuf* buf, std::size_t slot_offset, std::size_t slot_len,
                         Lsn lsn, std::size_t header_len, DiskPtr pointer, bool is_blob_rewrite) noexcept
    : iobufs_(iobufs),
      buf_(buf),
      slot_offset_(slot_offset),
      slot_len_(slot_len),
      lsn_(lsn),
      header_len_(header_len),
      pointer_(pointer),
      is_blob_rewrite_(is_blob_rewrite) {}

Reservation::Reservation(Reservation&& other) noexcept
    : iobufs_(other.iobufs_),
      buf_(std::exchange(other.buf_, nullptr)),
      slot_offset_(other.slot_offset_),
      slot_len_(other.slot_len_),
      lsn_(other.lsn_),
      header_len_(other.header_len_),
      pointer_(other.pointer_),
      flushed_(other.flushed_),
      is_blob_rewrite_(other.is_blob_rewrite_) {
  other.flushed_ = true;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    this->~Reservation();
    new (this) Reservation(std::move(other));
  }
  return *this;
}

Reservation::~Reservation() {
  if (flushed_) return;
  // Stored through the log so that every durability waiter wakes and sees it; a broken
  // invariant cannot leave a destructor, so it is stored the same way.
  try {
    Result<void> r = flush(false);
    if (!r.ok()) iobufs_->record_error(r.error());
  } catch (const Fatal& f) {
    iobufs_->record_fatal("cancelling a dropped reservation", f);
  }
}

std::span<std::uint8_t> Reservation::bytes() noexcept {
  if (!buf_) return {};
  return buf_->bytes(slot_offset_, slot_len_);
}

Result<std::pair<Lsn, DiskPtr>> Reservation::complete() {
  VORL_TRY(flush(true));
  return std::make_pair(lsn_, pointer_);
}

Result<void> Reservation::abort() {
  if (pointer_.is_blob() && !is_blob_rewrite_) {
    VORL_TRACE(kTarget, "removing blob for aborted reservation at lsn {}", pointer_.debug());
    remove_blob(iobufs_->fs(), database_dir(*iobufs_->config().inner), pointer_.blob_lsn());
  }
  return flush(false);
}

Result<void> Reservation::flush(bool valid) {
  if (flushed_) fatal(fatal_texts::kFlushingAlreadyFlushedReservation);
  flushed_ = true;

  auto slot = buf_->bytes(slot_offset_, slot_len_);
  if (!valid) slot[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
  // The header's length is known here: no need to decode it again to find the body.
  ByteWriter crc(slot.first(4));
  crc.u32_le(message_crc32(slot.subspan(4, header_len_ - 4), slot.subspan(header_len_)));

  // Leave the buffer: the release publishes the bytes above to whoever writes it. Once
  // the finish is in, the buffer may be gone unless this was its last writer after the seal.
  IoBuf* buf = std::exchange(buf_, nullptr);
  // One subtraction rather than a compare-and-swap loop: under contention a loop fails
  // and retries on the busiest word of the log. A count already at 0 cannot happen
  // while this slot is counted; if it did, the word is put back before the failure.
  const std::uint64_t h = buf->header.fetch_sub(header_word::kWriterOne, std::memory_order_acq_rel);
  if (header_word::writers(h) == 0) {
    buf->header.fetch_add(header_word::kWriterOne, std::memory_order_relaxed);
    fatal(fatal_texts::kAssertHeaderNWritersCurrent);
  }
  const std::uint64_t left = h - header_word::kWriterOne;
  if (header_word::is_sealed(left) && header_word::writers(left) == 0) return iobufs_->start_write(*buf, false);
  return {};
}

}  // namespace vorl
