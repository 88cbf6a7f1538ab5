// Reserving page versions: message kinds, the blob threshold, blob rewrites, the encoded
// bytes of a message, and the read side's single-message and header checks.
#include "pagecache/logger.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "log_test_support.h"
#include "pagecache/blob_io.h"
#include "testing/fault_fs.h"
#include "vorl/fatal.h"

namespace vorl {
namespace {

// Small segments keep the blob limit low: a body of up to 4096 / 4 - 52 = 972 bytes still goes
// inline.
constexpr std::uint64_t S = 4096;

TEST(MessageKindFor, FollowsThePageIdLogKindAndBlobTable) {
  struct Case {
    PageId pid;
    LogKind kind;
    bool blob;
    MessageKind expected;
  };
  // The blob flag matters for the special pages too: META_PID has a blob kind of its own, while
  // COUNTER_PID with the flag gives BlobNode like an ordinary page.
  const Case cases[] = {
      {COUNTER_PID, LogKind::Replace, false, MessageKind::Counter},
      {META_PID, LogKind::Replace, true, MessageKind::BlobMeta},
      {META_PID, LogKind::Replace, false, MessageKind::InlineMeta},
      {BATCH_MANIFEST_PID, LogKind::Skip, false, MessageKind::BatchManifest},
      {7, LogKind::Free, false, MessageKind::Free},
      {COUNTER_PID, LogKind::Replace, true, MessageKind::BlobNode},
      {7, LogKind::Replace, true, MessageKind::BlobNode},
      {7, LogKind::Replace, false, MessageKind::InlineNode},
      {7, LogKind::Link, true, MessageKind::BlobLink},
      {7, LogKind::Link, false, MessageKind::InlineLink},
  };
  for (const Case& c : cases) EXPECT_EQ(message_kind_for(c.pid, c.kind, c.blob), c.expected) << c.pid;
  // An ordinary page has no kind for Skip, nor for Free with a blob, and asking for one throws
  // Fatal.
  EXPECT_THROW(message_kind_for(7, LogKind::Skip, false), Fatal);
  EXPECT_THROW(message_kind_for(7, LogKind::Free, true), Fatal);
}

TEST(OverBlobThreshold, IsBodyPlus32AboveAQuarterSegmentLessTheHeader) {
  const std::uint64_t system = 512 * 1024;
  // A quarter of the segment is 131072. A body of 131020 plus 32 is 131052, exactly the quarter
  // less 20, and stays inline; one byte more is over.
  EXPECT_FALSE(over_blob_threshold(system / 4 - 52, system));
  EXPECT_TRUE(over_blob_threshold(system / 4 - 51, system));
}

class LoggerTest : public testing::FreshLog {
 protected:
  void SetUp() override { open(S); }
  // A leaf node whose encoded body is exactly `len` bytes.
  static Node node_of_size(std::size_t len) {
    // Tries value lengths in turn instead of working out the encoding's overhead. If no length
    // gives the wanted size, a failure is recorded and an empty node returned.
    for (std::size_t v = 0; v < len; ++v) {
      Node n;
      n.data = Leaf(std::vector<SharedBytes>{SharedBytes(std::string_view("k"))},
                    std::vector<SharedBytes>{SharedBytes(std::string(v, 'v'))});
      if (node_serialized_size(n) == len) return n;
    }
    ADD_FAILURE() << "no node of " << len << " bytes";
    return Node{};
  }
};

TEST_F(LoggerTest, ANodeAtTheThresholdIsInlineAndOneByteMoreGoesToABlobFile) {
  const std::size_t limit = S / 4 - 52;
  auto inline_node = PageUpdate::node(node_of_size(limit));
  auto r = log_->reserve(LogKind::Replace, 9, inline_node);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->pointer().is_inline());
  ASSERT_TRUE(r->complete().ok());

  auto big = PageUpdate::node(node_of_size(limit + 1));
  auto b = log_->reserve(LogKind::Replace, 9, big);
  ASSERT_TRUE(b.ok());
  const Lsn lsn = b->lsn();
  // A new blob is named by the lsn of its own message, so the reservation alone tells which file
  // to read back.
  EXPECT_EQ(b->pointer(), DiskPtr::blob_at(b->pointer().offset(), lsn));
  ByteReader in(b->bytes());
  auto header = header_deserialize(in);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->kind, MessageKind::BlobNode);
  // The body went to the file, so the message carries just the 8-byte lsn that names it. The
  // header has to be read first, since both reads advance the same reader.
  EXPECT_EQ(header->len, 8u);
  EXPECT_EQ(in.i64_le().value(), lsn);
  ASSERT_TRUE(b->complete().ok());

