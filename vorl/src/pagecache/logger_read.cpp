/*
 * Decodes and checks what the write side logged: segment headers, and single messages found in
 * segment bytes already in memory. read_message frames the header, checks lengths, checksum and
 * segment number in that order, then lets the message kind decide what the body means, following a
 * blob pointer to its file if asked. Damaged content comes back as a LogRead kind, while errors
 * are kept for I/O that failed. verified_messages can do the framing and checksums ahead of a
 * scan, whose read_message calls then take its entries through MessageReadOptions::verified.
 */
#include "pagecache/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/fatal_texts.h"
#include "base/serialization.h"
#include "pagecache/blob_io.h"
#include "pagecache/parallel_io.h"
#include "platform/crc32.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::logger";
// A header is decoded from at most this many bytes.
constexpr std::size_t kHeaderReadLen = 128;

// The 8-byte lsn a blob pointer or batch manifest message carries; none when the body
// has another length (bytes whose checksum matched by chance).
std::optional<Lsn> lsn_body(std::span<const std::uint8_t> body) {
  // The value() below is taken without a test, so the length has to be settled first.
  if (body.size() != kBlobPointerLen) {
    VORL_DEBUG(kTarget, fatal_texts::kBlobPointerBytesExpected, body.size());
    return std::nullopt;
  }
  ByteReader pointer(body);
  return blob_pointer_deserialize(pointer).value();
}

// The blob file that a checked blob message points to; a missing one is a DanglingBlob,
// a damaged one makes the message Corrupted.
Result<LogRead> read_blob_message(LogRead read, std::span<const std::uint8_t> body, const RunningConfig& config,
                                  io::FileSystem& fs, bool read_file) {
  const MessageHeader& header = read.header;
  const std::optional<Lsn> blob_lsn = lsn_body(body);
  // A default LogRead is Corrupted and carries no header, which is how content failures are
  // reported from here on.
  if (!blob_lsn) return LogRead{};
  read.blob_lsn = *blob_lsn;
  if (!read_file) {
    read.kind = LogRead::Kind::Blob;
    return read;
  }
  Result<BlobRead> blob = read_blob(fs, database_dir(*config.inner), read.blob_lsn);
  if (!blob.ok()) {
    const auto* io = blob.error().get_if<DbError::Io>();
    // A missing file is kept apart from a damaged one: the message itself checked out, so its
    // header, length and blob lsn go back to the caller.
    if (io != nullptr && io->error.kind() == IoErrorKind::NotFound) {
      VORL_DEBUG(kTarget, "underlying blob file not found for blob {} in segment number {}", read.blob_lsn,
                 header.segment_number.debug());
      read.kind = LogRead::Kind::DanglingBlob;
      return read;
    }
    VORL_DEBUG(kTarget, "failed to read blob: {}", blob.error().display());
    // Damage and a file that is too short are facts about the content. Other errors say nothing
    // about it, so they are returned as errors and not passed off as Corrupted.
    if (blob.error().is<DbError::Corruption>() || is_short_blob(blob.error())) return LogRead{};
    return std::move(blob).error();
  }
  // The blob file stores the message kind it was written under. A BlobLink message whose file says
  // BlobNode is therefore Corrupted, even though both read well.
  if (blob->kind != header.kind) {
    VORL_DEBUG(kTarget, fatal_texts::kBlobKindMismatch, message_kind_name(blob->kind), message_kind_name(header.kind));
    return LogRead{};
  }
  VORL_TRACE(kTarget, "read a successful blob message for blob {} in segment number {}", read.blob_lsn,
             header.segment_number.debug());
  read.kind = LogRead::Kind::Blob;
  read.body = std::move(blob->data);
  return read;
}

// What a message whose frame checked out holds, by its kind (`read` has its header and length).
Result<LogRead> read_checked_body(LogRead read, std::span<const std::uint8_t> body, const RunningConfig& config,
                                  io::FileSystem& fs, bool read_blob, bool copy_body) {
  const MessageHeader& header = read.header;
  switch (header.kind) {
    // The body of a canceled message is not looked at; the length already in `read` lets a scan
    // step over it.
    case MessageKind::Canceled:
      VORL_TRACE(kTarget, "read failed of len {}", header.len);
      read.kind = LogRead::Kind::Canceled;
      return read;
    case MessageKind::Cap:
      VORL_TRACE(kTarget, "read pad in segment number {}", header.segment_number.debug());
      read.kind = LogRead::Kind::Cap;
      read.segment_number = header.segment_number.value;
      return read;
    case MessageKind::BatchManifest: {
      const std::optional<Lsn> batch_end = lsn_body(body);
      if (!batch_end) return LogRead{};
      read.kind = LogRead::Kind::BatchManifest;
      read.batch_end = *batch_end;
      return read;
    }
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink:
      return read_blob_message(std::move(read), body, config, fs, read_blob);
    // Takes the kinds whose body lies in the log itself, Counter and Free among them. Corrupted
    // does not get here, as read_message turns it away first.
    default:
      VORL_TRACE(kTarget, "read a successful inline message");
      read.kind = LogRead::Kind::Inline;
      if (copy_body) read.body.assign(body.begin(), body.end());
      return read;
  }
}

