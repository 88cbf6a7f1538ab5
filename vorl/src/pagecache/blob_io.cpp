/*
 * Stores large page versions as files of their own and keeps checksum, file and directory entry
 * consistent. A write streams the data through BlobSink, which places it after a gap for the
 * header and runs the checksum; write_blob then fills the gap and syncs the file before its
 * directory. A read takes checksum, kind byte and data in turn, and hands the data out after the
 * checksum has matched. read_live_blob sits on top of read_blob and turns absence into corruption.
 * The two removal functions log a file they cannot delete and carry on, so a leftover file is a
 * normal state that remove_unreferenced_blobs clears up.
 */
#include "pagecache/blob_io.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/corruption.h"
#include "platform/crc32.h"
#include "platform/debug_text.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::blob_io";

// The operating-system text of an Io error, the whole display text otherwise.
std::string error_text(const DbError& error) {
  if (const auto* io = error.get_if<DbError::Io>()) return io->error.display();
  return error.display();
}

}  // namespace

std::filesystem::path blob_file_path(const std::filesystem::path& db_dir, Lsn lsn) {
  return db_dir / kBlobsDirName / std::to_string(lsn);
}

namespace {

// Writes the data of a blob file after its header, in order, and keeps its checksum; the
// first failure is kept and ends the writing.
class BlobSink final : public ByteSink {
 public:
  // The checksum starts from the kind byte although that byte reaches the file last, because
  // blob_file_crc32, which the reader uses, covers the kind first and the data after it.
  BlobSink(io::File& file, std::uint8_t kind_byte)
      : file_(file), crc_(crc32(std::span<const std::uint8_t>(&kind_byte, 1))) {}

  void write(std::span<const std::uint8_t> bytes) override {
    // Once a write has failed, later chunks are dropped, so result_ keeps the first error and crc_
    // no longer covers all the data. crc() therefore counts only when result() is ok.
    if (!result_.ok()) return;
    crc_ = crc32_update(crc_, bytes);
    result_ = file_.write_all_at(bytes, offset_);
    // Starts at 5 to leave room for the header: a first chunk of 1000 bytes goes to 5..1005 and
    // the next one begins at 1005.
    offset_ += bytes.size();
  }
  std::uint32_t crc() const noexcept { return crc_; }
  Result<void>& result() noexcept { return result_; }

 private:
  io::File& file_;
  std::uint32_t crc_;
  std::uint64_t offset_ = BLOB_FILE_HEADER_LEN;
  Result<void> result_;
};

}  // namespace

Result<void> write_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn, MessageKind kind,
                        std::span<const std::uint8_t> data) {
  return write_blob(fs, db_dir, lsn, kind, data.size(), [&](ByteWriter& out) { out.bytes(data); });
}

Result<void> write_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn, MessageKind kind,
                        std::size_t data_len, const std::function<void(ByteWriter&)>& write_data) {
  const std::filesystem::path path = blob_file_path(db_dir, lsn);
  io::OpenOptions options;
  options.read = false;
  options.write = true;
  options.create_new = true;
  VORL_TRY_ASSIGN(std::shared_ptr<io::File> file, fs.open(path, options));

  const auto kind_byte = static_cast<std::uint8_t>(kind);
  BlobSink sink(*file, kind_byte);
  // Small data gets a buffer of its own size, larger data the fixed limit: 3000 bytes take 3000, 5
  // MiB take 1 MiB.
  std::vector<std::uint8_t> buffer(std::min(data_len, kBlobWriteBuffer));
  ByteWriter out(buffer, sink);
  write_data(out);
  // Bytes still in the buffer reach the sink here, so this must come before the sink's checksum
  // and result are read.
  out.flush();
  // The count is checked before the sink's error, so a callback that writes the wrong length is
  // fatal even when the disk failed too.
  if (out.written() != data_len) {
    fatal(fmt::format("blob data of {} bytes written as {} bytes", data_len, out.written()));
  }
  VORL_TRY(std::move(sink.result()));
  // The header goes in last because its checksum is known only after all the data has passed
  // through the sink.
  std::uint8_t header[BLOB_FILE_HEADER_LEN];
  ByteWriter header_out(header);
  header_out.u32_le(sink.crc());
  header_out.u8(kind_byte);
  VORL_TRY(file->write_all_at(header, 0));
  VORL_TRY(file->sync_data());
  VORL_TRY(fs.sync_dir(path.parent_path()));
  VORL_TRACE(kTarget, "successfully wrote blob at {}", debug_quote_path(path));
  return {};
}

