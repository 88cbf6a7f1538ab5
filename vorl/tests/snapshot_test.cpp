/*
 * Tests the snapshot codec from the bytes up: hand-written encodings first, then random, cut and
 * altered bodies, then the file form with its trailer, and last the search for snapshot files in a
 * directory. The random tests use fixed seeds, so a failing run repeats with the same build.
 * Rejected bodies and files must give a Corruption error that carries no location, which one
 * helper checks for both decoders. The directory tests share a fixture that creates files by name
 * and lists them again.
 */
#include "pagecache/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "platform/crc32.h"
#include "testing/fault_fs.h"
#include "fatal_text.h"
#include "base/serialization.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using testing::fatal_text;

// The buffer gets its eight bytes before the write, because the writer fills existing bytes.
Bytes le64(std::int64_t v) {
  Bytes out(8);
  ByteWriter(out).i64_le(v);
  return out;
}

// A braced part such as {9} is one byte of value 9, whereas Bytes(7, 0) is seven zero bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool is_corruption_without_location(const DbError& e) {
  const auto* c = e.get_if<DbError::Corruption>();
  return c != nullptr && !c->at.has_value();
}

// A snapshot whose numbers cover every varint width and both pointer kinds.
Snapshot random_snapshot(std::mt19937_64& rng) {
  // Shifting by 0 to 63 spreads the magnitudes: a shift of 63 leaves 0 or 1, a shift of 0 up to 64
  // bits. Unshifted draws would nearly all be huge and miss the short varints.
  auto number = [&] { return rng() >> (rng() % 64); };
  auto pointer = [&]() -> DiskPtr {
    if (rng() % 2) return DiskPtr::inline_at(number());
    return DiskPtr::blob_at(number(), static_cast<Lsn>(rng()));
  };
  auto version = [&] { return VersionLocation{static_cast<Lsn>(rng()), pointer(), number()}; };
  Snapshot s;
  // One snapshot in four has no stable LSN. A third of the others take raw 64 bits, which may be
  // negative; the rest are non-negative because the shift clears the sign bit.
  if (rng() % 4) s.stable_lsn = static_cast<Lsn>(rng() % 3 == 0 ? rng() : number() >> 1);
  // The shift keeps the value below 2^63, so the one added in storage cannot overflow 64 bits.
  if (rng() % 2) s.active_segment = number() >> 1;
  const std::size_t pages = rng() % 20;
  s.pt.reserve(pages);
  for (std::size_t i = 0; i < pages; ++i) {
    // Only Free and Present entries are made, since serializing an Uninitialized one is fatal.
    if (rng() % 4 == 0) {
      s.pt.push_back(PageState::free(static_cast<Lsn>(rng()), pointer()));
    } else {
      std::vector<VersionLocation> frags;
      for (std::size_t n = rng() % 12; n > 0; --n) frags.push_back(version());
      s.pt.push_back(PageState::present(version(), std::move(frags)));
    }
  }
  return s;
}

