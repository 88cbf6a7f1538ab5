/*
 * Checks how blobs are written, read and removed on an in-memory file system that can fail a
 * chosen operation or simulate a crash. Tests either go through write_blob and read_blob, or plant
 * raw bytes with put_file to get damaged files that the writer would not make. The file layout
 * they rely on is a four-byte little-endian checksum, a kind byte and then the data, so a file is
 * five bytes longer than its data. Within a test each write_blob takes an unused LSN, because
 * writing over an existing file is an error.
 */
#include "pagecache/blob_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "testing/fault_fs.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

using testing::bytes_copy;

// Blob files on the in-memory file system, so that a crash can be simulated.
class BlobIo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dir_all(dir_ / kBlobsDirName).ok()); }

  // Truncation lets a test plant a shorter file over a longer one without leaving its tail. A
  // failed ASSERT here leaves only this helper; the calling test runs on.
  void put_file(Lsn lsn, const Bytes& contents) {
    io::OpenOptions options;
    options.write = true;
    options.create = true;
    options.truncate = true;
    auto file = fs_.open(blob_file_path(dir_, lsn), options);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value()->write_all_at(contents, 0).ok());
  }
  // A failed read gives empty bytes, so a comparison with expected contents fails instead of
  // ending the process.
  Bytes file_bytes(Lsn lsn) {
    auto bytes = fs_.read_file(blob_file_path(dir_, lsn));
    return bytes.ok() ? std::move(bytes).value() : Bytes{};
  }
  bool exists(Lsn lsn) { return fs_.exists(blob_file_path(dir_, lsn)).value(); }

  io::FaultFs fs_;
  const fs::path dir_ = "/db";
};

TEST_F(BlobIo, PathIsTheLsnInDecimalUnderBlobs) {
  EXPECT_EQ(blob_file_path("/db", 524308), fs::path("/db/blobs/524308"));
  EXPECT_EQ(blob_file_path("db", 0), fs::path("db/blobs/0"));
}

TEST_F(BlobIo, GoldenBytesAndRoundTrip) {
  ASSERT_TRUE(write_blob(fs_, dir_, 77, MessageKind::BlobNode, bytes_copy("abc")).ok());
  // Four checksum bytes, the kind byte 0x09 and the three letters make eight bytes. A change here
  // means that files already written no longer read back.
  EXPECT_EQ(file_bytes(77), (Bytes{0x46, 0x08, 0x29, 0x96, 0x09, 0x61, 0x62, 0x63}));

  auto read = read_blob(fs_, dir_, 77);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read->kind, MessageKind::BlobNode);
  EXPECT_EQ(read->data, bytes_copy("abc"));

  Bytes big(200'000);
  std::mt19937 rng(1);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  ASSERT_TRUE(write_blob(fs_, dir_, 78, MessageKind::BlobMeta, big).ok());
  read = read_blob(fs_, dir_, 78);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kind, MessageKind::BlobMeta);
  EXPECT_EQ(read->data, big);
}

// Data streamed through the writer makes the same file as the data given whole, however
// it is cut: pieces through the buffer, ranges longer than it, both.
TEST_F(BlobIo, StreamedDataMakesTheSameFileAsWholeData) {
  // The extra 123 bytes make the data end inside a buffer, so the last flush is a partial one.
  Bytes data(3 * kBlobWriteBuffer + 123);
  std::mt19937 rng(2);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(data);
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> write;
  };
  const Case cases[] = {
      {"small pieces", [&](ByteWriter& out) {
         for (std::size_t at = 0; at < all.size(); at += 1000) out.bytes(all.subspan(at, std::min<std::size_t>(1000, all.size() - at)));
       }},
      {"one range", [&](ByteWriter& out) { out.bytes(all); }},
      {"a byte, a long range, the rest", [&](ByteWriter& out) {
         // The single byte leaves the buffer partly filled when the long range arrives. The rest
         // is then one buffer plus 122 bytes, again longer than the buffer.
         out.u8(all[0]);
         out.bytes(all.subspan(1, 2 * kBlobWriteBuffer));
         out.bytes(all.subspan(1 + 2 * kBlobWriteBuffer));
       }},
  };
  ASSERT_TRUE(write_blob(fs_, dir_, 90, MessageKind::BlobNode, data).ok());
  const Bytes expected = file_bytes(90);
  Lsn lsn = 91;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_blob(fs_, dir_, lsn, MessageKind::BlobNode, data.size(), c.write).ok());
    EXPECT_EQ(file_bytes(lsn), expected);
    auto read = read_blob(fs_, dir_, lsn);
    ASSERT_TRUE(read.ok()) << read.error().debug();
    EXPECT_EQ(read->data, data);
    ++lsn;
  }
  // A third route, serializing straight into memory, must agree too. The buffer is exactly
  // blob_file_size long.
  Bytes whole(blob_file_size(data.size()));
  ByteWriter out(whole);
  blob_file_serialize(MessageKind::BlobNode, data, out);
  EXPECT_EQ(expected, whole);
}

