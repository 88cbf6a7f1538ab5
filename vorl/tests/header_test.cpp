/*
 * Pins the byte formats of message headers, segment headers and blob files with fixed hex samples,
 * round trips and damaged input. The samples matter because an encoder and decoder that changed
 * together would still agree with each other. Damage surfaces differently by format: a segment
 * header decodes with ok set to false, a blob file gives a Corruption error, and a message header
 * hands back its stored checksum for the caller to compare. Input too short to decode is a
 * Corruption error in all three.
 */
#include "pagecache/header.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"

#include <random>
#include <string>
#include <vector>

#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::hex;


// Little-endian checksum 0x78C6A271, then kind 5 (Counter), length 1, segment number 0 and pid 1,
// then the one body byte 0.
const char* kCounterMessage = "71 A2 C6 78 05 01 00 01 00";
const char* kSegmentHeader = "FF BA C7 0F FF FF FF FF FF FF FF 7F 00 00 00 00 00 00 00 80";
// Four checksum bytes, kind 9 (BlobNode), then "abc".
const char* kBlobFile = "46 08 29 96 09 61 62 63";

TEST(SegmentHeaderCodec, GoldenAndRoundTrip) {
  auto bytes = segment_header_serialize(0, -1);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), hex(kSegmentHeader));
  SegmentHeader h = segment_header_deserialize(bytes).value();
  EXPECT_EQ(h, (SegmentHeader{0, -1, true}));
  EXPECT_EQ(h.debug(), "SegmentHeader { lsn: 0, max_stable_lsn: -1, ok: true }");

  // Two different multi-byte values, 3670016 and 3145827, so a swapped or truncated field would
  // show.
  auto big = segment_header_serialize(524288 * 7, 524288 * 6 + 99);
  EXPECT_EQ(segment_header_deserialize(big).value(), (SegmentHeader{524288 * 7, 524288 * 6 + 99, true}));
}

TEST(SegmentHeaderCodec, DamagedChecksumReadsNotOkAndShortIsCorruption) {
  auto bytes = segment_header_serialize(0, -1);
  // The flipped bit also lands in the stored checksum itself, which must fail the comparison just
  // as a damaged field does.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto damaged = bytes;
    damaged[i] ^= 0x10;
    auto h = segment_header_deserialize(damaged);
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h->ok) << "byte " << i;
    SegmentHeaderCrcs crcs = segment_header_crcs(damaged);
    EXPECT_NE(crcs.computed, crcs.expected);
  }
  // A short header is an error, not ok == false: there are too few bytes to fill the fields.
  for (std::size_t len = 0; len < SEG_HEADER_LEN; ++len) {
    auto r = segment_header_deserialize(std::span<const std::uint8_t>(bytes.data(), len));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<DbError::Corruption>());
  }
}

TEST(MessageHeaderCodec, GoldenCounterMessage) {
  std::uint8_t body[] = {0};
  Bytes out(message_serialized_size(MessageKind::Counter, SegmentNumber{0}, 1, 1));
  ASSERT_EQ(out.size(), 9u);
  ByteWriter w(out);
  message_serialize(MessageKind::Counter, SegmentNumber{0}, 1, body, w);
  EXPECT_EQ(out, hex(kCounterMessage));

  ByteReader r(out);
  MessageHeader h = header_deserialize(r).value();
  // Decoding stops at the body: 4 checksum bytes, the kind byte and three one-byte varints make 8.
  EXPECT_EQ(r.consumed(), 8u);
  EXPECT_EQ(h, (MessageHeader{0x78C6A271, MessageKind::Counter, SegmentNumber{0}, 1, 1}));
  EXPECT_EQ(h.debug(),
            "MessageHeader { crc32: 2026283633, kind: Counter, segment_number: SegmentNumber(0), pid: 1, len: 1 }");
  // The checksum covers the header after its own four bytes, followed by the body, so a changed
  // kind, length, segment number or pid also invalidates it.
  EXPECT_EQ(message_crc32(std::span<const std::uint8_t>(out.data() + 4, 4), std::span<const std::uint8_t>(body)),
            h.crc32);
}