// The header at `at` of `buffer` and its encoded length; none when the bytes there (at
// most kHeaderReadLen of them) do not decode as one.
struct Frame {
  MessageHeader header;
  std::size_t header_len;
};

// `at` must lie inside `buffer`, or the size subtraction wraps; both callers test this first. Near
// the end fewer bytes are offered: at 950 of 1000, the decoder sees 50. The encoded length is
// known only after decoding, from what the reader consumed.
std::optional<Frame> frame_at(std::span<const std::uint8_t> buffer, std::size_t at) {
  ByteReader in(buffer.subspan(at, std::min(kHeaderReadLen, buffer.size() - at)));
  Result<MessageHeader> decoded = header_deserialize(in);
  if (!decoded.ok()) return std::nullopt;
  return Frame{*decoded, in.consumed()};
}

// Whether the stored checksum of a framed message whose body lies within `buffer` holds.
bool checksum_holds(std::span<const std::uint8_t> buffer, std::size_t at, const Frame& frame) {
  // The first 4 header bytes hold the checksum itself and are left out. For a message at 20 with a
  // 15-byte header and a 100-byte body, it covers bytes 24 to 34 and then 35 to 134.
  return message_crc32(buffer.subspan(at + 4, frame.header_len - 4),
                       buffer.subspan(at + frame.header_len, frame.header.len)) == frame.header.crc32;
}

}  // namespace

Result<SegmentHeader> read_segment_header(io::File& file, LogOffset lid) {
  VORL_TRACE(kTarget, "reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> bytes{};
  VORL_TRY(read_exact_at(file, bytes, lid));
  return check_segment_header(bytes, lid);
}

Result<SegmentHeader> check_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes, LogOffset lid) {
  VORL_TRY_ASSIGN(SegmentHeader header, segment_header_deserialize(bytes));
  // A checksum mismatch is only logged here. The header is still returned with `ok` false, so
  // callers must test that before relying on the other fields.
  if (!header.ok) {
    auto crcs = segment_header_crcs(bytes);
    VORL_DEBUG(kTarget, "segment with lsn {} had computed crc {}, but stored crc {}", header.lsn, crcs.computed,
               crcs.expected);
  }
  // The lid is compared as a signed lsn below; a larger value would turn negative in the cast and
  // make the comparison meaningless.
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
    case Kind::EndOfLog: return "EndOfLog";
  }
  return {};
}