  auto blob = read_blob(fs_, testing::kDbDir, lsn);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->kind, MessageKind::BlobNode);
  ByteReader data(blob->data);
  EXPECT_EQ(node_deserialize(data).value(), big.as_node());
}

TEST_F(LoggerTest, ACounterMessageHasItsDocumentedBytes) {
  // The log starts at lsn 20 of segment 0; the counter page is page 1.
  auto r = log_->reserve(LogKind::Replace, COUNTER_PID, PageUpdate::counter(0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lsn(), 20);
  ASSERT_TRUE(r->complete().ok());
  ASSERT_TRUE(log_->flush().ok());
  auto seg = testing::read_segment_bytes(config_, 0);
  // In segment 0 the file offset equals the lsn, so the message starts at byte 20. The flush has
  // to come before the read, which looks at the file and not at the log's buffers.
  EXPECT_EQ(testing::Bytes(seg.begin() + 20, seg.begin() + 29), testing::hex("71 A2 C6 78 05 01 00 01 00"));
}

TEST_F(LoggerTest, KindsOfTheOtherPageUpdates) {
  Meta meta;
  meta.inner.emplace(SharedBytes(std::string_view("__vorl__default")), 3);
  struct Case {
    LogKind kind;
    PageId pid;
    PageUpdate update;
    MessageKind expected;
  };
  Case cases[] = {
      {LogKind::Replace, META_PID, PageUpdate::meta(meta), MessageKind::InlineMeta},
      {LogKind::Free, 7, PageUpdate::free(), MessageKind::Free},
      {LogKind::Link, 7, PageUpdate::link(Link{Link::Del{SharedBytes(std::string_view("k"))}}),
       MessageKind::InlineLink},
  };
  for (Case& c : cases) {
    auto r = log_->reserve(c.kind, c.pid, c.update);
    ASSERT_TRUE(r.ok());
    ByteReader in(r->bytes());
    auto header = header_deserialize(in);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->kind, c.expected);
    EXPECT_EQ(header->len, PageUpdateBody(c.update).size());
    ASSERT_TRUE(r->complete().ok());
  }
}

TEST_F(LoggerTest, ABlobRewriteRelogsThePointerAndItsAbortKeepsTheFile) {
  // A rewrite refers to a blob file that already exists, so one is written here under lsn 77
  // first.
  ASSERT_TRUE(write_blob(fs_, testing::kDbDir, 77, MessageKind::BlobNode, std::vector<std::uint8_t>{1, 2}).ok());
  auto node = PageUpdate::node(node_of_size(30));
  auto r = log_->reserve(LogKind::Replace, 9, node, Lsn{77});
  ASSERT_TRUE(r.ok());
  // The pointer keeps 77, the lsn of the existing file, where a fresh blob would take the lsn of
  // its new message.
  EXPECT_EQ(r->pointer(), DiskPtr::blob_at(r->pointer().offset(), 77));
  EXPECT_TRUE(r->is_blob_rewrite());
  ASSERT_TRUE(r->abort().ok());
  EXPECT_TRUE(fs_.exists(testing::kDbDir / "blobs" / "77").value());

  // A fresh blob's abort removes its file.
  auto big = log_->reserve(LogKind::Replace, 9, PageUpdate::node(node_of_size(S / 2)));
  ASSERT_TRUE(big.ok());
  const Lsn lsn = big->lsn();
  EXPECT_TRUE(fs_.exists(testing::kDbDir / "blobs" / std::to_string(lsn)).value());
  ASSERT_TRUE(big->abort().ok());
  EXPECT_FALSE(fs_.exists(testing::kDbDir / "blobs" / std::to_string(lsn)).value());

  EXPECT_THROW(ignore_result(log_->reserve(LogKind::Replace, 9, PageUpdate::node(node_of_size(S / 2)), Lsn{77})),
               Fatal);
}

TEST_F(LoggerTest, ASegmentHeaderWithABadChecksumReadsAsNotOk) {
  ASSERT_TRUE(log_->flush().ok());
  ASSERT_TRUE(testing::write_raw(*log_, 2, testing::body_for(1, 10)).ok());
  ASSERT_TRUE(log_->flush().ok());
  auto good = read_segment_header(*config_.file, 0);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->lsn, 0);
  EXPECT_EQ(good->max_stable_lsn, -1);
  std::uint8_t flipped = 0x55;
  // Offset 7 lies in the 20 bytes before the first message. The damaged header still reads without
  // an error and is reported through its ok field, so a caller has to check both.
  ASSERT_TRUE(config_.file->write_all_at(std::span<const std::uint8_t>(&flipped, 1), 7).ok());
  auto bad = read_segment_header(*config_.file, 0);
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->ok);
}

}  // namespace
}  // namespace vorl
