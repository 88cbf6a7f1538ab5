// Whole-database recovery: restarts, power loss on the fault-injecting file system,
// synthetic damage to the files, and a child process killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/config.h"
#include "db.h"
#include "log_capture.h"
#include "log_test_support.h"
#include "pagecache/header.h"
#include "pagecache/snapshot.h"
#include "platform/epoch.h"
#include "testing/fault_fs.h"
#include "testing/internals.h"
#include "testing/temp_dir.h"
#include "vorl/config.h"
#include "vorl/db.h"
#include "vorl/fatal.h"

extern char** environ;

namespace vorl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSeg = 64 * 1024;
// Values of this size go to blob files with kSeg (over a quarter segment).
constexpr std::size_t kBlobValue = 20'000;

// Key i: 8 bytes big-endian, so key order is sequence order.
Bytes key_of(std::uint64_t i) {
  Bytes k(8);
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return k;
}
std::uint64_t index_of(const SharedBytes& key) {
  std::uint64_t i = 0;
  for (std::uint8_t b : key.bytes()) i = (i << 8) | b;
  return i;
}
// Value i: its length depends on i (every 97th above the blob threshold), its bytes too.
Bytes value_of(std::uint64_t i) {
  Bytes v(i % 97 == 5 ? kBlobValue : 10 + i % 50);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<std::uint8_t>(i * 31 + j);
  return v;
}

Config config_at(const fs::path& path) {
  Config c;
  c->path = path;
  c->segment_size = kSeg;
  c->flush_every_ms = std::nullopt;
  return c;
}

Result<void> flush(const Db& db) {
  VORL_TRY(testing::Internals::shared(db).context.pagecache->flush());
  return {};
}

// Every key of the default tree, in order; checks each value against value_of.
std::vector<std::uint64_t> surviving_keys(const Db& db) {
  std::vector<std::uint64_t> out;
  RangeIter it = db.default_tree().range(KeyBound::unbounded(), KeyBound::unbounded());
  while (true) {
    auto step = it.next();
    EXPECT_TRUE(step.ok()) << step.error().debug();
    if (!step.ok() || !step->has_value()) break;
    const std::uint64_t i = index_of((*step)->first);
    const Bytes expected = value_of(i);
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.end(), (*step)->second.bytes().begin(), (*step)->second.bytes().end()))
        << "value of key " << i;
    out.push_back(i);
  }
  return out;
}

// The keys form the prefix 0..n-1 of the sequence; returns n.
std::uint64_t prefix_length(const std::vector<std::uint64_t>& keys) {
  for (std::uint64_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], i) << "the surviving keys are not a prefix of the sequence";
    if (keys[i] != i) return i;
  }
  return keys.size();
}

std::uint64_t log_len(io::FaultFs& d) { return d.read_file("/db/db").value().size(); }

std::vector<std::string> snapshot_files(io::FileSystem& disk, const fs::path& dir) {
  std::vector<std::string> out;
  const std::vector<std::string> names = disk.list_dir(dir).value();
  for (const auto& name : names) {
    if (name.starts_with("snap.")) out.push_back(name);
  }
  return out;
}

