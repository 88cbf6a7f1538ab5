#pragma once
// The framing of the log file "db" and of blob files.
//
// The log is a sequence of segments of segment_size bytes; segment k lies at file offset
// k * segment_size. A segment holds the lsns [base, base + segment_size), the byte at
// segment offset o having lsn base + o; the base lsn is written in its header, since
// segments are reused out of file order.
//
// Segment header (20 bytes, at segment offset 0):
//   0..4    checksum        ~CRC-32 of bytes 4..20, LE
//   4..12   lsn             base lsn XOR 0x7FFF_FFFF_FFFF_FFFF, LE
//   12..20  max_stable_lsn  stable lsn when begun, XOR 0x7FFF_FFFF_FFFF_FFFF, LE
//
// From offset 20 messages follow back to back; none begins in the last 31 bytes of a
// segment. An ended segment continues after its last message with a Cap message whose
// body is zeros up to segment end - 32, then zeros (only zeros when < 32 bytes were left).
//
// Message = header + body of `len` bytes. Header, in this order on disk (8..32 bytes):
//   crc32           4 bytes LE: ~CRC-32 of the body continued over the header bytes after this field
//   kind            1 byte, a MessageKind (12 or more reads as Corrupted)
//   len             varint: body length
//   segment_number  varint: the message's lsn / segment_size
//   pid             varint: page id (u64::MAX for Cap)
//
// Blob file (blobs/<lsn in decimal>):
//   0..4    CRC-32 of the kind byte continued over the data, LE, NOT complemented
//   4       kind byte: BlobMeta, BlobNode or BlobLink
//   5..     data: the body the inline kind would carry
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/serialization.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

inline constexpr std::size_t SEG_HEADER_LEN = 20;
inline constexpr std::size_t MAX_MSG_HEADER_LEN = 4 + 1 + 3 * kMaxVarintLen;  // 32
inline constexpr std::size_t MIN_MSG_HEADER_LEN = 4 + 1 + 3;                  // 8
inline constexpr std::size_t BLOB_FILE_HEADER_LEN = 5;
inline constexpr std::uint64_t kSegmentHeaderLsnMask = 0x7FFF'FFFF'FFFF'FFFFull;
inline constexpr PageId CAP_PID = UINT64_MAX;

enum class MessageKind : std::uint8_t {
  Corrupted = 0,
  Canceled = 1,
  Cap = 2,
  BatchManifest = 3,
  Free = 4,
  Counter = 5,
  InlineMeta = 6,
  BlobMeta = 7,
  InlineNode = 8,
  BlobNode = 9,
  InlineLink = 10,
  BlobLink = 11,
};
inline constexpr std::uint8_t kMessageKindCount = 12;

// The byte when below 12, else Corrupted (with a debug line, target "vorl::pagecache").
MessageKind message_kind_from_byte(std::uint8_t byte);
// "Corrupted", "Canceled", ... "BlobLink"
std::string_view message_kind_name(MessageKind kind) noexcept;
bool message_kind_is_blob(MessageKind kind) noexcept;

// A message's lsn / segment_size; prints as "SegmentNumber(n)".
struct SegmentNumber {
  std::uint64_t value = 0;
  friend bool operator==(const SegmentNumber&, const SegmentNumber&) = default;
  std::string debug() const;
};

struct MessageHeader {
  std::uint32_t crc32 = 0;
  MessageKind kind = MessageKind::Corrupted;
  SegmentNumber segment_number;
  PageId pid = 0;
  std::uint64_t len = 0;

  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
  // MessageHeader { crc32: 1, kind: Counter, segment_number: SegmentNumber(0), pid: 1, len: 1 }
  std::string debug() const;
};

// A message that a worker framed, and whose checksum it verified, in the bytes it read of
// a segment: its offset in the segment and its header as decoded there.
struct VerifiedMessage {
  std::uint32_t offset;
  std::uint32_t header_len;
  MessageHeader header;
};

// 5 + varint lengths of len, segment number and pid.
std::size_t header_serialized_size(const MessageHeader& header) noexcept;
// Writes the header with the crc32 it holds (see message_crc32 to fill it in).
void header_serialize(const MessageHeader& header, ByteWriter& out);
// Fewer than 5 bytes or a truncated varint is Corruption; a kind byte of 12 or more reads
// as Corrupted. The header length is in.consumed() afterwards.
Result<MessageHeader> header_deserialize(ByteReader& in);

// The stored checksum of a message: ~CRC-32(body ++ header bytes after the crc field).
// `header_tail` is the encoded header without its first 4 bytes.
std::uint32_t message_crc32(std::span<const std::uint8_t> header_tail, std::span<const std::uint8_t> body) noexcept;
// Header length + body length of a message holding a body of `len` bytes.
std::size_t message_serialized_size(MessageKind kind, SegmentNumber segment_number, PageId pid,
                                    std::uint64_t len) noexcept;
// Writes a whole message (header with its checksum, then body) into `out`, which must
// have exactly message_serialized_size bytes left.
void message_serialize(MessageKind kind, SegmentNumber segment_number, PageId pid,
                       std::span<const std::uint8_t> body, ByteWriter& out);
// Recomputes and stores the checksum of an encoded message in place (e.g. after the kind
// byte of a reservation was changed to Canceled). `message` is header + body; the header
// must decode.
void message_refresh_crc32(std::span<std::uint8_t> message);

struct SegmentHeader {
  Lsn lsn = 0;
  Lsn max_stable_lsn = 0;
  bool ok = false;  // meaningful only on reading
  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
  // SegmentHeader { lsn: 0, max_stable_lsn: -1, ok: true }
  std::string debug() const;
};

std::array<std::uint8_t, SEG_HEADER_LEN> segment_header_serialize(Lsn lsn, Lsn max_stable_lsn) noexcept;
// Fewer than 20 bytes is Corruption; otherwise the header with ok = checksum matched.
Result<SegmentHeader> segment_header_deserialize(std::span<const std::uint8_t> bytes);
// The CRC-32 computed over bytes 4..20 and the complement of the stored checksum, for
// the reader's mismatch line. `bytes` must hold at least 20 bytes.
struct SegmentHeaderCrcs {
  std::uint32_t computed;
  std::uint32_t expected;
};
SegmentHeaderCrcs segment_header_crcs(std::span<const std::uint8_t> bytes) noexcept;

// ---- blob files

inline std::size_t blob_file_size(std::size_t data_len) noexcept { return BLOB_FILE_HEADER_LEN + data_len; }
// CRC-32 of the kind byte continued over the data (stored as computed).
std::uint32_t blob_file_crc32(std::uint8_t kind_byte, std::span<const std::uint8_t> data) noexcept;
// crc, kind byte, data into `out` (exactly blob_file_size(data.size()) bytes left).
void blob_file_serialize(MessageKind kind, std::span<const std::uint8_t> data, ByteWriter& out);

struct BlobFileContents {
  MessageKind kind;                    // message_kind_from_byte of the stored byte
  std::span<const std::uint8_t> data;  // a view into the decoded bytes
};
// A whole blob file: fewer than 5 bytes is Corruption (no location); a checksum mismatch
// is Corruption at Blob(0, blob_lsn).
Result<BlobFileContents> blob_file_deserialize(std::span<const std::uint8_t> file, Lsn blob_lsn);

}  // namespace vorl
