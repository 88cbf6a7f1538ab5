/*
 * Encodes and decodes messages, segment headers and blob files, and computes their checksums.
 * Message and segment checksums are stored complemented, blob checksums as computed, so the
 * helpers cannot be swapped for one another. Writers need the checksum before the bytes it covers,
 * so they encode the covered part first and put the checksum in front afterwards. Decoders differ
 * in what they verify: header_deserialize leaves the message checksum to its caller,
 * segment_header_deserialize reports a mismatch in a flag, and blob_file_deserialize fails on one.
 */
#include "pagecache/header.h"

#include <fmt/format.h>

#include "platform/crc32.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

MessageKind message_kind_from_byte(std::uint8_t byte) {
  // Bytes 0 to 11 map straight to the enum. A stored 0 and an unknown byte such as 12 both come
  // back as Corrupted, so the result does not tell them apart.
  if (byte < kMessageKindCount) return static_cast<MessageKind>(byte);
  VORL_DEBUG("vorl::pagecache", "encountered unexpected message kind byte {}", byte);
  return MessageKind::Corrupted;
}

std::string_view message_kind_name(MessageKind kind) noexcept {
  switch (kind) {
    case MessageKind::Corrupted: return "Corrupted";
    case MessageKind::Canceled: return "Canceled";
    case MessageKind::Cap: return "Cap";
    case MessageKind::BatchManifest: return "BatchManifest";
    case MessageKind::Free: return "Free";
    case MessageKind::Counter: return "Counter";
    case MessageKind::InlineMeta: return "InlineMeta";
    case MessageKind::BlobMeta: return "BlobMeta";
    case MessageKind::InlineNode: return "InlineNode";
    case MessageKind::BlobNode: return "BlobNode";
    case MessageKind::InlineLink: return "InlineLink";
    case MessageKind::BlobLink: return "BlobLink";
  }
  return "Corrupted";
}

bool message_kind_is_blob(MessageKind kind) noexcept {
  // The blob kinds are 7, 9 and 11, with inline kinds in between, so no range test would do; a new
  // blob kind has to be added here by hand.
  return kind == MessageKind::BlobMeta || kind == MessageKind::BlobNode || kind == MessageKind::BlobLink;
}

std::string SegmentNumber::debug() const { return fmt::format("SegmentNumber({})", value); }

std::string MessageHeader::debug() const {
  return fmt::format("MessageHeader {{ crc32: {}, kind: {}, segment_number: {}, pid: {}, len: {} }}", crc32,
                     message_kind_name(kind), segment_number.debug(), pid, len);
}

std::size_t header_serialized_size(const MessageHeader& header) noexcept {
  // The 5 is the fixed part, 4 checksum bytes and 1 kind byte. Field order does not matter for the
  // size, but it does in header_serialize and header_deserialize, which must agree.
  return 5 + varint_size(header.len) + varint_size(header.segment_number.value) + varint_size(header.pid);
}

void header_serialize(const MessageHeader& header, ByteWriter& out) {
  out.u32_le(header.crc32);
  out.u8(static_cast<std::uint8_t>(header.kind));
  out.varint(header.len);
  out.varint(header.segment_number.value);
  out.varint(header.pid);
}

Result<MessageHeader> header_deserialize(ByteReader& in) {
  // After this check the checksum and kind reads cannot run short; what can still fail is a
  // truncated varint.
  if (in.remaining() < 5) return DbError::corruption();
  MessageHeader header;
  VORL_TRY_ASSIGN(header.crc32, in.u32_le());
  VORL_TRY_ASSIGN(std::uint8_t kind, in.u8());
  header.kind = message_kind_from_byte(kind);
  VORL_TRY_ASSIGN(header.len, in.varint());
  VORL_TRY_ASSIGN(header.segment_number.value, in.varint());
  VORL_TRY_ASSIGN(header.pid, in.varint());
  return header;
}

std::uint32_t message_crc32(std::span<const std::uint8_t> header_tail, std::span<const std::uint8_t> body) noexcept {
  // The body comes first and the header tail second, the reverse of their order on disk. The
  // complement is applied once, after both parts.
  return ~crc32_update(crc32(body), header_tail);
}

std::size_t message_serialized_size(MessageKind kind, SegmentNumber segment_number, PageId pid,
                                    std::uint64_t len) noexcept {
  // The checksum can be left 0 because it takes 4 bytes whatever its value. With three one-byte
  // varints and a body of 100 bytes the result is 8 + 100 = 108.
  MessageHeader header{0, kind, segment_number, pid, len};
  return header_serialized_size(header) + static_cast<std::size_t>(len);
}

void message_serialize(MessageKind kind, SegmentNumber segment_number, PageId pid,
                       std::span<const std::uint8_t> body, ByteWriter& out) {
  MessageHeader header{0, kind, segment_number, pid, body.size()};
  std::size_t header_len = header_serialized_size(header);
  std::uint8_t buf[MAX_MSG_HEADER_LEN];
  // The header is first encoded with a zero checksum into a local buffer, where its tail can be
  // summed. The placeholder is then skipped, and the real checksum goes out ahead of the tail and
  // the body.
  ByteWriter hw(std::span<std::uint8_t>(buf, header_len));
  header_serialize(header, hw);
  std::uint32_t crc = message_crc32(std::span<const std::uint8_t>(buf + 4, header_len - 4), body);
  out.u32_le(crc);
  out.bytes(std::span<const std::uint8_t>(buf + 4, header_len - 4));
  out.bytes(body);
}

