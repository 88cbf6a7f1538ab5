// Opening a database: validation, the directory and its files, the lock, create_new, the
// default tree and the tenants, the flusher, and opening again after a failed open.
#include "db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/config.h"
#include "testing/fault_fs.h"
#include "testing/internals.h"
#include "testing/temp_dir.h"
#include "vorl/config.h"
#include "vorl/db.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string text(const std::optional<SharedBytes>& v) {
  if (!v) return "(none)";
  auto b = v->bytes();
  return std::string(b.begin(), b.end());
}

using testing::TempDir;

Config config_at(const fs::path& path) {
  Config c;
  c->path = path;
  c->flush_every_ms = std::nullopt;
  return c;
}

int thread_count_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name ? 1 : 0;
  }
  return n;
}

TEST(ConfigOpen, EachInvalidSettingIsRefusedBeforeTheDiskIsTouched) {
  struct Case {
    const char* name;
    void (*set)(Inner&);
    const char* text;
  };
  const Case cases[] = {
      {"size_0", [](Inner& c) { c.segment_size = 0; }, "segment_size should be a power of 2"},
      {"size_3000", [](Inner& c) { c.segment_size = 3000; }, "segment_size should be a power of 2"},
      {"size_128", [](Inner& c) { c.segment_size = 128; },
       "segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {"size_2^25", [](Inner& c) { c.segment_size = 1u << 25; }, "segment_size should be <= 16mb"},
      {"compression", [](Inner& c) { c.use_compression = true; }, "the 'compression' feature must be enabled"},
      {"factor_0", [](Inner& c) { c.compression_factor = 0; }, "compression_factor must be >= 1"},
      {"factor_23", [](Inner& c) { c.compression_factor = 23; }, "compression_factor must be <= 22"},
      {"idgen_0", [](Inner& c) { c.idgen_persist_interval = 0; }, "idgen_persist_interval must be above 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::FaultFs disk;
    Config config = config_at("/db");
    c.set(*config);
    auto r = open_db(config, disk);
    ASSERT_FALSE(r.ok());
    const auto* unsupported = r.error().get_if<DbError::Unsupported>();
    ASSERT_NE(unsupported, nullptr) << r.error().debug();
    EXPECT_EQ(unsupported->text, c.text);
    EXPECT_FALSE(disk.exists("/db").value());
  }
  // The limits themselves are accepted.
  for (std::uint64_t size : {std::uint64_t{256}, std::uint64_t{16} * 1024 * 1024}) {
    io::FaultFs disk;
    Config config = config_at("/db");
    config->segment_size = size;
    auto r = open_db(config, disk);
    EXPECT_TRUE(r.ok()) << size << ": " << r.error().debug();
  }
}

TEST(ConfigOpen, AFreshDirectoryGetsItsFilesAndADefaultTreeThatSurvivesAReopen) {
  io::FaultFs disk;
  Config config = config_at("/a/b/db");
  {
    auto db = open_db(config, disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    for (const char* name : {"/a/b/db/blobs", "/a/b/db/conf", "/a/b/db/db"}) EXPECT_TRUE(disk.exists(name).value()) << name;
    const Tree& tree = db->default_tree();
    ASSERT_TRUE(tree.insert(bytes("k"), bytes("v")).ok());
    EXPECT_EQ(testing::Internals::shared(*db).tenants->trees.size(), 1u);
  }
  // The directory entries are durable: a power loss after a clean close keeps the data.
  disk.crash();
  Config again = config_at("/a/b/db");
  auto db = open_db(again, disk);
  ASSERT_TRUE(db.ok()) << db.error().debug();
  EXPECT_EQ(text(db->default_tree().get(bytes("k")).value()), "v");
  const auto& trees = testing::Internals::shared(*db).tenants->trees;
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees.begin()->first, SharedBytes(kDefaultTreeName));
}

// The lock is the only guard against two opens: a second open fails at once with the
// lock message, the first goes on working, and once it is released the directory opens.
TEST(ConfigOpen, ASecondOpenFailsOnTheLockAndTheDirectoryOpensAgainLater) {
  TempDir dir;
  Config config = config_at(dir.path());
  auto first = config_open(config);
  ASSERT_TRUE(first.ok()) << first.error().debug();

  Config other = config_at(dir.path());
  auto second = config_open(other);
  ASSERT_FALSE(second.ok());
  const auto* io = second.error().get_if<DbError::Io>();
  ASSERT_NE(io, nullptr) << second.error().debug();
  EXPECT_EQ(io->error.kind(), IoErrorKind::Other);
  EXPECT_EQ(io->error.message(), "could not acquire lock on \"" + (dir.path() / "db").string() +
                                     "\": Os { code: 11, kind: WouldBlock, message: \"Resource temporarily "
                                     "unavailable\" }");
  ASSERT_TRUE(first->default_tree().insert(bytes("still"), bytes("works")).ok());
  first = DbError::unsupported("released");

  auto third = config_open(other);
  ASSERT_TRUE(third.ok()) << third.error().debug();
  auto still = third->default_tree().get(bytes("still"));
  ASSERT_TRUE(still.ok()) << still.error().debug();
  EXPECT_EQ(text(*still), "works");
}

TEST(ConfigOpen, CreateNewRefusesAnExistingLogFile) {
  io::FaultFs disk;
  { ASSERT_TRUE(open_db(config_at("/db"), disk).ok()); }
  Config config = config_at("/db");
  config->create_new = true;
  auto r = open_db(config, disk);
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().get_if<DbError::Io>();
  ASSERT_NE(io, nullptr) << r.error().debug();
  EXPECT_EQ(io->error.kind(), IoErrorKind::AlreadyExists);

  Config fresh = config_at("/other");
  fresh->create_new = true;
  EXPECT_TRUE(open_db(fresh, disk).ok());
}

// A failed recovery releases everything it built: after the damage is repaired the same
// process opens the directory.
TEST(ConfigOpen, AFailedOpenLeavesNothingOpen) {
  io::FaultFs disk;
  {
    auto db = open_db(config_at("/db"), disk);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->default_tree().insert(bytes("k"), bytes("v")).ok());
  }
  auto snapshot_files = [&] {
    std::vector<std::string> out;
    const std::vector<std::string> names = disk.list_dir("/db").value();
    for (const auto& name : names) {
      if (name.starts_with("snap.")) out.push_back(name);
    }
    return out;
  };
  // The reopen replays the first session and writes a snapshot; damage it.
  { ASSERT_TRUE(open_db(config_at("/db"), disk).ok()); }
  const std::vector<std::string> snaps = snapshot_files();
  ASSERT_EQ(snaps.size(), 1u);
  const fs::path snap = fs::path("/db") / snaps[0];
  const auto good = disk.read_file(snap).value();
  auto bad = good;
  bad[0] ^= 0xFF;
  auto write = [&](const std::vector<std::uint8_t>& content) {
    io::OpenOptions options;
    options.write = true;
    options.truncate = true;
    auto file = disk.open(snap, options);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_all_at(content, 0).ok());
  };
  write(bad);
  auto failed = open_db(config_at("/db"), disk);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<DbError::Corruption>()) << failed.error().debug();
  write(good);
  auto db = open_db(config_at("/db"), disk);
  ASSERT_TRUE(db.ok()) << db.error().debug();
  EXPECT_EQ(text(db->default_tree().get(bytes("k")).value()), "v");
}

TEST(ConfigOpen, TheFlusherThreadRunsOnlyWithAFlushPeriod) {
  const int before = thread_count_named("log flusher");
  TempDir a, b;
  Config without = config_at(a.path());
  auto db_without = config_open(without);
  ASSERT_TRUE(db_without.ok());
  EXPECT_EQ(thread_count_named("log flusher"), before);
  EXPECT_EQ(testing::Internals::shared(*db_without).context.flusher->flusher, nullptr);

  Config with = config_at(b.path());
  with->flush_every_ms = 50;
  {
    auto db_with = config_open(with);
    ASSERT_TRUE(db_with.ok());
    EXPECT_EQ(thread_count_named("log flusher"), before + 1);
  }
  EXPECT_EQ(thread_count_named("log flusher"), before);
}

}  // namespace
}  // namespace vorl
