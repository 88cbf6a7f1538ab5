/*
 * Turns a page update, a link or a caller-chosen body into one message in a claimed slot of the
 * log's buffers. The log kind, page id and body size pick the message kind; then the slot is
 * claimed, the header encoded, and the body either written inline or put in a blob file with just
 * its lsn in the slot. The caller gets a Reservation that owns the slot and still has to be
 * finished. A body is sized before it is written, and the two must agree to the byte.
 */
#include "pagecache/logger.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/fatal_texts.h"
#include "base/serialization.h"
#include "pagecache/blob_io.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::logger";

// Zeroes the bytes of `slot` that `out` has not reached.
void clear_unwritten(std::span<std::uint8_t> slot, const ByteWriter& out) noexcept {
  // Slot size minus remaining is what has been written: with a 40-byte slot and 12 bytes
  // remaining, bytes 28 to 39 are zeroed.
  std::memset(slot.data() + (slot.size() - out.remaining()), 0, out.remaining());
}

// Encodes the message header at the start of a claimed slot of the buffer with base lsn
// `buffer_lsn`.
MessageHeader write_message_header(ByteWriter& out, MessageKind kind, PageId pid, std::uint64_t body_len,
                                   Lsn buffer_lsn, std::uint64_t segment_size) {
  MessageHeader header;
  // The checksum covers the body as well, which is not written yet, so the field starts as zero.
  header.crc32 = 0;
  header.kind = kind;
  header.len = body_len;
  // read_message compares this with its expected lsn divided by the segment size, so both sides
  // must divide alike: lsn 1310720 with 524288-byte segments gives 2.
  header.segment_number = SegmentNumber{static_cast<std::uint64_t>(buffer_lsn / static_cast<Lsn>(segment_size))};
  header.pid = pid;
  header_serialize(header, out);
  return header;
}

// Writes `body` to the blob file of `slot_lsn` and makes it durable before the slot that
// points to it can be. On failure the claimed slot is finished as Canceled, so that the
// buffer can still be written.
Result<void> write_blob_body(IoBufs& bufs, MessageKind kind, Lsn slot_lsn, const MessageBody& body,
                             Reservation& reservation) {
  const auto dir = database_dir(*bufs.config().inner);
  Result<void> written = write_blob(bufs.fs(), dir, slot_lsn, kind, body.size(),
                                    [&body](ByteWriter& out) { body.write(out); });
  if (written.ok()) written = bufs.ensure_blobs_dir_durable();
  if (!written.ok()) {
    const auto* io = written.error().get_if<DbError::Io>();
    // AlreadyExists is taken to mean that the file belongs to an earlier write, so it stays; after
    // other failures the file goes, even when only the directory step failed.
    if (io == nullptr || io->error.kind() != IoErrorKind::AlreadyExists) remove_blob(bufs.fs(), dir, slot_lsn);
    // This result is dropped so that the caller sees the blob error and not one from canceling.
    ignore_result(reservation.flush(false));
  }
  return written;
}

// A body that fails half-way is canceled by the reservation's drop: what it did not write
// must not carry an earlier segment's bytes into the log.
void write_inline_body(const MessageBody& body, std::span<std::uint8_t> slot, ByteWriter& out) {
  try {
    body.write(out);
  } catch (...) {
    clear_unwritten(slot, out);
    throw;
  }
}

}  // namespace

// ---- bodies and kinds

namespace {

std::size_t update_body_size(const PageUpdate& update) {
  // Each branch must measure what the matching branch of PageUpdateBody::write encodes, or the
  // claimed slot gets the wrong length. The last branch takes whatever is left, so a new
  // alternative needs its own branch in both places.
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Link>) return link_serialized_size(v);
        else if constexpr (std::is_same_v<T, Node>) return node_serialized_size(v);
        else if constexpr (std::is_same_v<T, PageUpdate::Free>) return 0;
        else if constexpr (std::is_same_v<T, PageUpdate::Counter>) return counter_serialized_size(v.value);
        else return meta_serialized_size(v);
      },
      update.variant());
}

}  // namespace

// Keeps a reference, so the update must outlive this body and stay unchanged between sizing and
// writing.
PageUpdateBody::PageUpdateBody(const PageUpdate& update) : update_(update), size_(update_body_size(update)) {}

LinkBody::LinkBody(const Link& link) : link_(link), size_(link_serialized_size(link)) {}

void LinkBody::write(ByteWriter& out) const { link_serialize(link_, out); }

std::string LinkBody::debug() const { return "Link(" + link_debug(link_) + ")"; }

void PageUpdateBody::write(ByteWriter& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Link>) link_serialize(v, out);
        else if constexpr (std::is_same_v<T, Node>)
          node_serialize(v, out, size_);
        else if constexpr (std::is_same_v<T, PageUpdate::Free>) return;
        else if constexpr (std::is_same_v<T, PageUpdate::Counter>) counter_serialize(v.value, out);
        else meta_serialize(v, out);
      },
      update_.variant());
}

// With 524288-byte segments the limit is 131072 - 20 = 131052, so a body of 131020 bytes stays
// inline and one of 131021 goes to a blob. The subtraction is unsigned: a quarter segment must be
// at least SEG_HEADER_LEN.
bool over_blob_threshold(std::size_t body_len, std::uint64_t segment_size) noexcept {
  return body_len + MAX_MSG_HEADER_LEN > segment_size / 4 - SEG_HEADER_LEN;
}