TEST(MessageHeaderCodec, SizesFieldOrderAndRoundTrip) {
  // The largest values make all three varints as long as they get; the small header below needs
  // one byte for each, 4 + 1 + 3 = 8.
  MessageHeader big{0xDEADBEEF, MessageKind::Cap, SegmentNumber{UINT64_MAX}, UINT64_MAX, UINT64_MAX};
  EXPECT_EQ(header_serialized_size(big), MAX_MSG_HEADER_LEN);
  MessageHeader small{1, MessageKind::Free, SegmentNumber{3}, 2, 0};
  EXPECT_EQ(header_serialized_size(small), MIN_MSG_HEADER_LEN);
  Bytes out(8);
  ByteWriter w(out);
  header_serialize(small, w);
  EXPECT_EQ(out, hex("01 00 00 00 04 00 03 02"));  // crc, kind, len, segment number, pid
  for (const MessageHeader& h : {big, small}) {
    Bytes buf(header_serialized_size(h));
    ByteWriter bw(buf);
    header_serialize(h, bw);
    // No body follows, yet a header claiming UINT64_MAX bytes decodes: the header decoder checks
    // neither the length against the input nor the checksum.
    ByteReader r(buf);
    EXPECT_EQ(header_deserialize(r).value(), h);
    EXPECT_TRUE(r.empty());
  }
}

TEST(MessageHeaderCodec, UnknownKindReadsCorruptedAndShortHeaderIsCorruption) {
  std::vector<std::string> lines;
  // The level is raised so that the messages about unknown kinds reach the sink.
  log::set_max_level(log::Level::Debug);
  log::set_sink([&](log::Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + " " + std::string(msg));
  });
  Bytes kind200 = hex("00 00 00 00 C8 00 00 00");
  ByteReader r(kind200);
  EXPECT_EQ(header_deserialize(r).value().kind, MessageKind::Corrupted);
  EXPECT_EQ(message_kind_from_byte(12), MessageKind::Corrupted);
  EXPECT_EQ(message_kind_from_byte(11), MessageKind::BlobLink);
  // The sink refers to the local lines, so it must be removed before the test returns; doing it
  // ahead of the ASSERT below covers the early exit too.
  log::set_sink({});
  log::set_max_level(log::Level::Error);
  // One line for byte 200 (C8) and one for 12. Byte 11 is the last known kind and logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "vorl::pagecache encountered unexpected message kind byte 200");

  // Enough for the checksum but not the kind. The decoder is given no log position, so the error
  // carries none.
  Bytes four = hex("00 00 00 00");
  ByteReader r4(four);
  auto h = header_deserialize(r4);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().is<DbError::Corruption>());
  EXPECT_FALSE(h.error().get_if<DbError::Corruption>()->at.has_value());
}

TEST(MessageHeaderCodec, KindNames) {
  // Indexed by the stored kind byte, so the order is part of the format, and a new kind needs its
  // name here at the same index.
  const char* names[] = {"Corrupted", "Canceled", "Cap", "BatchManifest", "Free", "Counter",
                         "InlineMeta", "BlobMeta", "InlineNode", "BlobNode", "InlineLink", "BlobLink"};
  for (std::uint8_t i = 0; i < kMessageKindCount; ++i) {
    EXPECT_EQ(message_kind_name(static_cast<MessageKind>(i)), names[i]);
  }
  EXPECT_TRUE(message_kind_is_blob(MessageKind::BlobMeta));
  EXPECT_FALSE(message_kind_is_blob(MessageKind::InlineNode));
}

