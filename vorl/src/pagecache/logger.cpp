#include "pagecache/logger.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "base/serialization.h"
#include "pagecache/blob_io.h"
#include "pagecache/parallel_io.h"
#include "platform/crc32.h"
#include "platform/epoch.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::logger";
// A header is decoded from at most this many bytes.
constexpr std::size_t kHeaderReadLen = 128;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Exponential backoff of the claim loop. Once snooze would yield, a claimer waiting for
// a sealed buffer's successor sleeps until the install instead (see reserve_message).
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

// Zeroes the bytes of `slot` that `out` has not reached.
void clear_unwritten(std::span<std::uint8_t> slot, const ByteWriter& out) noexcept {
  std::memset(slot.data() + (slot.size() - out.remaining()), 0, out.remaining());
}

}  // namespace

// ---- bodies and kinds

std::size_t PageUpdateBody::size() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Link>) return link_serialized_size(v);
        else if constexpr (std::is_same_v<T, Node>) return node_serialized_size(v);
        else if constexpr (std::is_same_v<T, PageUpdate::Free>) return 0;
        else if constexpr (std::is_same_v<T, PageUpdate::Counter>) return counter_serialized_size(v.value);
        else return meta_serialized_size(v);
      },
      update_.variant());
}

void PageUpdateBody::write(ByteWriter& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Link>) link_serialize(v, out);
        else if constexpr (std::is_same_v<T, Node>) node_serialize(v, out);
        else if constexpr (std::is_same_v<T, PageUpdate::Free>) return;
        else if constexpr (std::is_same_v<T, PageUpdate::Counter>) counter_serialize(v.value, out);
        else meta_serialize(v, out);
      },
      update_.variant());
}

bool over_blob_threshold(std::size_t body_len, std::uint64_t segment_size) noexcept {
  return body_len + MAX_MSG_HEADER_LEN > segment_size / 4 - SEG_HEADER_LEN;
}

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
  PageUpdateBody body(item);
  const bool over = over_blob_threshold(body.size(), iobufs_->segment_size());
  if (over && blob_rewrite) fatal(fatal_texts::kAssertOverBlobThresholdBlob);
  MessageKind message_kind = message_kind_for(pid, kind, over || blob_rewrite.has_value());
  return reserve_message(message_kind, pid, body, over, blob_rewrite);
}