// The stray file must also keep its contents: the write has to fail before it touches them.
TEST_F(BlobIo, WritingOverAnExistingFileFails) {
  put_file(5, bytes_copy("stray"));
  auto written = write_blob(fs_, dir_, 5, MessageKind::BlobNode, bytes_copy("abc"));
  ASSERT_FALSE(written.ok());
  const auto* io = written.error().get_if<DbError::Io>();
  ASSERT_NE(io, nullptr) << written.error().debug();
  EXPECT_EQ(io->error.kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(file_bytes(5), bytes_copy("stray"));
}

TEST_F(BlobIo, MissingAndShortFilesAreIo) {
  auto missing = read_blob(fs_, dir_, 1);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().get_if<DbError::Io>(), nullptr);
  EXPECT_EQ(missing.error().get_if<DbError::Io>()->error.kind(), IoErrorKind::NotFound);

  // Lengths 0 to 4 cannot hold the checksum and the kind byte, and count as Io, not Corruption.
  for (std::size_t len = 0; len < 5; ++len) {
    put_file(2, Bytes(len, 0));
    auto short_read = read_blob(fs_, dir_, 2);
    ASSERT_FALSE(short_read.ok()) << len;
    EXPECT_NE(short_read.error().get_if<DbError::Io>(), nullptr) << len << ": " << short_read.error().debug();
  }
}

TEST_F(BlobIo, KindOnlyFileAndUnknownKind) {
  // 5 bytes whose checksum covers the kind byte alone: that kind, empty data.
  Bytes kind_only(5);
  ByteWriter(kind_only).u32_le(blob_file_crc32(11, {}));
  kind_only[4] = 11;
  put_file(3, kind_only);
  auto read = read_blob(fs_, dir_, 3);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kind, MessageKind::BlobLink);
  EXPECT_TRUE(read->data.empty());

  // The checksum is right but 200 is no known kind: the read succeeds and reports the kind as
  // Corrupted, so a caller must look at `kind` even when the result is ok.
  Bytes odd(6);
  const std::uint8_t data[] = {1};
  ByteWriter(odd).u32_le(blob_file_crc32(200, data));
  odd[4] = 200;
  odd[5] = 1;
  put_file(4, odd);
  read = read_blob(fs_, dir_, 4);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kind, MessageKind::Corrupted);
}

// The loop reaches checksum, kind and data in turn. The checksum covers the kind too: 9 becomes 41
// there, and the result is a Corruption error rather than an unknown kind.
TEST_F(BlobIo, AnyFlippedByteIsCorruptionAtTheBlob) {
  ASSERT_TRUE(write_blob(fs_, dir_, 9, MessageKind::BlobNode, bytes_copy("hello blob")).ok());
  const Bytes good = file_bytes(9);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x20;
    put_file(9, bad);
    auto read = read_blob(fs_, dir_, 9);
    ASSERT_FALSE(read.ok()) << i;
    const auto* corruption = read.error().get_if<DbError::Corruption>();
    ASSERT_NE(corruption, nullptr) << i << ": " << read.error().debug();
    EXPECT_EQ(corruption->at, DiskPtr::blob_at(0, 9));
  }
}

TEST_F(BlobIo, RandomFilesNeverCrash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes junk(rng() % 40);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // Pure junk would nearly always stop at the checksum. Every third round, if there are at least
    // five bytes, gets a matching one so that the code behind the check runs as well.
    if (round % 3 == 0 && junk.size() >= 5) {
      ByteWriter(junk).u32_le(blob_file_crc32(junk[4], std::span<const std::uint8_t>(junk).subspan(5)));
    }
    put_file(10, junk);
    auto read = read_blob(fs_, dir_, 10);
    if (read.ok()) {
      EXPECT_EQ(read->data.size() + 5, junk.size());
    } else {
      EXPECT_TRUE(read.error().is<DbError::Io>() || read.error().is<DbError::Corruption>());
    }
  }
}

TEST_F(BlobIo, RemoveNeverFails) {
  ASSERT_TRUE(write_blob(fs_, dir_, 12, MessageKind::BlobNode, bytes_copy("x")).ok());
  remove_blob(fs_, dir_, 12);
  EXPECT_FALSE(exists(12));
  remove_blob(fs_, dir_, 12);  // already gone: only a debug line
  EXPECT_FALSE(exists(12));
}

TEST_F(BlobIo, AWrittenBlobSurvivesACrash) {
  // The log message pointing to a blob may become durable right after the write, so the
  // blob itself (contents and directory entry) must already be.
  fs_.persist_all();
  // Everything before this write is already persisted, so the crash can only take away what
  // write_blob itself left unsynced.
  ASSERT_TRUE(write_blob(fs_, dir_, 30, MessageKind::BlobNode, bytes_copy("durable")).ok());
  fs_.crash();
  auto read = read_blob(fs_, dir_, 30);
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read->data, bytes_copy("durable"));
}

// Fails each step of a write in turn; a failed sync of the file or its directory must be reported
// like a failed write, since the blob might not survive a crash.
TEST_F(BlobIo, WriteFailuresAreIo) {
  for (io::FaultFs::Op op : {io::FaultFs::Op::Open, io::FaultFs::Op::Write, io::FaultFs::Op::Sync,
                             io::FaultFs::Op::SyncDir}) {
    fs_.fail_next(op);
    // Each operation gets its own LSN. A file left by an earlier failed attempt would give
    // AlreadyExists, which is also an Io error and would hide the failure under test.
    auto written = write_blob(fs_, dir_, 40 + static_cast<Lsn>(op), MessageKind::BlobNode, bytes_copy("x"));
    ASSERT_FALSE(written.ok()) << static_cast<int>(op);
    EXPECT_TRUE(written.error().is<DbError::Io>());
  }
}

}  // namespace
}  // namespace vorl