TEST(Snapshot, FileNames) {
  struct Case {
    std::optional<Lsn> lsn;
    const char* name;
  };
  // Names hold 16 upper-case hex digits, so 524308 becomes 80014 padded with zeros. A missing LSN
  // shares its name with LSN 0, and -1 shows its two's complement bits.
  const Case cases[] = {
      {std::nullopt, "snap.0000000000000000"},
      {0, "snap.0000000000000000"},
      {524308, "snap.0000000000080014"},
      {9, "snap.0000000000000009"},
      {10, "snap.000000000000000A"},
      {INT64_MAX, "snap.7FFFFFFFFFFFFFFF"},
      {-1, "snap.FFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot_file_name(c.lsn), c.name);
}

TEST(Snapshot, GoldenBody) {
  Snapshot s;
  s.stable_lsn = 0x10;
  s.active_segment = 0;
  s.pt.push_back(PageState::present({20, DiskPtr::inline_at(20), 9}, {{29, DiskPtr::inline_at(300), 10}}));
  s.pt.push_back(PageState::free(40, DiskPtr::blob_at(40, 41)));
  // Written by hand, so an encoder and decoder that share a mistake still fail. A page starts with
  // its fragment count plus one, here 2, which leaves 0 to mark Free. LSNs take eight bytes; a
  // pointer starts with its kind, 0 for inline and 1 for blob.
  const Bytes expected = cat({
      le64(0x11), {0x01},                                        // stable lsn 16 + 1, active segment 0 + 1
      {0x02}, le64(20), {0x00, 20}, {9},                         // Present, base
      le64(29), {0x00, 0xF1, 60}, {10},                          // one fragment (offset 300 as 2 bytes)
      {0x00}, le64(40), {0x01, 40}, le64(41),                    // Free at a blob pointer
  });
  EXPECT_EQ(snapshot_serialize(s), expected);
  EXPECT_EQ(snapshot_serialized_size(s), expected.size());
  auto back = snapshot_deserialize(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), s);
  EXPECT_EQ(back->debug(),
            "Snapshot { stable_lsn: Some(16), active_segment: Some(0), pt: [Present { base: (20, Inline(20), 9), "
            "frags: [(29, Inline(300), 10)] }, Free(40, Blob(40, 41))] }");
  EXPECT_EQ(Snapshot{}.debug(), "Snapshot { stable_lsn: None, active_segment: None, pt: [] }");
  EXPECT_EQ(PageState::uninitialized().debug(), "Uninitialized");
}

TEST(Snapshot, DecodingEdgeCases) {
  // Nine zero bytes: no stable lsn, no active segment, no pages.
  auto empty = snapshot_deserialize(Bytes(9, 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), Snapshot{});
  EXPECT_EQ(snapshot_serialize(Snapshot{}), Bytes(9, 0));

  struct Code {
    std::int64_t stored;
    std::optional<Lsn> lsn;
  };
  // Stored zero means no LSN, so LSN 0 is stored as 1 and 16 as 17, while -5 stays -5. Each pair
  // is checked in both directions.
  for (const Code& c : {Code{1, 0}, Code{-5, -5}, Code{0, std::nullopt}, Code{0x11, 0x10}}) {
    auto s = snapshot_deserialize(cat({le64(c.stored), {0}}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->stable_lsn, c.lsn) << c.stored;
    Snapshot again;
    again.stable_lsn = c.lsn;
    EXPECT_EQ(snapshot_serialize(again), cat({le64(c.stored), {0}}));
  }

  // Count byte 3, a base and only one whole fragment before the body ends.
  const Bytes triple = cat({le64(5), {0x00, 7}, {3}});
  // Count byte 3 asks for two fragments, but a body that ends exactly between fragments is
  // accepted with those already read. The torn case below ends inside a fragment and is rejected.
  auto short_frags = snapshot_deserialize(cat({le64(0), {0}, {3}, triple, triple}));
  ASSERT_TRUE(short_frags.ok());
  ASSERT_EQ(short_frags->pt.size(), 1u);
  ASSERT_TRUE(short_frags->pt[0].is<PageState::Present>());
  EXPECT_EQ(short_frags->pt[0].get_if<PageState::Present>()->frags.size(), 1u);

  const Bytes corrupt[] = {
      Bytes(7, 0),                                      // too short for the stable lsn
      Bytes(8, 0),                                      // no active segment varint
      cat({le64(0), {0}, {0}, le64(5), {0x02, 7}}),     // pointer kind 2
      cat({le64(0), {0}, {1}, le64(5), {0x00}}),        // pointer ends before its offset
      cat({le64(0), {0}, {1}, le64(5), {0x01, 7}, Bytes(7, 0)}),  // blob lsn one byte short
      cat({le64(0), {0}, {1}, le64(5), {0x00, 7}}),     // base without its size
      cat({le64(0), {0}, {2}, triple, {1, 2}}),         // a torn fragment
      cat({le64(0), {0xFA, 1}}),                        // active segment varint cut short
  };
  for (const Bytes& body : corrupt) {
    auto r = snapshot_deserialize(body);
    ASSERT_FALSE(r.ok()) << body.size();
    EXPECT_TRUE(is_corruption_without_location(r.error())) << r.error().debug();
  }
}

TEST(Snapshot, RoundTripOfRandomSnapshots) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; ++i) {
    const Snapshot s = random_snapshot(rng);
    const Bytes body = snapshot_serialize(s);
    // The predicted size must hold for all varint widths, not just the short ones in the golden
    // body.
    EXPECT_EQ(body.size(), snapshot_serialized_size(s));
    auto back = snapshot_deserialize(body);
    ASSERT_TRUE(back.ok()) << s.debug();
    EXPECT_EQ(back.value(), s);
  }
}

