// Opening a database: validation, the directory and its files, the lock, create_new, the
// default tree and the tenants, the flusher, and opening again after a failed open.
#include "db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/config.h"
#include "log_capture.h"
#include "testing/fault_fs.h"
#include "testing/forwarding_fs.h"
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
  const std::string tree_name = SharedBytes(kDefaultTreeName).debug();
  {
    testing::LogCapture logs;
    auto db = open_db(config, disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    // The default tree is made: a leaf, then the root over it.
    EXPECT_EQ(logs.count_starting_with("TRACE vorl::meta: allocated pid 2 for leaf in new_tree for namespace " + tree_name),
              1);
    EXPECT_EQ(logs.count_starting_with("DEBUG vorl::meta: allocated pid 3 for root of new_tree " + tree_name), 1);
    for (const char* name : {"/a/b/db/blobs", "/a/b/db/conf", "/a/b/db/db"}) EXPECT_TRUE(disk.exists(name).value()) << name;
    const Tree& tree = db->default_tree();
    ASSERT_TRUE(tree.insert(bytes("k"), bytes("v")).ok());
    EXPECT_EQ(testing::Internals::shared(*db).tenants->trees.size(), 1u);
  }
  // The directory entries are durable: a power loss after a clean close keeps the data.
  disk.crash();
  Config again = config_at("/a/b/db");
  testing::LogCapture logs;
  auto db = open_db(again, disk);
  ASSERT_TRUE(db.ok()) << db.error().debug();
  EXPECT_EQ(logs.count_starting_with("TRACE vorl::meta: allocated pid"), 0);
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

// Records the directories synced.
class SyncRecordingFs final : public testing::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  Result<void> sync_dir(const fs::path& path) override {
    synced.insert(fs::absolute(path).lexically_normal());
    return inner_.sync_dir(path);
  }
  std::set<fs::path> synced;
};

// The first open of a new path syncs the directory that got the first new directory and
// each directory it made that got entries, and nothing above them; a later open makes no
// directory and syncs only what got a new entry.
TEST(ConfigOpen, TheFirstOpenSyncsOnlyTheDirectoriesThatGotNewEntries) {
  TempDir dir;
  const fs::path top = fs::absolute(dir.path()).lexically_normal();
  const fs::path db = top / "a" / "b";
  {
    SyncRecordingFs recording(io::real_fs());
    auto opened = open_db(config_at(db), recording);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    EXPECT_EQ(recording.synced, (std::set<fs::path>{top, top / "a", db}));
  }
  // No directory: the clean release recorded the snapshot, so the reopen writes no file.
  SyncRecordingFs recording(io::real_fs());
  auto opened = open_db(config_at(db), recording);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  EXPECT_EQ(recording.synced, std::set<fs::path>{});
}

// A directory that the user may traverse but not read: opening it to sync it is refused,
// as the operating system refuses it to a user other than its owner under mode 0711.
class UnreadableDirFs final : public testing::ForwardingFs {
 public:
  UnreadableDirFs(io::FileSystem& inner, fs::path unreadable) : ForwardingFs(inner), unreadable_(std::move(unreadable)) {}
  Result<void> sync_dir(const fs::path& path) override {
    if (fs::absolute(path).lexically_normal() == unreadable_) return DbError::io(IoError::os(EACCES));
    return inner_.sync_dir(path);
  }
  Result<std::vector<std::string>> list_dir(const fs::path& path) override {
    if (fs::absolute(path).lexically_normal() == unreadable_) return DbError::io(IoError::os(EACCES));
    return inner_.list_dir(path);
  }

 private:
  fs::path unreadable_;
};

// Whether a user other than the owner may run `exe`: it and every directory above it
// carry the execute bit for others.
bool others_can_run(fs::path exe) {
  for (exe = fs::canonical(exe);; exe = exe.parent_path()) {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (exe == exe.root_path()) return true;
  }
}

