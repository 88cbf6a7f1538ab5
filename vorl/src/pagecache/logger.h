#pragma once
// The log handle: reserving slots for page versions (write side), and reading segment
// headers and single messages back (read side).
//
// A page version whose message would be too big for the log (body + 32 > segment_size / 4
// - 20) goes to a blob file of its own; the log message then carries only its 8-byte lsn.
// The blob file is durable before reserve returns, so the pointer can never become durable
// first (the buffer holding it is written only after the reservation is finished).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/config.h"
#include "pagecache/header.h"
#include "pagecache/iobuf.h"
#include "pagecache/page.h"
#include "pagecache/reservation.h"
#include "platform/file.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

// The body of one log message, encoded straight into the claimed slot.
class MessageBody {
 public:
  virtual ~MessageBody() = default;
  virtual std::size_t size() const = 0;
  // Writes exactly size() bytes.
  virtual void write(ByteWriter& out) const = 0;
  virtual std::string debug() const = 0;
};

// The body of a PageUpdate (Node, Link, Meta, Counter, Free). Its length is measured once,
// on construction: sizing a large index node walks every entry, and the reservation needs
// the length twice (the blob decision, then the slot).
class PageUpdateBody final : public MessageBody {
 public:
  explicit PageUpdateBody(const PageUpdate& update);
  std::size_t size() const override { return size_; }
  void write(ByteWriter& out) const override;
  std::string debug() const override { return update_.debug(); }

 private:
  const PageUpdate& update_;
  std::size_t size_;
};

// The body of a link fragment, read where the caller keeps it (no PageUpdate is built
// around a copy of it for each write).
class LinkBody final : public MessageBody {
 public:
  explicit LinkBody(const Link& link);
  std::size_t size() const override { return size_; }
  void write(ByteWriter& out) const override;
  // As the PageUpdate holding the link prints.
  std::string debug() const override;

 private:
  const Link& link_;
  std::size_t size_;
};

// The 8-byte body of a blob's pointer message: the blob's lsn.
class BlobPointerBody final : public MessageBody {
 public:
  explicit BlobPointerBody(Lsn lsn) : lsn_(lsn) {}
  std::size_t size() const override { return kBlobPointerLen; }
  void write(ByteWriter& out) const override { blob_pointer_serialize(lsn_, out); }
  std::string debug() const override { return std::to_string(lsn_); }

 private:
  Lsn lsn_;
};

// Whether a body of `body_len` bytes goes to a blob file.
bool over_blob_threshold(std::size_t body_len, std::uint64_t segment_size) noexcept;
// The message kind for a page id, log kind and blob flag; fatal for other combinations.
MessageKind message_kind_for(PageId pid, LogKind kind, bool blob);

class Log {
 public:
  explicit Log(std::shared_ptr<IoBufs> iobufs);
  // Flushes and syncs everything reserved (unless a background write failed).
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Claims a slot for `item` under `kind` and encodes it there; with `blob_rewrite` the
  // message re-logs that blob's pointer and writes no file.
  //
  // The caller holds an epoch guard from here until the version is accounted
  // (IoBufs::accountant_mark_replace / accountant_mark_link): the raise of the header
  // stable lsn waits for it, so no segment is deactivated before its versions count
  // (I5 in pagecache/iobuf.h).
  Result<Reservation> reserve(LogKind kind, PageId pid, const PageUpdate& item,
                              std::optional<Lsn> blob_rewrite = std::nullopt);
  // A link fragment of page `pid`, as reserve(LogKind::Link, pid, PageUpdate::link(link)).
  Result<Reservation> reserve_link(PageId pid, const Link& link);
  // The same for a message kind and a body chosen by the caller.
  Result<Reservation> reserve_message(MessageKind kind, PageId pid, const MessageBody& body, bool to_blob,
                                      std::optional<Lsn> blob_rewrite = std::nullopt);

  Result<std::uint64_t> make_stable(Lsn lsn, bool partial = false) { return iobufs_->make_stable(lsn, partial); }
  Result<std::uint64_t> flush() { return iobufs_->flush(); }

  const std::shared_ptr<IoBufs>& iobufs() const noexcept { return iobufs_; }
  const RunningConfig& config() const noexcept { return iobufs_->config(); }

  // "Log { iobufs: IoBufs { buf: 0x.. }, config: RunningConfig { .. } }"
  std::string debug() const;

 private:
  // reserve for a body already chosen: the message kind from the log kind and the size.
  Result<Reservation> reserve_body(LogKind kind, PageId pid, const MessageBody& body, std::optional<Lsn> blob_rewrite);

  std::shared_ptr<IoBufs> iobufs_;
};

// ---- read side

// Reads and checks the 20-byte segment header at `lid`.
Result<SegmentHeader> read_segment_header(io::File& file, LogOffset lid);
// Checks the 20 header bytes read at `lid` (what read_segment_header does after its read).
Result<SegmentHeader> check_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN> bytes, LogOffset lid);

// The outcome of reading one message.
struct LogRead {
  // EndOfLog: the bytes read end before the message does (the log file ends there).
  enum class Kind : std::uint8_t { Inline, Blob, Canceled, Cap, Corrupted, DanglingBlob, BatchManifest, EndOfLog };
  Kind kind = Kind::Corrupted;
  MessageHeader header;           // Inline, Blob, DanglingBlob
  std::vector<std::uint8_t> body;  // Inline: the body, if copied; Blob: the blob file's data, if read
  Lsn blob_lsn = 0;               // Blob, DanglingBlob
  Lsn batch_end = 0;              // BatchManifest
  std::uint64_t segment_number = 0;  // Cap
  std::size_t len = 0;            // header + body, for all but Cap and Corrupted

  std::string debug() const;
};

struct MessageReadOptions {
  // Without it a blob pointer is returned as Blob without its data and without looking at
  // its file.
  bool read_blob = true;
  // Without it an Inline message's body is checked but left out of the result (a scan that
  // only needs where each message lies).
  bool copy_body = true;
  // The message at `lid` as framed and checksummed over these very bytes (see
  // verified_messages): its header is not decoded again nor its checksum recomputed;
  // every other check still runs.
  const VerifiedMessage* verified = nullptr;
};

// Reads the message at `lid` from a buffer holding the segment bytes read from file offset
// `buffer_lid`, expecting it at `expected_lsn`. Content failures are Corrupted (a blob file
// that fails its check included), bytes that end inside the message EndOfLog; an Io error
// of a blob read other than not-found is returned.
Result<LogRead> read_message(std::span<const std::uint8_t> buffer, LogOffset buffer_lid, LogOffset lid,
                             Lsn expected_lsn, const RunningConfig& config, io::FileSystem& fs = io::real_fs(),
                             MessageReadOptions options = {});

// The messages of a segment (whose bytes read from its start are `segment`) whose
// checksums hold, in order: the first message after the header, then each message after
// one that held, up to the first that does not frame within the segment or fails its
// checksum, or a Cap. A scan of the segment reaches exactly these offsets first, so it
// need not decode or checksum them again. Messages that begin below `checked_below` were
// verified by an earlier read of the same bytes: only framed, not checksummed again. Logs
// nothing: it runs on pool workers ahead of the scan.
std::vector<VerifiedMessage> verified_messages(std::span<const std::uint8_t> segment, std::uint64_t segment_size,
                                               std::uint32_t checked_below = 0);

}  // namespace vorl