TEST(Recovery, TenThousandKeysSurviveARestartWithOneSnapshotFile) {
  io::FaultFs disk;
  constexpr std::uint64_t kKeys = 10'000;
  {
    auto db = open_db(config_at("/db"), disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    for (std::uint64_t i = 0; i < kKeys; ++i) ASSERT_TRUE(db->default_tree().insert(key_of(i), value_of(i)).ok());
  }
  {
    auto db = open_db(config_at("/db"), disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    EXPECT_EQ(prefix_length(surviving_keys(*db)), kKeys);
  }
  const auto snaps = snapshot_files(disk, "/db");
  ASSERT_EQ(snaps.size(), 1u);
  const auto bytes = disk.read_file(fs::path("/db") / snaps[0]).value();
  // A reopen that writes nothing makes no new snapshot file.
  {
    auto db = open_db(config_at("/db"), disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    EXPECT_EQ(db->default_tree().get(key_of(kKeys - 1)).value().has_value(), true);
  }
  EXPECT_EQ(snapshot_files(disk, "/db"), snaps);
  EXPECT_EQ(disk.read_file(fs::path("/db") / snaps[0]).value(), bytes);
}

// Overwriting the same keys again and again: segment cleaning keeps the log file bounded,
// and a restart finds the last values.
TEST(Recovery, CleaningKeepsTheLogBoundedUnderOverwrites) {
  io::FaultFs disk;
  constexpr std::uint64_t kKeys = 1000;
  constexpr int kRounds = 200;
  auto value_in = [](std::uint64_t i, int round) {
    Bytes v(40, static_cast<std::uint8_t>(round));
    v[0] = static_cast<std::uint8_t>(i);
    return v;
  };
  std::uint64_t largest = 0;
  {
    auto db = open_db(config_at("/db"), disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint64_t i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(db->default_tree().insert(key_of(i), value_in(i, round)).ok());
      }
      ASSERT_TRUE(flush(*db).ok());
      largest = std::max<std::uint64_t>(largest, log_len(disk));
    }
  }
  // 200 rounds write about 12 MB of log; cleaning keeps the file to a few segments.
  EXPECT_LE(largest, 16 * kSeg) << "the log file kept growing";
  auto db = open_db(config_at("/db"), disk);
  ASSERT_TRUE(db.ok()) << db.error().debug();
  for (std::uint64_t i = 0; i < kKeys; ++i) {
    auto got = db->default_tree().get(key_of(i));
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    const Bytes expected = value_in(i, kRounds - 1);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), (*got)->bytes().begin(), (*got)->bytes().end())) << i;
  }
}

// Power loss at a random moment, with the last unsynced write of each file torn or not:
// every open succeeds, and everything flushed before the loss is there.
TEST(Recovery, PowerLossNeverLosesWhatWasFlushed) {
  testing::LogCapture quiet;  // the dying disk's error lines
  std::mt19937_64 rng(20261216);
  io::FaultFs disk;
  std::uint64_t next = 0;
  std::uint64_t durable = 0;  // keys 0..durable-1 were flushed
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    auto db = open_db(config_at("/db"), disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    const std::uint64_t have = prefix_length(surviving_keys(*db));
    ASSERT_GE(have, durable);
    next = have;
    durable = have;
    // Write on; the disk dies after a random number of further operations.
    disk.fail_after(rng() % 60);
    const std::uint64_t burst = 50 + rng() % 400;
    for (std::uint64_t n = 0; n < burst; ++n) {
      if (!db->default_tree().insert(key_of(next), value_of(next)).ok()) break;
      ++next;
      if (n % 40 == 39) {
        if (!flush(*db).ok()) break;
        durable = next;
      }
    }
    db = DbError::unsupported("released");
    disk.crash(rng() % 2 ? io::FaultFs::Tear::LastWrite : io::FaultFs::Tear::None);
  }
}

// Drops what the engine logs while it lives (at the default level: errors only).
struct DroppedLog {
  DroppedLog() {
    log::set_sink([](log::Level, std::string_view, std::string_view) {});
  }
  ~DroppedLog() { log::set_sink({}); }
  DroppedLog(const DroppedLog&) = delete;
  DroppedLog& operator=(const DroppedLog&) = delete;
};

// A disk whose files, durable from the start, are the files of `from` as reads see them now.
void copy_files(io::FaultFs& from, io::FaultFs& to, const fs::path& dir = "/") {
  ASSERT_TRUE(to.create_dir_all(dir).ok());
  auto names = from.list_dir(dir);
  ASSERT_TRUE(names.ok());
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    if (from.list_dir(path).ok()) {
      copy_files(from, to, path);
      continue;
    }
    io::OpenOptions options;
    options.write = true;
    options.create = true;
    auto file = to.open(path, options);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_all_at(from.read_file(path).value(), 0).ok());
  }
  to.persist_all();
}