TEST(Snapshot, FragmentLimitsAndUnwritableEntries) {
  Snapshot s;
  // Exactly at the limit, so this must still round-trip. The list is passed without a move because
  // it is extended by one below.
  std::vector<VersionLocation> frags(kMaxSnapshotFrags, VersionLocation{1, DiskPtr::inline_at(1), 1});
  s.pt.push_back(PageState::present({0, DiskPtr::inline_at(0), 1}, frags));
  auto back = snapshot_deserialize(snapshot_serialize(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), s);

  frags.push_back(frags.back());
  Snapshot too_many;
  too_many.pt.push_back(PageState::present({0, DiskPtr::inline_at(0), 1}, frags));
  EXPECT_EQ(fatal_text([&] { (void)snapshot_serialize(too_many); }), "should never have more than 255 frags");

  Snapshot gap;
  // The leading byte of a page can only say Free or Present, so a gap has no encoding.
  gap.pt.push_back(PageState::uninitialized());
  EXPECT_EQ(fatal_text([&] { (void)snapshot_serialize(gap); }), "tried to serialize Uninitialized");
}

TEST(Snapshot, EveryPrefixAndMutationDecodesToCorruptionOrAValue) {
  std::mt19937_64 rng(23);
  int decoded = 0;
  auto check = [&](std::span<const std::uint8_t> body) {
    auto r = snapshot_deserialize(body);
    if (r.ok()) {
      // Values are compared, not bytes: a body cut between fragments decodes, but is written back
      // with a smaller count byte. Writing would be fatal for an Uninitialized page or too many
      // fragments, so decoding must yield neither.
      ++decoded;
      // Whatever decodes is a snapshot that can be written again.
      EXPECT_EQ(snapshot_deserialize(snapshot_serialize(r.value())).value(), r.value());
    } else {
      EXPECT_TRUE(is_corruption_without_location(r.error())) << r.error().debug();
    }
  };
  for (int i = 0; i < 40; ++i) {
    const Bytes body = snapshot_serialize(random_snapshot(rng));
    // No page count is stored, so a cut between two pages decodes as a shorter snapshot. The last
    // length is the whole body.
    for (std::size_t len = 0; len <= body.size(); ++len) check(std::span<const std::uint8_t>(body).first(len));
    for (int m = 0; m < 50; ++m) {
      Bytes bad = body;
      // One to three overwrites, which may hit the same byte or leave it unchanged. A body has at
      // least nine bytes, so the modulo below is never by zero.
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
      check(bad);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(rng() % 64);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    check(junk);
  }
  // Guards against a run in which the success branch was never tried.
  EXPECT_GT(decoded, 0);
}

TEST(Snapshot, FileTrailer) {
  Snapshot s;
  s.stable_lsn = 100;
  s.pt.push_back(PageState::free(3, DiskPtr::inline_at(3)));
  const Bytes body = snapshot_serialize(s);
  const Bytes file = snapshot_file_encode(s);
  ASSERT_EQ(file.size(), body.size() + kSnapshotTrailerLen);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin()));
  // The trailer is an eight-byte length followed by a four-byte checksum, which covers the body
  // alone.
  ByteReader trailer(std::span<const std::uint8_t>(file).last(kSnapshotTrailerLen));
  EXPECT_EQ(trailer.u64_le().value(), body.size());
  EXPECT_EQ(trailer.u32_le().value(), crc32(body));
  auto back = snapshot_file_decode(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), s);

  // The length field is not relied on.
  Bytes odd_length = file;
  // Only the length bytes change, so the checksum still matches the body.
  ByteWriter(std::span<std::uint8_t>(odd_length).subspan(body.size())).u64_le(0xDEADBEEF);
  EXPECT_TRUE(snapshot_file_decode(odd_length).ok());

  // A 12-byte file, a flipped body byte, and a 13-byte file whose checksum matches its
  // one-byte body (the decoder rejects it).
  Bytes flipped = file;
  // LSN 100 is stored as 101, and the flip makes it 100, a valid body for LSN 99. Only the
  // checksum can catch this.
  flipped[0] ^= 1;
  Bytes one_byte_body = {0x00};
  one_byte_body.resize(13);
  // Taken after the resize, which may move the vector's storage. The 13 bytes are one of body,
  // eight of length and four of checksum, hence the offsets 1 and 9.
  std::span<std::uint8_t> one(one_byte_body);
  ByteWriter(one.subspan(1)).u64_le(1);
  ByteWriter(one.subspan(9)).u32_le(crc32(one.first(1)));
  for (const Bytes& bad : {Bytes(12, 0), flipped, one_byte_body}) {
    auto r = snapshot_file_decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_corruption_without_location(r.error())) << r.error().debug();
  }
  for (std::size_t len = 0; len < file.size(); ++len) {
    EXPECT_FALSE(snapshot_file_decode(std::span<const std::uint8_t>(file).first(len)).ok()) << len;
  }
}