// The order of the tests matters: a Replace of the counter or meta page has to match before the
// general Replace line, which would label it a node. A Skip for a page other than the batch
// manifest, or a Free with the blob flag, matches nothing and is fatal.
MessageKind message_kind_for(PageId pid, LogKind kind, bool blob) {
  if (pid == COUNTER_PID && kind == LogKind::Replace && !blob) return MessageKind::Counter;
  if (pid == META_PID && kind == LogKind::Replace) return blob ? MessageKind::BlobMeta : MessageKind::InlineMeta;
  if (pid == BATCH_MANIFEST_PID && kind == LogKind::Skip && !blob) return MessageKind::BatchManifest;
  if (kind == LogKind::Free && !blob) return MessageKind::Free;
  if (kind == LogKind::Replace) return blob ? MessageKind::BlobNode : MessageKind::InlineNode;
  if (kind == LogKind::Link) return blob ? MessageKind::BlobLink : MessageKind::InlineLink;
  fatal(fmt::format(fatal_texts::kUnexpectedMessageKindCombination, pid, log_kind_name(kind), blob));
}

// ---- Log

Log::Log(std::shared_ptr<IoBufs> iobufs) : iobufs_(std::move(iobufs)) {}

Log::~Log() {
  if (!iobufs_) return;
  // An exception leaving a destructor would terminate the process, so a Fatal is recorded in the
  // buffers instead.
  try {
    iobufs_->final_flush();
  } catch (const Fatal& f) {
    iobufs_->record_fatal("flushing the log on release", f);
  }
  // Always: the write jobs hold the file and the buffers.
  iobufs_->wait_for_write_jobs();
}

std::string Log::debug() const {
  return fmt::format("Log {{ iobufs: {}, config: {} }}", iobufs_->debug(), iobufs_->config().debug());
}

Result<Reservation> Log::reserve(LogKind kind, PageId pid, const PageUpdate& item, std::optional<Lsn> blob_rewrite) {
  return reserve_body(kind, pid, PageUpdateBody(item), blob_rewrite);
}

Result<Reservation> Log::reserve_link(PageId pid, const Link& link) {
  return reserve_body(LogKind::Link, pid, LinkBody(link), std::nullopt);
}

Result<Reservation> Log::reserve_body(LogKind kind, PageId pid, const MessageBody& body,
                                      std::optional<Lsn> blob_rewrite) {
  const bool over = over_blob_threshold(body.size(), iobufs_->segment_size());
  if (over && blob_rewrite) fatal(fatal_texts::kAssertOverBlobThresholdBlob);
  // A rewrite takes a blob kind although its body is under the threshold, while `over` alone
  // decides whether a file is written.
  MessageKind message_kind = message_kind_for(pid, kind, over || blob_rewrite.has_value());
  return reserve_message(message_kind, pid, body, over, blob_rewrite);
}

Result<Reservation> Log::reserve_message(MessageKind kind, PageId pid, const MessageBody& body, bool to_blob,
                                         std::optional<Lsn> blob_rewrite) {
  IoBufs& bufs = *iobufs_;
  const bool blob = to_blob || blob_rewrite.has_value();
  const std::uint64_t body_len = blob ? kBlobPointerLen : body.size();
  VORL_TRY_ASSIGN(const ClaimedSlot claimed, bufs.claim_slot(kind, pid, body_len));
  IoBuf* buf = claimed.buf;

  const Lsn slot_lsn = buf->lsn + static_cast<Lsn>(claimed.offset);
  // Adding an offset to this lid would wrap round to a small offset that looks valid.
  if (buf->lid == UINT64_MAX) fatal(fmt::format(fatal_texts::kFuckedUpIobufLsn, slot_lsn, debug()));
  if (buf->area->size() < buf->base + claimed.offset + claimed.len) fatal(fatal_texts::kAssertBufPtr1Len);
  const LogOffset slot_lid = buf->lid + claimed.offset;
  VORL_TRACE(kTarget, "reserved {} bytes at lsn {} lid {}", claimed.len, slot_lsn, slot_lid);

  auto slot = buf->bytes(claimed.offset, claimed.len);
  ByteWriter out(slot);
  const MessageHeader header = write_message_header(out, kind, pid, body_len, buf->lsn, bufs.segment_size());
  const std::size_t header_len = header_serialized_size(header);

  // A new blob is named by the slot's own lsn, a rewritten one keeps its old name: a blob written
  // at lsn 5000 and logged again at 90000 still points to 5000, but with the new lid.
  DiskPtr pointer = to_blob ? DiskPtr::blob_at(slot_lid, slot_lsn)
                            : blob_rewrite ? DiskPtr::blob_at(slot_lid, *blob_rewrite) : DiskPtr::inline_at(slot_lid);
  // Made before the body is written, so that an early return or a throw below still has an owner
  // for the claimed slot.
  Reservation reservation(&bufs, buf, claimed.offset, claimed.len, slot_lsn, header_len, pointer,
                          blob_rewrite.has_value());

  if (to_blob) {
    // Filled in before the blob is written: if that fails, the early return skips the check for
    // leftover bytes below, and the canceled slot must hold no old ones.
    out.i64_le(slot_lsn);
    VORL_TRY(write_blob_body(bufs, kind, slot_lsn, body, reservation));
  } else if (blob_rewrite) {
    out.i64_le(*blob_rewrite);
  } else {
    write_inline_body(body, slot, out);
  }
  // Bytes are left over when the body wrote less than its size() promised. They are zeroed before
  // the fatal exit, since the buffer may still reach the log.
  if (out.remaining() != 0) {
    clear_unwritten(slot, out);
    fatal(fmt::format(fatal_texts::kTryingSerializeHeaderItem, header.debug(), body.debug()));
  }
  return reservation;
}

}  // namespace vorl