// A power loss at any step of an open that replays a log no snapshot covers. The open
// clears the rest of the log's last segment while it replays, writes the new snapshot, and
// zeroes the segments whose versions were all overwritten, leaving those zeros to the log's
// next sync. Every later open finds exactly what an open on a healthy disk finds, and so
// does one after the log has written on into the zeroed segments and the power went again.
TEST(Recovery, APowerLossAtAnyStepOfAnOpenKeepsExactlyWhatItRecovers) {
  constexpr std::uint64_t kKeys = 120;
  // Four of the fault disk's pieces: a power loss may keep some of a segment's zeros only.
  constexpr std::uint64_t kSegment = 4 * io::FaultFs::kPieceLen;
  constexpr std::uint64_t kRounds = 4;  // flushed before the power loss the open recovers from
  Config c = config_at("/db");
  c->segment_size = kSegment;
  auto value_in = [](std::uint64_t k, std::uint64_t round) {
    Bytes v(20 + (k + 7 * round) % 60, static_cast<std::uint8_t>(round));
    v[0] = static_cast<std::uint8_t>(k);
    return v;
  };
  // The round each key holds; none for a missing key or a value of no round.
  auto rounds = [&](const Db& db) {
    std::vector<std::optional<std::uint64_t>> out(kKeys);
    for (std::uint64_t k = 0; k < kKeys; ++k) {
      auto got = db.default_tree().get(key_of(k));
      EXPECT_TRUE(got.ok()) << got.error().debug();
      if (!got.ok() || !got->has_value()) continue;
      const std::uint64_t r = (*got)->bytes().back();
      const Bytes expected = value_in(k, r);
      if (std::equal(expected.begin(), expected.end(), (*got)->bytes().begin(), (*got)->bytes().end())) out[k] = r;
    }
    return out;
  };
  // The files of a database whose power went while it wrote: no snapshot covers the log, its
  // first segments hold only overwritten versions, and its last one ends in a torn write.
  io::FaultFs prepared;
  {
    constexpr std::string_view kMoved0 = "TRACE vorl::pagecache: rewriting pid 0 success: true";
    constexpr std::string_view kMoved1 = "TRACE vorl::pagecache: rewriting pid 1 success: true";
    testing::LogCapture quiet;
    auto db = open_db(c, prepared);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    for (std::uint64_t round = 0; round <= kRounds; ++round) {
      for (std::uint64_t k = 0; k < (round < kRounds ? kKeys : kKeys / 2); ++k) {
        ASSERT_TRUE(db->default_tree().insert(key_of(k), value_in(k, round)).ok());
      }
      if (round < kRounds) {
        ASSERT_TRUE(flush(*db).ok());
      }
      // The first segment's last live pages (the meta page and the id counter) move out on
      // replaces made once the log's stable point has reached the segment accountant, which
      // is at a write after the one that made it stable and after an epoch. Writing the last
      // two full rounds again until they have moved, and are durable, leaves the state as it
      // was and the segment free for the open.
      for (int again = 0;
           round + 1 == kRounds && !(quiet.count_starting_with(kMoved0) > 0 && quiet.count_starting_with(kMoved1) > 0);
           ++again) {
        ASSERT_LT(again, 4) << "the first segment's pages never moved out";
        epoch::flush();
        for (const std::uint64_t r : {round - 1, round}) {  // an equal value writes nothing
          for (std::uint64_t k = 0; k < kKeys; ++k) {
            ASSERT_TRUE(db->default_tree().insert(key_of(k), value_in(k, r)).ok());
          }
        }
        ASSERT_TRUE(flush(*db).ok());
      }
    }
    prepared.crash(io::FaultFs::Tear::LastWrite);
  }

  // The open under test does all of the above; what it finds is the state to keep.
  std::vector<std::optional<std::uint64_t>> recovered;
  std::uint64_t steps = 0;
  {
    io::FaultFs disk;
    copy_files(prepared, disk);
    testing::LogCapture capture;
    const std::uint64_t before = disk.op_count();
    auto db = open_db(c, disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    steps = disk.op_count() - before;
    recovered = rounds(*db);
    for (std::uint64_t k = 0; k < kKeys; ++k) ASSERT_GE(recovered[k].value_or(0), kRounds - 1) << "key " << k;
    EXPECT_EQ(capture.count_starting_with("DEBUG vorl::pagecache::snapshot: zeroing the end of the recovered segment"),
              1);
    EXPECT_EQ(capture.count_starting_with("TRACE vorl::pagecache::snapshot: renamed snapshot to"), 1);
    // "SA starting with tip {} stable {} free {...}": some segment went to the free list.
    int with_free = 0;
    for (const std::string& line : capture.lines()) {
      if (line.starts_with("DEBUG vorl::pagecache::segment: SA starting with tip") && !line.ends_with("free {}")) {
        ++with_free;
      }
    }
    EXPECT_EQ(with_free, 1);
  }

  // Each step with each kind of power loss; a disk that keeps any of the unsynced pieces
  // can keep some of a segment's zeros and lose the others.
  enum class Loss { Unsynced, TornLastWrite, AnyPieces, OtherPieces };
  const DroppedLog quiet;  // the dying disk's error lines
  for (std::uint64_t step = 0; step <= steps; ++step) {
    for (const Loss loss : {Loss::Unsynced, Loss::TornLastWrite, Loss::AnyPieces, Loss::OtherPieces}) {
      SCOPED_TRACE(::testing::Message() << "power loss " << static_cast<int>(loss) << " after " << step << " of "
                                        << steps << " steps of the open");
      io::FaultFs disk;
      copy_files(prepared, disk);
      disk.fail_after(step);
      {
        auto db = open_db(c, disk);
        if (step == steps) {
          ASSERT_TRUE(db.ok()) << db.error().debug();
        }
        switch (loss) {
          case Loss::Unsynced: disk.crash(); break;
          case Loss::TornLastWrite: disk.crash(io::FaultFs::Tear::LastWrite); break;
          case Loss::AnyPieces: disk.crash_keeping_any(step); break;
          case Loss::OtherPieces: disk.crash_keeping_any(step + 500); break;
        }
      }
      auto db = open_db(c, disk);
      ASSERT_TRUE(db.ok()) << db.error().debug();
      ASSERT_EQ(rounds(*db), recovered);
      // On into the freed segments, some writes stalled; the power goes before any flush.
      const std::uint64_t trial = 4 * step + static_cast<std::uint64_t>(loss);
      if (trial % 2 == 0) disk.hold_next_segment("/db/db", kSegment);
      for (std::uint64_t k = 0; k < kKeys; ++k) {
        ASSERT_TRUE(db->default_tree().insert(key_of(k), value_in(k, kRounds + 1)).ok());
      }
      disk.crash_keeping_any(trial + 1000);
      db = DbError::unsupported("released");
      db = open_db(c, disk);
      ASSERT_TRUE(db.ok()) << db.error().debug();
      // A prefix of the new writes over what was recovered.
      const auto after = rounds(*db);
      std::uint64_t newer = 0;
      while (newer < kKeys && after[newer] == kRounds + 1) ++newer;
      for (std::uint64_t k = newer; k < kKeys; ++k) ASSERT_EQ(after[k], recovered[k]) << "key " << k;
    }
  }
}

constexpr int kPowerLossTrials = testing::trial_count(12, 40);

// Power loss on small segments, so that many segment writes are in flight at once: the
// disk keeps any subset of what was not synced, and one segment's writes may still be on
// their way (stalled) while later segments, whose headers vouch for earlier ones, reach the
// disk. Every open succeeds, keeps all that a flush vouched for and holds a prefix of the
// writes. TB_CRASH_SEED=<seed> runs that trial alone.
TEST(Recovery, PowerLossWithSegmentsPersistedInAnyOrderNeverBricksTheDatabase) {
  testing::LogCapture quiet;
  for (const std::uint64_t seed : testing::crash_seeds(7000, kPowerLossTrials)) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (replay with TB_CRASH_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);
    const std::uint64_t segment = rng() % 2 ? 1024 : 4096;
    auto small = [&] {
      Config c = config_at("/db");
      c->segment_size = segment;
      return c;
    };
    // Values of a few hundred bytes: some go to blob files on 1 KiB segments.
    auto value = [](std::uint64_t i) {
      Bytes v(i % 13 == 3 ? 300 : 8 + i % 40);
      for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<std::uint8_t>(i * 7 + j);
      return v;
    };
    io::FaultFs disk;
    std::uint64_t next = 0;
    std::uint64_t durable = 0;
    for (int life = 0; life < 3; ++life) {
      SCOPED_TRACE(::testing::Message() << "life " << life);
      auto db = open_db(small(), disk);
      ASSERT_TRUE(db.ok()) << db.error().debug();
      std::uint64_t have = 0;
      {
        RangeIter it = db->default_tree().range(KeyBound::unbounded(), KeyBound::unbounded());
        while (true) {
          auto step = it.next();
          ASSERT_TRUE(step.ok()) << step.error().debug();
          if (!step->has_value()) break;
          ASSERT_EQ(index_of((*step)->first), have) << "not a prefix of the writes";
          const Bytes expected = value(have);
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), (*step)->second.bytes().begin(),
                                 (*step)->second.bytes().end()));
          ++have;
        }
      }
      ASSERT_GE(have, durable) << "lost what a flush vouched for";
      next = have;
      durable = have;
      const std::uint64_t flushed_part = 20 + rng() % 200;
      const std::uint64_t open_part = rng() % 300;
      for (std::uint64_t n = 0; n < flushed_part; ++n, ++next) {
        ASSERT_TRUE(db->default_tree().insert(key_of(next), value(next)).ok());
        if (rng() % 25 == 0) {
          ASSERT_TRUE(flush(*db).ok());
          durable = next + 1;
        }
      }
      // From here on nothing waits for the disk: the stalled segment never completes.
      if (rng() % 3 != 0) disk.hold_next_segment("/db/db", segment);
      for (std::uint64_t n = 0; n < open_part; ++n, ++next) {
        ASSERT_TRUE(db->default_tree().insert(key_of(next), value(next)).ok());
      }
      disk.crash_keeping_any(rng());
      db = DbError::unsupported("released");
    }
  }
}