class SnapshotFiles : public ::testing::Test {
 protected:
  void touch(const std::string& name) {
    // Succeeds again when the directory already exists, so tests can call this repeatedly. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(fs_.create_dir_all(dir_).ok());
    io::OpenOptions options;
    options.write = true;
    options.create = true;
    ASSERT_TRUE(fs_.open(dir_ / name, options).ok());
  }
  std::set<std::string> listed() {
    auto paths = list_snapshot_files(fs_, dir_);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(paths.ok());
    std::set<std::string> names;
    for (const auto& p : paths.value()) {
      EXPECT_EQ(p.parent_path(), dir_);
      names.insert(p.filename().string());
    }
    return names;
  }

  io::FaultFs fs_;
  const fs::path dir_ = "/db";
};

TEST_F(SnapshotFiles, ListingSkipsUnfinishedAndForeignFiles) {
  // The unfinished files carry higher LSNs than the finished one, so if either were listed it
  // would also win as newest.
  for (const char* name : {"snap.0000000000001000", "snap.0000000000002000.generating",
                           "snap.0000000000003000.in___motion", "snapper", "db", "conf", "xsnap.0000000000004000"}) {
    touch(name);
  }
  EXPECT_EQ(listed(), std::set<std::string>{"snap.0000000000001000"});
  auto newest = newest_snapshot_file(list_snapshot_files(fs_, dir_).value());
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->filename(), "snap.0000000000001000");
}

TEST_F(SnapshotFiles, NewestIsTheHighestLsn) {
  // Created out of order, with 9 and A to cover the step from digit to letter.
  for (Lsn lsn : {0x10, 0x9, 0xA, 0x20}) touch(snapshot_file_name(lsn));
  EXPECT_EQ(listed().size(), 4u);
  EXPECT_EQ(newest_snapshot_file(list_snapshot_files(fs_, dir_).value())->filename(), snapshot_file_name(0x20));
  EXPECT_EQ(newest_snapshot_file({dir_ / "snap.0000000000000009", dir_ / "snap.000000000000000A"})->filename(),
            "snap.000000000000000A");
  EXPECT_FALSE(newest_snapshot_file({}).has_value());
}

TEST_F(SnapshotFiles, ListingCreatesAMissingDirectoryAndReportsIo) {
  // Must run before any touch(), which would create the directory itself.
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(fs_.exists(dir_).value());

  // Listing a path that is a regular file must report an Io error, not an empty list.
  touch("not-a-dir");
  auto r = list_snapshot_files(fs_, dir_ / "not-a-dir");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<DbError::Io>()) << r.error().debug();
}

}  // namespace
}  // namespace vorl