Result<LogRead> read_message(std::span<const std::uint8_t> buffer, LogOffset buffer_lid, LogOffset lid,
                             Lsn expected_lsn, const RunningConfig& config, io::FileSystem& fs,
                             MessageReadOptions options) {
  const std::uint64_t s = config->segment_size;
  // Rounds down to the segment start: with 524288-byte segments, lid 1050000 lies 1424 bytes into
  // the segment at 1048576.
  const LogOffset seg_start = lid - lid % s;
  VORL_TRACE(kTarget, "reading message from segment: {} at lid: {}", seg_start, lid);
  // These two are demands on the caller, not on the data: the lid must lie past the segment header
  // and leave room for a header of the greatest length before the segment ends. A scan has to stop
  // before that tail.
  if (seg_start + SEG_HEADER_LEN > lid) fatal(fatal_texts::kAssertSegStartSEGHEADER);
  if (seg_start + s - lid < MAX_MSG_HEADER_LEN) fatal(fatal_texts::kTriedReadMessageRed);

  const auto end_of_log = [] {
    LogRead out;
    out.kind = LogRead::Kind::EndOfLog;
    return out;
  };
  if (lid < buffer_lid || lid - buffer_lid >= buffer.size()) return end_of_log();
  const std::size_t at = lid - buffer_lid;
  const std::optional<Frame> frame =
      options.verified ? std::optional<Frame>(Frame{options.verified->header, options.verified->header_len})
                       : frame_at(buffer, at);
  if (!frame) {
    // Bytes that cannot be a header: damage, or where the bytes read end.
    VORL_TRACE(kTarget, "read a message header that does not decode at lid {}", lid);
    // Too few bytes for the longest header may just mean that the input stops here: with 20 left
    // the answer is EndOfLog, with 40 it is Corrupted.
    return buffer.size() - at < MAX_MSG_HEADER_LEN ? end_of_log() : LogRead{};
  }
  const MessageHeader& header = frame->header;
  const std::size_t header_len = frame->header_len;
  VORL_TRACE(kTarget, "read message header at lid {}: {}", lid, header.debug());
  const LogOffset ceiling = seg_start + s;
  if (lid + header_len > ceiling) fatal(fatal_texts::kAssertLidMessageOffsetLogOffset);

  LogRead read;
  // Subtracting from the ceiling, which the check above keeps from wrapping, avoids a sum that a
  // huge damaged length could overflow. With 1000 bytes up to the ceiling and a 15-byte header,
  // 985 is the longest body accepted.
  if (header.len > ceiling - lid - header_len) {
    VORL_TRACE(kTarget, "read a corrupted message with impossibly long length {}", header.debug());
    return read;
  }
  if (header.kind == MessageKind::Corrupted) {
    VORL_TRACE(kTarget, "read a corrupted message with Corrupted MessageKind: {}", header.debug());
    return read;
  }
  // The message fits its segment but not the bytes at hand, so this is an end and not damage. It
  // must come before the body is sliced and checksummed.
  if (at + header_len + header.len > buffer.size()) return end_of_log();
  auto body = buffer.subspan(at + header_len, header.len);
  if (!options.verified && !checksum_holds(buffer, at, *frame)) {
    VORL_TRACE(kTarget, "read a message with a bad checksum with header {}", header.debug());
    return read;
  }
  // A message left from an earlier use of the same file space can have a perfect checksum, but its
  // segment number is the old one. This runs for verified messages too, since verified_messages
  // knows no lsn to compare with.
  const std::uint64_t expected_segment = static_cast<std::uint64_t>(expected_lsn / static_cast<Lsn>(s));
  if (header.segment_number.value != expected_segment) {
    VORL_DEBUG(kTarget, "header {} does not contain expected segment_number {}", header.debug(),
               SegmentNumber{expected_segment}.debug());
    return read;
  }

  // Set only once all checks have passed, so the Corrupted results returned above carry neither
  // header nor length.
  read.header = header;
  read.len = header_len + header.len;
  return read_checked_body(std::move(read), body, config, fs, options.read_blob, options.copy_body);
}

std::vector<VerifiedMessage> verified_messages(std::span<const std::uint8_t> segment, std::uint64_t segment_size,
                                               std::uint32_t checked_below) {
  // The same framing steps as read_message, in segment offsets, stopping wherever a scan
  // would not simply go on to the next message.
  std::vector<VerifiedMessage> out;
  std::size_t at = SEG_HEADER_LEN;
  // Leaves the same tail unread that read_message refuses to start in, and keeps `at` inside the
  // bytes for frame_at.
  while (at + MAX_MSG_HEADER_LEN <= segment_size && at < segment.size()) {
    const std::optional<Frame> frame = frame_at(segment, at);
    if (!frame) break;
    const std::size_t body_at = at + frame->header_len;
    // The first test keeps the subtraction in the second from wrapping. The same pair is repeated
    // below against the bytes actually read, which may be fewer than a segment.
    if (body_at > segment_size || frame->header.len > segment_size - body_at) break;
    if (frame->header.kind == MessageKind::Corrupted) break;
    if (body_at > segment.size() || frame->header.len > segment.size() - body_at) break;
    // With checked_below at 4096, a message at 4000 is only framed, while one at 4096 has its
    // checksum computed.
    if (at >= checked_below && !checksum_holds(segment, at, *frame)) break;
    // Offsets are kept in 32 bits, which bounds the segment size this can serve.
    out.push_back(VerifiedMessage{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(frame->header_len),
                                  frame->header});
    // The Cap is listed before stopping, so a scan gets it as verified too; nothing after it is
    // framed.
    if (frame->header.kind == MessageKind::Cap) break;
    // Messages lie back to back, so one bad length would misplace all that follow; hence the loop
    // ends at the first failure and does not search on.
    at = body_at + frame->header.len;
  }
  return out;
}

}  // namespace vorl