// `back` bytes before the end of the log file, but not into the last segment's header:
// damage there would hit data that later headers record as durable (a different case).
std::uint64_t tail_start(io::FaultFs& d, std::uint64_t back) {
  const std::uint64_t len = log_len(d);
  const std::uint64_t last_segment = (len - 1) / kSeg * kSeg;
  return std::max(len > back ? len - back : 0, last_segment + SEG_HEADER_LEN);
}

void put_at(io::FaultFs& d, const fs::path& path, const Bytes& bytes, std::uint64_t at) {
  io::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = d.open(path, options).value();
  ASSERT_TRUE(file->write_all_at(bytes, at).ok());
  ASSERT_TRUE(file->sync_all().ok());
  ASSERT_TRUE(d.sync_dir(path.parent_path()).ok());
}

// A process killed after its last flush leaves its files as a clean release does, less the
// snapshot the release records: what lies past the segment headers' durable point is a tail
// that may be torn. (With that snapshot, damage to the tail is damage below the durable
// point, which the damage table below covers.)
void forget_release_snapshot(io::FaultFs& d) {
  std::vector<std::string> snaps = snapshot_files(d, "/db");
  ASSERT_FALSE(snaps.empty());
  std::sort(snaps.begin(), snaps.end());
  ASSERT_TRUE(d.remove_file(fs::path("/db") / snaps.back()).ok());
  ASSERT_TRUE(d.sync_dir("/db").ok());
}