Result<Reservation> Log::reserve_message(MessageKind kind, PageId pid, const MessageBody& body, bool to_blob,
                                         std::optional<Lsn> blob_rewrite) {
  IoBufs& bufs = *iobufs_;
  const std::uint64_t s = bufs.segment_size();
  const Lsn ss = static_cast<Lsn>(s);
  const bool blob = to_blob || blob_rewrite.has_value();
  const std::uint64_t body_len = blob ? kBlobPointerLen : body.size();

  Backoff backoff;
  bool printed = false;
  auto once = [&](const char* text) {
    if (!printed) {
      VORL_TRACE(kTarget, "{}", text);
      printed = true;
    }
  };

  IoBuf* buf = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t slot_len = 0;
  while (true) {
    if (auto e = bufs.stored_error()) {
      bufs.record_error(*e);
      return std::move(*e);
    }
    std::uint64_t installs_seen = 0;
    {
      // The pin keeps the buffer alive until the claim does (see pagecache/iobuf.h).
      epoch::Guard pinned = epoch::pin();
      buf = bufs.current_pinned(pinned);
      const std::uint64_t h = buf->header.load(std::memory_order_acquire);
      offset = header_word::offset(h);
      if (header_word::is_sealed(h)) {
        once("io buffer already sealed, spinning");
        if (!backoff.is_completed()) {
          backoff.snooze();
          continue;
        }
        // Its successor is late (the sealer may be waiting for the accountant): sleep
        // until it is installed rather than yield in a loop.
        installs_seen = bufs.installs();
        if (bufs.current_pinned(pinned) != buf) continue;
      } else {
        const std::uint64_t segment_number = static_cast<std::uint64_t>(buf->lsn / ss);
        slot_len = message_serialized_size(kind, SegmentNumber{segment_number}, pid, body_len);
        VORL_TRACE(kTarget, "reserving buf of len {}", slot_len);

        // The offset field must stay below 2^24, which only a 16 MiB segment could reach.
        if (offset + slot_len > buf->capacity || buf->capacity - offset < MAX_MSG_HEADER_LEN ||
            offset + slot_len > kMaxBufferOffset) {
          once("io buffer too full, spinning");
          VORL_TRY(bufs.maybe_seal(*buf, h, true));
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
        break;
      }
    }
    bufs.wait_for_install(installs_seen);
  }

  const Lsn slot_lsn = buf->lsn + static_cast<Lsn>(offset);
  if (buf->lid == UINT64_MAX) fatal(fmt::format(fatal_texts::kFuckedUpIobufLsn, slot_lsn, debug()));
  if (buf->area->size() < buf->base + offset + slot_len) fatal(fatal_texts::kAssertBufPtr1Len);
  const LogOffset slot_lid = buf->lid + offset;
  VORL_TRACE(kTarget, "reserved {} bytes at lsn {} lid {}", slot_len, slot_lsn, slot_lid);

  MessageHeader header;
  header.crc32 = 0;
  header.kind = kind;
  header.len = body_len;
  header.segment_number = SegmentNumber{static_cast<std::uint64_t>(buf->lsn / ss)};
  header.pid = pid;
  const std::size_t header_len = header_serialized_size(header);
  auto slot = buf->bytes(offset, slot_len);
  ByteWriter out(slot);
  header_serialize(header, out);

  DiskPtr pointer = to_blob ? DiskPtr::blob_at(slot_lid, slot_lsn)
                            : blob_rewrite ? DiskPtr::blob_at(slot_lid, *blob_rewrite) : DiskPtr::inline_at(slot_lid);
  Reservation reservation(&bufs, buf, offset, slot_len, slot_lsn, header_len, pointer, blob_rewrite.has_value());

  if (to_blob) {
    out.i64_le(slot_lsn);
    std::vector<std::uint8_t> data(body.size());
    ByteWriter data_out(data);
    body.write(data_out);
    const auto dir = database_dir(*config().inner);
    Result<void> written = write_blob(bufs.fs(), dir, slot_lsn, kind, data);
    if (written.ok()) written = bufs.ensure_blobs_dir_durable();
    if (!written.ok()) {
      // The slot is claimed: finish it as Canceled so the buffer can still be written.
      const auto* io = written.error().get_if<DbError::Io>();
      if (io == nullptr || io->error.kind() != IoErrorKind::AlreadyExists) remove_blob(bufs.fs(), dir, slot_lsn);
      ignore_result(reservation.flush(false));
      return std::move(written).error();
    }
  } else if (blob_rewrite) {
    out.i64_le(*blob_rewrite);
  } else {
    // A body that fails half-way is canceled by the reservation's drop: what it did not
    // write must not carry an earlier segment's bytes into the log.
    try {
      body.write(out);
    } catch (...) {
      clear_unwritten(slot, out);
      throw;
    }
  }
  if (out.remaining() != 0) {
    clear_unwritten(slot, out);
    fatal(fmt::format(fatal_texts::kTryingSerializeHeaderItem,
                      header.debug(), body.debug()));
  }
  return reservation;
}

// ---- read side

Result<SegmentHeader> read_segment_header(io::File& file, LogOffset lid) {
  VORL_TRACE(kTarget, "reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> bytes{};
  VORL_TRY(read_exact_at(file, bytes, lid));
  VORL_TRY_ASSIGN(SegmentHeader header, segment_header_deserialize(bytes));
  if (!header.ok) {
    auto crcs = segment_header_crcs(bytes);
    VORL_DEBUG(kTarget, "segment with lsn {} had computed crc {}, but stored crc {}", header.lsn, crcs.computed,
               crcs.expected);
  }
  if (lid > static_cast<LogOffset>(INT64_MAX)) fatal(fatal_texts::kLidMustFitSigned);
  if (header.lsn < static_cast<Lsn>(lid)) {
    VORL_DEBUG(kTarget, "segment had lsn {} but we expected something greater, as the base lid is {}", header.lsn,
               lid);
  }
  return header;
}

std::string LogRead::debug() const {
  switch (kind) {
    case Kind::Inline: return fmt::format("Inline({}, [..], {})", header.debug(), len);
    case Kind::Blob: return fmt::format("Blob({}, [..], {}, {})", header.debug(), blob_lsn, len);
    case Kind::Canceled: return fmt::format("Canceled({})", len);
    case Kind::Cap: return fmt::format("Cap({})", SegmentNumber{segment_number}.debug());
    case Kind::Corrupted: return "Corrupted";
    case Kind::DanglingBlob: return fmt::format("DanglingBlob({}, {}, {})", header.debug(), blob_lsn, len);
    case Kind::BatchManifest: return fmt::format("BatchManifest({}, {})", batch_end, len);
  }
  return {};
}

Result<LogRead> read_message(std::span<const std::uint8_t> buffer, LogOffset buffer_lid, LogOffset lid,
                             Lsn expected_lsn, const RunningConfig& config, io::FileSystem& fs) {
  const std::uint64_t s = config->segment_size;
  const LogOffset seg_start = lid - lid % s;
  VORL_TRACE(kTarget, "reading message from segment: {} at lid: {}", seg_start, lid);
  if (seg_start + SEG_HEADER_LEN > lid) fatal(fatal_texts::kAssertSegStartSEGHEADER);
  if (seg_start + s - lid < MAX_MSG_HEADER_LEN) fatal(fatal_texts::kTriedReadMessageRed);

  auto fill_error = [] { return DbError::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill buffer")); };
  if (lid < buffer_lid || lid - buffer_lid >= buffer.size()) return fill_error();
  const std::size_t at = lid - buffer_lid;
  ByteReader in(buffer.subspan(at, std::min(kHeaderReadLen, buffer.size() - at)));
  VORL_TRY_ASSIGN(MessageHeader header, header_deserialize(in));
  const std::size_t header_len = in.consumed();
  VORL_TRACE(kTarget, "read message header at lid {}: {}", lid, header.debug());
  const LogOffset ceiling = seg_start + s;
  if (lid + header_len > ceiling) fatal(fatal_texts::kAssertLidMessageOffsetLogOffset);

  LogRead read;
  if (header.len > ceiling - lid - header_len) {
    VORL_TRACE(kTarget, "read a corrupted message with impossibly long length {}", header.debug());
    return read;
  }
  if (header.kind == MessageKind::Corrupted) {
    VORL_TRACE(kTarget, "read a corrupted message with Corrupted MessageKind: {}", header.debug());
    return read;
  }
  if (at + header_len + header.len > buffer.size()) return fill_error();
  auto header_bytes = buffer.subspan(at, header_len);
  auto body = buffer.subspan(at + header_len, header.len);
  if (message_crc32(header_bytes.subspan(4), body) != header.crc32) {
    VORL_TRACE(kTarget, "read a message with a bad checksum with header {}", header.debug());
    return read;
  }
  const std::uint64_t expected_segment = static_cast<std::uint64_t>(expected_lsn / static_cast<Lsn>(s));
  if (header.segment_number.value != expected_segment) {
    VORL_DEBUG(kTarget, "header {} does not contain expected segment_number {}", header.debug(),
               SegmentNumber{expected_segment}.debug());
    return read;
  }

  read.header = header;
  read.len = header_len + header.len;
  auto lsn_body = [&]() -> Lsn {
    if (body.size() != kBlobPointerLen) fatal(fmt::format(fatal_texts::kBlobPointerBytesExpected, body.size()));
    ByteReader pointer(body);
    return blob_pointer_deserialize(pointer).value();
  };
  switch (header.kind) {
    case MessageKind::Canceled:
      VORL_TRACE(kTarget, "read failed of len {}", header.len);
      read.kind = LogRead::Kind::Canceled;
      return read;
    case MessageKind::Cap:
      VORL_TRACE(kTarget, "read pad in segment number {}", header.segment_number.debug());
      read.kind = LogRead::Kind::Cap;
      read.segment_number = header.segment_number.value;
      return read;
    case MessageKind::BatchManifest:
      read.kind = LogRead::Kind::BatchManifest;
      read.batch_end = lsn_body();
      return read;
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      read.blob_lsn = lsn_body();
      Result<BlobRead> blob = read_blob(fs, database_dir(*config.inner), read.blob_lsn);
      if (!blob.ok()) {
        const auto* io = blob.error().get_if<DbError::Io>();
        if (io != nullptr && io->error.kind() == IoErrorKind::NotFound) {
          VORL_DEBUG(kTarget, "underlying blob file not found for blob {} in segment number {}", read.blob_lsn,
                     header.segment_number.debug());
          read.kind = LogRead::Kind::DanglingBlob;
          return read;
        }
        VORL_DEBUG(kTarget, "failed to read blob: {}", blob.error().display());
        return std::move(blob).error();
      }
      if (blob->kind != header.kind) {
        fatal(fmt::format(fatal_texts::kBlobKindMismatch, message_kind_name(blob->kind),
                          message_kind_name(header.kind)));
      }
      VORL_TRACE(kTarget, "read a successful blob message for blob {} in segment number {}", read.blob_lsn,
                 header.segment_number.debug());
      read.kind = LogRead::Kind::Blob;
      read.body = std::move(blob->data);
      return read;
    }
    default:
      VORL_TRACE(kTarget, "read a successful inline message");
      read.kind = LogRead::Kind::Inline;
      read.body.assign(body.begin(), body.end());
      return read;
  }
}

}  // namespace vorl