// Under a parent that others may traverse but not read (mode 0711) a user makes a database
// in a directory of their own. Syncing that parent needs to read it, so it must not be
// synced. Shown on a file system that refuses to read the parent, and for real as another
// user: as root, the test runs this same test again in a child process that drops to the
// user "nobody" (when "nobody" may run this executable); otherwise the parent is made
// unreadable to its owner.
constexpr const char* kOpenAsChild = "TB_DB_TEST_OPEN_AS_CHILD";
TEST(ConfigOpen, AnAncestorThatCanOnlyBeTraversedIsNotSynced) {
  if (const char* child = std::getenv(kOpenAsChild)) {
    auto opened = config_open(config_at(child));
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    ASSERT_TRUE(opened->default_tree().insert(bytes("k"), bytes("v")).ok());
    ASSERT_TRUE(opened->flush().ok());
    return;
  }
  TempDir dir;
  const fs::path outer = fs::absolute(dir.path()).lexically_normal();
  const fs::path inner = outer / "inner";
  fs::create_directory(inner);
  {
    UnreadableDirFs unreadable(io::real_fs(), outer);
    auto opened = open_db(config_at(inner / "emulated"), unreadable);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
  }
  const fs::path db = inner / "db";
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) {
    fs::permissions(outer, fs::perms::owner_write | fs::perms::owner_exec);
    auto opened = config_open(config_at(db));
    fs::permissions(outer, fs::perms::owner_all);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    return;
  }
  if (!others_can_run("/proc/self/exe")) return;
  ASSERT_EQ(::chmod(outer.c_str(), 0711), 0);
  ASSERT_EQ(::chown(inner.c_str(), kNobody, kNobody), 0);
  // The child's arguments and environment are made here: after the fork only
  // async-signal-safe calls may run, the parent's other threads being gone there.
  std::string filter = "--gtest_filter=ConfigOpen.AnAncestorThatCanOnlyBeTraversedIsNotSynced";
  char* args[] = {const_cast<char*>("vorl_tests"), filter.data(), nullptr};
  std::vector<std::string> env_texts{std::string(kOpenAsChild) + "=" + db.string()};
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::execve("/proc/self/exe", args, env.data());
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(db / "db"));
}

// The blob files in a database's "blobs" directory, by name.
std::set<std::string> blob_files(const fs::path& db) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(db / "blobs")) names.insert(e.path().filename().string());
  return names;
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Large values live in blob files. Once a value is removed or overwritten and the page is
// written again, its file goes within a few flush periods, with no other write to push it
// out; an open removes the blob files that no version points to.
TEST(ConfigOpen, BlobFilesOfRemovedValuesGoWithoutFurtherTraffic) {
  TempDir dir;
  Config config = config_at(dir.path());
  config->segment_size = 4096;  // bodies above 972 bytes go to blob files
  config->flush_every_ms = 10;
  {
    auto db = config_open(config);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    const Tree& tree = db->default_tree();
    for (int round = 0; round < 14; ++round) {
      SCOPED_TRACE(round);
      const std::string value(20'000, static_cast<char>('a' + round));
      ASSERT_TRUE(tree.insert(bytes("message"), bytes(value)).ok());
      EXPECT_EQ(blob_files(dir.path()).size(), 1u);
      auto taken = tree.remove(bytes("message"));
      ASSERT_TRUE(taken.ok());
      EXPECT_EQ(text(*taken), value);
      EXPECT_TRUE(eventually([&] { return blob_files(dir.path()).empty(); }));
    }
    // A value overwritten several times: only the last one's file stays for good once the
    // page is written again (here by removing another key).
    ASSERT_TRUE(tree.insert(bytes("small"), bytes("1")).ok());
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(tree.insert(bytes("big"), bytes(std::string(5'000, static_cast<char>('a' + round)))).ok());
    }
    ASSERT_TRUE(tree.insert(bytes("big"), bytes("now small")).ok());
    EXPECT_TRUE(eventually([&] { return blob_files(dir.path()).empty(); }));
    ASSERT_TRUE(tree.insert(bytes("big"), bytes(std::string(5'000, 'z'))).ok());
    ASSERT_TRUE(db->flush().ok());
  }
  // Left behind by a crash or a close before its release ran: the next open removes it.
  const std::set<std::string> live = blob_files(dir.path());
  EXPECT_EQ(live.size(), 1u);
  std::ofstream(dir.path() / "blobs" / "7") << "stray";  // no message has lsn 7
  auto db = config_open(config);
  ASSERT_TRUE(db.ok()) << db.error().debug();
  EXPECT_EQ(blob_files(dir.path()), live);
  EXPECT_EQ(text(db->default_tree().get(bytes("big")).value()), std::string(5'000, 'z'));
}

// A crash can lose every message of a database while a blob file, synced before its
// pointer message, stays. The open removes it, so that the same lsn can hold a blob again.
TEST(ConfigOpen, AStrayBlobInAnEmptyDatabaseIsRemoved) {
  io::FaultFs disk;
  Config config = config_at("/db");
  config->segment_size = 4096;
  const std::string value(2'000, 'b');
  {
    auto db = open_db(config, disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    ASSERT_TRUE(db->default_tree().insert(bytes("k"), bytes(value)).ok());
    disk.crash();
  }
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto db = open_db(config, disk);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    auto listed = disk.list_dir("/db/blobs");
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    auto inserted = db->default_tree().insert(bytes("k"), bytes(value));
    ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
    disk.crash();
  }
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