Result<BlobRead> read_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn) {
  const std::filesystem::path path = blob_file_path(db_dir, lsn);
  auto opened = fs.open(path, io::OpenOptions{});
  if (!opened.ok()) {
    VORL_DEBUG(kTarget, "failed to open file for blob read at {}: {}", lsn, error_text(opened.error()));
    return std::move(opened).error();
  }
  io::File& file = *opened.value();

  std::uint8_t crc_bytes[4];
  if (auto r = file.read_exact_at(crc_bytes, 0); !r.ok()) {
    VORL_DEBUG(kTarget, "failed to read the initial CRC bytes in the blob at {}: {}", lsn, error_text(r.error()));
    return std::move(r).error();
  }
  const std::uint32_t stored_crc = ByteReader(crc_bytes).u32_le().value();

  // The kind byte is kept raw, since the checksum covers the stored byte and not the decoded kind.
  std::uint8_t kind_byte = 0;
  VORL_TRY(file.read_exact_at(std::span<std::uint8_t>(&kind_byte, 1), 4));

  // The data is the rest of the file; its length comes from the file itself, never from
  // anything stored in it.
  std::vector<std::uint8_t> data;
  auto file_len = file.len();
  // A failed length query is carried in read_rest, so it shares the log line and return of a
  // failed data read.
  Result<void> read_rest = file_len.ok() ? Result<void>() : Result<void>(std::move(file_len).error());
  // A file of exactly 5 bytes is a valid blob with empty data. The comparison also keeps the
  // unsigned subtraction from wrapping; a 1005-byte file gives 1000 bytes of data.
  if (read_rest.ok() && file_len.value() > BLOB_FILE_HEADER_LEN) {
    data.resize(file_len.value() - BLOB_FILE_HEADER_LEN);
    read_rest = file.read_exact_at(data, BLOB_FILE_HEADER_LEN);
  }
  if (!read_rest.ok()) {
    VORL_DEBUG(kTarget, "failed to read data after the CRC bytes in blob at {}: {}", lsn,
               error_text(read_rest.error()));
    return std::move(read_rest).error();
  }

  // Checked before the kind is decoded, so a damaged kind byte shows up as a mismatch. A file cut
  // inside its data also ends here, since its length still looks plausible.
  if (blob_file_crc32(kind_byte, data) != stored_crc) {
    VORL_WARN(kTarget, "blob {} failed crc check!", lsn);
    return DbError::corruption(DiskPtr::blob_at(0, lsn));
  }
  return BlobRead{message_kind_from_byte(kind_byte), std::move(data)};
}

bool is_short_blob(const DbError& e) noexcept {
  const auto* io = e.get_if<DbError::Io>();
  return io != nullptr && io->error.kind() == IoErrorKind::UnexpectedEof;
}

Result<BlobRead> read_live_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn) {
  Result<BlobRead> blob = read_blob(fs, db_dir, lsn);
  const auto* io = blob.ok() ? nullptr : blob.error().get_if<DbError::Io>();
  // Other Io kinds pass through unchanged, so a read that failed for another reason is not
  // reported as damage to the database.
  if (io != nullptr && (io->error.kind() == IoErrorKind::NotFound || io->error.kind() == IoErrorKind::UnexpectedEof)) {
    return corruption_found(fmt::format("the blob file of {} that a version points to is missing or short", lsn),
                            DiskPtr::blob_at(0, lsn));
  }
  return blob;
}

void remove_blob(io::FileSystem& fs, const std::filesystem::path& db_dir, Lsn lsn) {
  const std::filesystem::path path = blob_file_path(db_dir, lsn);
  auto removed = fs.remove_file(path);
  if (removed.ok()) {
    VORL_TRACE(kTarget, "successfully removed blob at {}", debug_quote_path(path));
  } else {
    VORL_DEBUG(kTarget, "removing blob at {} failed: {}", debug_quote_path(path), error_text(removed.error()));
  }
}

Result<void> remove_unreferenced_blobs(io::FileSystem& fs, const std::filesystem::path& db_dir,
                                       const std::set<Lsn>& referenced) {
  const std::filesystem::path dir = db_dir / kBlobsDirName;
  VORL_TRY_ASSIGN(std::vector<std::string> names, fs.list_dir(dir));
  std::vector<Lsn> doomed;
  for (const std::string& name : names) {
    Lsn lsn = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), lsn);
    // The whole name must parse: "12.tmp" stops early at the dot, "abc" yields an error, and a
    // number too large for Lsn reports out of range. All three are skipped.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (!referenced.contains(lsn)) doomed.push_back(lsn);
  }
  if (doomed.empty()) return {};
  VORL_WARN(kTarget, "removing {} blobs that no page version refers to: [{}]", doomed.size(), fmt::join(doomed, ", "));
  for (Lsn lsn : doomed) {
    auto removed = fs.remove_file(blob_file_path(db_dir, lsn));
    // One failed removal does not stop the loop; the remaining files are still tried and the
    // function still succeeds.
    if (!removed.ok()) {
      VORL_WARN(kTarget, "failed to remove blob {}: {}", lsn, error_text(removed.error()));
    }
  }
  return {};
}

}  // namespace vorl