TEST(MessageHeaderCodec, CanceledMessageKeepsLengthAndBodyWithFreshChecksum) {
  Bytes body = {1, 2, 3, 4, 5};
  Bytes msg(message_serialized_size(MessageKind::InlineLink, SegmentNumber{2}, 9, body.size()));
  ByteWriter w(msg);
  message_serialize(MessageKind::InlineLink, SegmentNumber{2}, 9, body, w);
  // The kind sits right after the four checksum bytes. Overwriting it in place leaves the length
  // and body alone, so a reader can still step over the message, but the checksum covers the kind
  // and must be recomputed.
  msg[4] = static_cast<std::uint8_t>(MessageKind::Canceled);
  message_refresh_crc32(msg);
  ByteReader r(msg);
  MessageHeader h = header_deserialize(r).value();
  EXPECT_EQ(h.kind, MessageKind::Canceled);
  EXPECT_EQ(h.len, body.size());
  EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), body);
  EXPECT_EQ(h.crc32, message_crc32(std::span<const std::uint8_t>(msg.data() + 4, r.consumed() - 4), r.rest()));
}

TEST(BlobFileCodec, GoldenAndChecks) {
  Bytes file(blob_file_size(3));
  ByteWriter w(file);
  blob_file_serialize(MessageKind::BlobNode, bytes_of("abc"), w);
  EXPECT_EQ(file, hex(kBlobFile));
  auto c = blob_file_deserialize(file, 42).value();
  EXPECT_EQ(c.kind, MessageKind::BlobNode);
  EXPECT_EQ(std::string(c.data.begin(), c.data.end()), "abc");

  // Five bytes: a checksum over the kind byte alone, empty data.
  Bytes five(5);
  ByteWriter w5(five);
  blob_file_serialize(MessageKind::BlobMeta, {}, w5);
  auto e = blob_file_deserialize(five, 1).value();
  EXPECT_EQ(e.kind, MessageKind::BlobMeta);
  EXPECT_TRUE(e.data.empty());

  // Flips a bit in the checksum, kind and data in turn. The error names the blob by the 42 passed
  // in, with log offset 0.
  for (std::size_t i = 0; i < file.size(); ++i) {
    Bytes bad = file;
    bad[i] ^= 1;
    auto r = blob_file_deserialize(bad, 42);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get_if<DbError::Corruption>()->at, std::optional<DiskPtr>(DiskPtr::blob_at(0, 42)));
  }
  // Below five bytes the checksum and kind do not fit, and the error carries no pointer, unlike a
  // checksum mismatch.
  for (std::size_t len = 0; len < 5; ++len) {
    auto r = blob_file_deserialize(std::span<const std::uint8_t>(file.data(), len), 42);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().get_if<DbError::Corruption>()->at.has_value());
  }
}

TEST(HeaderRobustness, PrefixesRandomAndMutatedBytes) {
  const Bytes goldens[] = {hex(kCounterMessage), hex(kSegmentHeader), hex(kBlobFile),
                           hex("EF BE AD DE 02 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF")};
  // Success is not required, since arbitrary bytes may form a valid header. What must hold is that
  // a failed header decode is Corruption and that the reader never passes the end of its input.
  auto decode_all = [](std::span<const std::uint8_t> in) {
    ByteReader r(in);
    auto h = header_deserialize(r);
    if (!h.ok()) {
      EXPECT_TRUE(h.error().is<DbError::Corruption>());
    }
    EXPECT_LE(r.consumed(), in.size());
    ignore_result(segment_header_deserialize(in));
    ignore_result(blob_file_deserialize(in, 0));
  };
  for (const Bytes& g : goldens) {
    for (std::size_t len = 0; len <= g.size(); ++len) decode_all(std::span<const std::uint8_t>(g.data(), len));
  }
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    decode_all(b);
    // Changing one byte of a valid sample keeps the rest plausible, which gets further into the
    // decoders than random bytes usually do.
    Bytes m = goldens[i % 4];
    m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    decode_all(m);
  }
}

}  // namespace
}  // namespace vorl