// Damage the files of a cleanly closed (or killed) database the way disks and kills do.
TEST(Recovery, SyntheticDamageEitherRecoversAPrefixOrFailsAsCorruption) {
  enum class Outcome { Prefix, Opens, Corruption };
  struct Case {
    const char* name;
    Outcome outcome;
    std::function<void(io::FaultFs&)> damage;
  };
  const Case cases[] = {
      {"killed_then_truncated_tail", Outcome::Prefix,
       [](io::FaultFs& d) {
         forget_release_snapshot(d);
         auto file = d.open("/db/db", io::OpenOptions{true, true}).value();
         ASSERT_TRUE(file->set_len(tail_start(d, 3000)).ok());
         ASSERT_TRUE(file->sync_all().ok());
       }},
      {"killed_then_overwritten_tail", Outcome::Prefix,
       [](io::FaultFs& d) {
         forget_release_snapshot(d);
         const std::uint64_t from = tail_start(d, 2000);
         put_at(d, "/db/db", Bytes(log_len(d) - from, 0x5A), from);
       }},
      {"planted_segment_beyond_a_gap", Outcome::Prefix,
       [](io::FaultFs& d) {
         const std::uint64_t end = (log_len(d) / kSeg + 3) * kSeg;
         auto header = segment_header_serialize(static_cast<Lsn>(40 * kSeg), 0);
         put_at(d, "/db/db", Bytes(header.begin(), header.end()), end);
       }},
      {"garbage_generating_file", Outcome::Prefix,
       [](io::FaultFs& d) { put_at(d, "/db/snap.7000000000000000.generating", Bytes(40, 0x77), 0); }},
      {"stray_blob_file", Outcome::Prefix, [](io::FaultFs& d) { put_at(d, "/db/blobs/999999999", Bytes(9, 1), 0); }},
      // The clean release's snapshot covers the version; its read answers Corruption (the
      // damage table checks the reads).
      {"deleted_blob_file", Outcome::Opens,
       [](io::FaultFs& d) {
         auto blobs = d.list_dir("/db/blobs").value();
         ASSERT_FALSE(blobs.empty());
         ASSERT_TRUE(d.remove_file(fs::path("/db/blobs") / blobs.front()).ok());
       }},
      {"flipped_byte_in_newest_snapshot", Outcome::Corruption,
       [](io::FaultFs& d) {
         for (const auto& name : snapshot_files(d, "/db")) put_at(d, fs::path("/db") / name, Bytes{0xFF}, 3);
       }},
      {"twelve_byte_snapshot", Outcome::Corruption,
       [](io::FaultFs& d) { put_at(d, "/db/snap.7FFFFFFFFFFFFFFF", Bytes(12, 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::FaultFs disk;
    constexpr std::uint64_t kKeys = 3000;
    for (std::uint64_t session = 0; session < 2; ++session) {  // the second start writes a snapshot
      auto db = open_db(config_at("/db"), disk);
      ASSERT_TRUE(db.ok()) << db.error().debug();
      for (std::uint64_t i = session * kKeys / 2; i < (session + 1) * kKeys / 2; ++i) {
        ASSERT_TRUE(db->default_tree().insert(key_of(i), value_of(i)).ok());
      }
    }
    c.damage(disk);
    auto db = open_db(config_at("/db"), disk);
    if (c.outcome == Outcome::Corruption) {
      ASSERT_FALSE(db.ok());
      EXPECT_TRUE(db.error().is<DbError::Corruption>()) << db.error().debug();
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.error().debug();
    if (c.outcome == Outcome::Opens) continue;
    const std::uint64_t n = prefix_length(surviving_keys(*db));
    EXPECT_GE(n, kKeys / 2) << "what the snapshot covers survives";
    // The database goes on working, and a further restart keeps it.
    ASSERT_TRUE(db->default_tree().insert(key_of(n), value_of(n)).ok());
    db = DbError::unsupported("released");
    auto again = open_db(config_at("/db"), disk);
    ASSERT_TRUE(again.ok()) << again.error().debug();
    EXPECT_EQ(prefix_length(surviving_keys(*again)), n + 1);
  }
}

constexpr int kOverwriteTrials = testing::trial_count(10, 60);

// The same with a few keys overwritten again and again, so that the cleaner frees segments
// and the log reuses them while others are in flight; a restart may also begin exactly at a
// segment boundary. Every open succeeds, and each key holds a value of its own written at
// or after the last one a flush vouched for (or an earlier open found).
TEST(Recovery, PowerLossWhileSegmentsAreCleanedAndReusedNeverBricksTheDatabase) {
  testing::LogCapture quiet;
  constexpr std::uint64_t kKeys = 40;
  // Value of round r: r (8 bytes big-endian), then padding whose length depends on r.
  auto value_in = [](std::uint64_t r) {
    Bytes v = key_of(r);
    v.resize(8 + r % 90, static_cast<std::uint8_t>(r));
    return v;
  };
  for (const std::uint64_t seed : testing::crash_seeds(110, kOverwriteTrials)) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (replay with TB_CRASH_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);
    const std::uint64_t segment = rng() % 2 ? 1024 : 4096;
    Config c = config_at("/db");
    c->segment_size = segment;
    io::FaultFs disk;
    std::uint64_t round = 0;
    std::vector<std::optional<std::uint64_t>> at_least(kKeys);  // per key: the oldest round allowed
    for (int life = 0; life < 4; ++life) {
      SCOPED_TRACE(::testing::Message() << "life " << life);
      auto db = open_db(c, disk);
      ASSERT_TRUE(db.ok()) << db.error().debug();
      for (std::uint64_t k = 0; k < kKeys; ++k) {
        auto got = db->default_tree().get(key_of(k));
        ASSERT_TRUE(got.ok()) << got.error().debug();
        if (!got->has_value()) {
          ASSERT_FALSE(at_least[k].has_value()) << "key " << k << " lost";
          continue;
        }
        const std::uint64_t r = index_of(SharedBytes((*got)->bytes().subspan(0, 8)));
        ASSERT_TRUE(r < round && r % kKeys == k && (*got)->bytes().size() == value_in(r).size()) << "key " << k;
        ASSERT_GE(r, at_least[k].value_or(0)) << "key " << k << " went back to an older value";
        at_least[k] = r;
      }
      std::vector<std::uint64_t> last(kKeys, UINT64_MAX);
      const int n = 200 + static_cast<int>(rng() % 800);
      const int hold_at = static_cast<int>(rng() % n);
      for (int i = 0; i < n; ++i, ++round) {
        if (i == hold_at) disk.hold_next_segment("/db/db", segment);
        ASSERT_TRUE(db->default_tree().insert(key_of(round % kKeys), value_in(round)).ok());
        last[round % kKeys] = round;
        if (i < hold_at && rng() % 30 == 0) {
          ASSERT_TRUE(flush(*db).ok());
          for (std::uint64_t k = 0; k < kKeys; ++k) {
            if (last[k] != UINT64_MAX) at_least[k] = last[k];
          }
        }
      }
      disk.crash_keeping_any(rng());
      db = DbError::unsupported("released");
    }
  }
}

// ---- damage on real files

// Damage of every kind, at several places of the log, the newest snapshot and the oldest
// and newest blob files of a cleanly closed database: the open fails with Corruption, or
// every read gives the exact value written or Corruption. Never a stale or missing value,
// never a silent prefix of the database, never the process-level fatal.
TEST(Recovery, DamageIsCorruptionOrTheExactStateNeverDataNorAFatal) {
  testing::LogCapture quiet;
  constexpr std::uint64_t kKeys = 2000;
  testing::TempDir tmp;
  const fs::path pristine = tmp.path() / "pristine";
  const fs::path work = tmp.path() / "work";
  auto config_for = [](const fs::path& dir) {
    Config c = config_at(dir);
    return c;
  };
  for (std::uint64_t session = 0; session < 2; ++session) {
    auto db = open_db(config_for(pristine), io::real_fs());
    ASSERT_TRUE(db.ok()) << db.error().debug();
    for (std::uint64_t i = session * kKeys / 2; i < (session + 1) * kKeys / 2; ++i) {
      ASSERT_TRUE(db->default_tree().insert(key_of(i), value_of(i)).ok());
    }
  }
  auto first_file = [](const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found.empty() ? fs::path() : found.front();
  };
  const fs::path snapshot = first_file(pristine, "snap.");
  std::map<Lsn, fs::path> blobs;
  for (const auto& e : fs::directory_iterator(pristine / "blobs")) {
    blobs[std::stoll(e.path().filename().string())] = fs::path("blobs") / e.path().filename();
  }
  ASSERT_GE(blobs.size(), 2u);
  ASSERT_FALSE(snapshot.empty());

  enum class Kind { Flip, Zero, Truncate, Remove };  // Remove: blob files only
  struct Place {
    const char* name;
    fs::path file;
    std::vector<double> at;  // fractions of the file length
  };
  const Place places[] = {
      {"log", "db", {0.0001, 0.02, 0.3, 0.55, 0.8, 0.97, 0.9995}},
      {"snapshot", snapshot, {0.0, 0.01, 0.5, 0.9, 0.999}},
      {"oldest blob", blobs.begin()->second, {0.0, 0.0003, 0.5, 0.9999}},
      {"newest blob", blobs.rbegin()->second, {0.0, 0.5}},
  };
  int failed_opens = 0, damaged_reads = 0, exact = 0;
  for (const Place& place : places) {
    for (const double at : place.at) {
      for (const Kind kind : {Kind::Flip, Kind::Zero, Kind::Truncate, Kind::Remove}) {
        if (kind == Kind::Remove && (place.file.parent_path() != "blobs" || at != place.at.front())) continue;
        const char* kind_name = kind == Kind::Flip       ? "flip"
                                : kind == Kind::Zero     ? "zero"
                                : kind == Kind::Truncate ? "truncate"
                                                         : "remove";
        SCOPED_TRACE(::testing::Message() << place.name << " " << kind_name << " at " << at);
        fs::remove_all(work);
        fs::copy(pristine, work, fs::copy_options::recursive);
        const fs::path file = work / place.file;
        const std::uint64_t len = fs::file_size(file);
        const std::uint64_t pos = std::min<std::uint64_t>(len - 1, static_cast<std::uint64_t>(at * len));
        if (kind == Kind::Remove) {
          fs::remove(file);
        } else if (kind == Kind::Truncate) {
          fs::resize_file(file, pos);
        } else {
          std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
          f.seekg(static_cast<std::streamoff>(pos));
          std::vector<char> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(64, len - pos)));
          f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          if (kind == Kind::Flip) {
            bytes.resize(1);
            bytes[0] = static_cast<char>(bytes[0] ^ 0x10);
          } else {
            std::fill(bytes.begin(), bytes.end(), 0);
          }
          f.seekp(static_cast<std::streamoff>(pos));
          f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        Result<Db> db = DbError::unsupported("not opened");
        try {
          db = open_db(config_for(work), io::real_fs());
        } catch (const Fatal& f) {
          ADD_FAILURE() << "the open raised the fatal: " << f.text();
          continue;
        }
        if (!db.ok()) {
          EXPECT_TRUE(db.error().is<DbError::Corruption>()) << db.error().debug();
          ++failed_opens;
          continue;
        }
        bool damage_seen = false;
        try {
          for (std::uint64_t i = 0; i < kKeys; ++i) {
            auto got = db->default_tree().get(key_of(i));
            if (!got.ok()) {
              EXPECT_TRUE(got.error().is<DbError::Corruption>()) << i << ": " << got.error().debug();
              damage_seen = true;
              continue;
            }
            // One fault per case is enough; the other cases still run.
            if (!got->has_value()) {
              ADD_FAILURE() << "key " << i << " lost";
              break;
            }
            const Bytes expected = value_of(i);
            if (!std::equal(expected.begin(), expected.end(), (*got)->bytes().begin(), (*got)->bytes().end())) {
              ADD_FAILURE() << "key " << i << " has another value";
              break;
            }
          }
        } catch (const Fatal& f) {
          ADD_FAILURE() << "a read raised the fatal: " << f.text();
        }
        damage_seen ? ++damaged_reads : ++exact;
      }
    }
  }
  std::printf(
      "damage table: %d opens failed with Corruption, %d opened with reads of damage answering Corruption, "
      "%d opened with the exact state\n",
      failed_opens, damaged_reads, exact);
}

// ---- kill -9

// The writer child: continues the sequence from what the directory holds, flushing every
// 50 keys and reporting each flushed count on standard output, until it is killed.
TEST(RecoveryChild, DISABLED_Writer) {
  const char* dir = std::getenv("VORL_RECOVERY_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP();
  Config config = config_at(dir);
  config->flush_every_ms = 20;
  auto db = config_open(config);
  if (!db.ok()) {
    std::printf("OPEN FAILED %s\n", db.error().debug().c_str());
    std::fflush(stdout);
    std::_Exit(3);
  }
  std::uint64_t next = surviving_keys(*db).size();
  for (;;) {
    if (!db->default_tree().insert(key_of(next), value_of(next)).ok()) std::_Exit(4);
    ++next;
    if (next % 50 == 0) {
      if (!flush(*db).ok()) std::_Exit(5);
      std::printf("D %llu\n", static_cast<unsigned long long>(next));
      std::fflush(stdout);
    }
  }
}

// A child writes and is killed at random moments, its open included, 30 times over one
// directory (VORL_KILL_CYCLES sets another count, for soaks outside CI): every open
// succeeds, and the keys are a prefix of the sequence that holds everything the child
// reported flushed.
TEST(Recovery, KillNineLoop) {
  const fs::path dir = fs::temp_directory_path() / ("vorl-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::mt19937_64 rng(::getpid());
  std::uint64_t durable = 0;
  const char* cycles_env = std::getenv("VORL_KILL_CYCLES");
  const int cycles = cycles_env != nullptr ? std::atoi(cycles_env) : 30;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const fs::path out = dir.string() + ".out";
    std::string filter = "--gtest_filter=RecoveryChild.DISABLED_Writer";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> env_storage{"VORL_RECOVERY_CHILD_DIR=" + dir.string()};
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Early kills land in the open (recovery, the snapshot write, the zeroing).
    std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 5 == 0 ? rng() % 30 : 30 + rng() % 400));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    std::ifstream report(out);
    std::string line;
    while (std::getline(report, line)) {
      ASSERT_FALSE(line.starts_with("OPEN FAILED")) << line;
      if (line.starts_with("D ")) durable = std::max<std::uint64_t>(durable, std::stoull(line.substr(2)));
    }
    auto db = config_open(config_at(dir));
    ASSERT_TRUE(db.ok()) << db.error().debug();
    const std::uint64_t n = prefix_length(surviving_keys(*db));
    EXPECT_GE(n, durable) << "a flushed key was lost";
    durable = std::max(durable, n);
  }
  fs::remove_all(dir);
  fs::remove(dir.string() + ".out");
}

}  // namespace
}  // namespace vorl
