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

// The 8-byte lsn a blob pointer or batch manifest message carries.
Lsn lsn_body(std::span<const std::uint8_t> body) {
  if (body.size() != kBlobPointerLen) fatal(fmt::format(fatal_texts::kBlobPointerBytesExpected, body.size()));
  ByteReader pointer(body);
  return blob_pointer_deserialize(pointer).value();
}

// The blob file that a checked blob message points to; a missing one is a DanglingBlob.
Result<LogRead> read_blob_message(LogRead read, std::span<const std::uint8_t> body, const RunningConfig& config,
                                  io::FileSystem& fs) {
  const MessageHeader& header = read.header;
  read.blob_lsn = lsn_body(body);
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

// What a message whose frame checked out holds, by its kind (`read` has its header and length).
Result<LogRead> read_checked_body(LogRead read, std::span<const std::uint8_t> body, const RunningConfig& config,
                                  io::FileSystem& fs) {
  const MessageHeader& header = read.header;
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
      read.batch_end = lsn_body(body);
      return read;
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink:
      return read_blob_message(std::move(read), body, config, fs);
    default:
      VORL_TRACE(kTarget, "read a successful inline message");
      read.kind = LogRead::Kind::Inline;
      read.body.assign(body.begin(), body.end());
      return read;
  }
}

}  // namespace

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
  return read_checked_body(std::move(read), body, config, fs);
}

}  // namespace vorl