void message_refresh_crc32(std::span<std::uint8_t> message) {
  ByteReader in(message);
  auto header = header_deserialize(in);
  if (!header.ok()) fatal(fatal_texts::kMessageRefreshCrc32Message);
  std::size_t header_len = in.consumed();
  // Written as a subtraction because a huge len plus header_len could wrap. The header was decoded
  // from this same span, so header_len is at most message.size(). Bytes beyond the body are
  // allowed and left out of the checksum.
  if (header->len > message.size() - header_len) fatal(fatal_texts::kMessageRefreshCrc32Truncated);
  auto tail = std::span<const std::uint8_t>(message.data() + 4, header_len - 4);
  auto body = std::span<const std::uint8_t>(message.data() + header_len, static_cast<std::size_t>(header->len));
  ByteWriter out(message.first(4));
  out.u32_le(message_crc32(tail, body));
}

std::string SegmentHeader::debug() const {
  return fmt::format("SegmentHeader {{ lsn: {}, max_stable_lsn: {}, ok: {} }}", lsn, max_stable_lsn, ok);
}

std::array<std::uint8_t, SEG_HEADER_LEN> segment_header_serialize(Lsn lsn, Lsn max_stable_lsn) noexcept {
  std::array<std::uint8_t, SEG_HEADER_LEN> buf{};
  ByteWriter out(std::span<std::uint8_t>(buf.data() + 4, SEG_HEADER_LEN - 4));
  // With the mask, lsn 0 is stored as 0x7FFFFFFFFFFFFFFF and -1 as 0x8000000000000000. A zeroed
  // header thus decodes to the largest lsn instead of passing for the segment at lsn 0.
  out.u64_le(static_cast<std::uint64_t>(lsn) ^ kSegmentHeaderLsnMask);
  out.u64_le(static_cast<std::uint64_t>(max_stable_lsn) ^ kSegmentHeaderLsnMask);
  std::uint32_t crc = ~crc32(std::span<const std::uint8_t>(buf.data() + 4, SEG_HEADER_LEN - 4));
  ByteWriter head(std::span<std::uint8_t>(buf.data(), 4));
  head.u32_le(crc);
  return buf;
}

SegmentHeaderCrcs segment_header_crcs(std::span<const std::uint8_t> bytes) noexcept {
  ByteReader in(bytes.first(4));
  std::uint32_t stored = in.u32_le().value();
  // The stored value is complemented back, so both members are plain CRC-32 values and can be
  // compared directly.
  return {crc32(bytes.subspan(4, SEG_HEADER_LEN - 4)), ~stored};
}

Result<SegmentHeader> segment_header_deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < SEG_HEADER_LEN) return DbError::corruption();
  ByteReader in(bytes.subspan(4, SEG_HEADER_LEN - 4));
  SegmentHeader header;
  header.lsn = static_cast<Lsn>(in.u64_le().value() ^ kSegmentHeaderLsnMask);
  header.max_stable_lsn = static_cast<Lsn>(in.u64_le().value() ^ kSegmentHeaderLsnMask);
  SegmentHeaderCrcs crcs = segment_header_crcs(bytes);
  // A mismatch is no error here: the decoded lsns are returned either way, and the caller must
  // look at ok before relying on them.
  header.ok = crcs.computed == crcs.expected;
  return header;
}

std::uint32_t blob_file_crc32(std::uint8_t kind_byte, std::span<const std::uint8_t> data) noexcept {
  // Must give the same value as the running checksum in BlobSink, which builds it chunk by chunk
  // from the same kind byte and data.
  return crc32_update(crc32(std::span<const std::uint8_t>(&kind_byte, 1)), data);
}

void blob_file_serialize(MessageKind kind, std::span<const std::uint8_t> data, ByteWriter& out) {
  auto kind_byte = static_cast<std::uint8_t>(kind);
  out.u32_le(blob_file_crc32(kind_byte, data));
  out.u8(kind_byte);
  out.bytes(data);
}

Result<BlobFileContents> blob_file_deserialize(std::span<const std::uint8_t> file, Lsn blob_lsn) {
  ByteReader in(file);
  VORL_TRY_ASSIGN(std::uint32_t stored, in.u32_le());
  VORL_TRY_ASSIGN(std::uint8_t kind_byte, in.u8());
  std::span<const std::uint8_t> data = in.rest();
  if (blob_file_crc32(kind_byte, data) != stored) return DbError::corruption(DiskPtr::blob_at(0, blob_lsn));
  // data still points into the caller's file bytes, so those must outlive the returned contents.
  return BlobFileContents{message_kind_from_byte(kind_byte), data};
}

}  // namespace vorl
