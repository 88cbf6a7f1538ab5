// FaultFs: what survives a simulated power loss, and injected errors.
#include "testing/fault_fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "hex_bytes.h"

namespace vorl::io {
namespace {

using vorl::testing::bytes_of;

// Any read error becomes nullopt, not just a missing file, while an existing empty file gives "".
// The crash table relies on that difference to tell a lost name from lost data.
std::optional<std::string> contents(FaultFs& fs, const std::filesystem::path& path) {
  auto r = fs.read_file(path);
  if (!r.ok()) return std::nullopt;
  return std::string(r.value().begin(), r.value().end());
}

// Success maps to 0, so comparing with 0 asserts that the call worked. Pass only results whose
// error, if there is one, is an Io error: the pointer from get_if is dereferenced without a check.
template <typename T>
int errno_of(const Result<T>& r) {
  if (r.ok()) return 0;
  return r.error().template get_if<DbError::Io>()->error.os_code();
}

const OpenOptions kCreate{.read = true, .write = true, .create = true};
const OpenOptions kReadWrite{.read = true, .write = true};

// ASSERT_TRUE returns only from this helper, so after a failed write the test is marked failed but
// the caller still runs on.
void write(File& f, std::string_view s, std::uint64_t at) { ASSERT_TRUE(f.write_all_at(bytes_of(s), at).ok()); }

// "/d/f" holding `synced`, with its name durable; returns an open handle.
std::shared_ptr<File> durable_file(FaultFs& fs, std::string_view synced) {
  // Three things need their own sync: the directory's name (by syncing "/"), the file's bytes
  // (sync_data) and the file's name (by syncing "/d"). Leave one out and a crash takes away the
  // state the tests start from. These are also the six operations that the counting test expects,
  // so adding a step here changes its numbers.
  EXPECT_TRUE(fs.create_dir_all("/d").ok());
  EXPECT_TRUE(fs.sync_dir("/").ok());
  auto f = fs.open("/d/f", kCreate).value();
  write(*f, synced, 0);
  EXPECT_TRUE(f->sync_data().ok());
  EXPECT_TRUE(fs.sync_dir("/d").ok());
  return f;
}

// One row of the crash table: `before` builds a state on a new FaultFs, crash(tear, keep) follows,
// and then each path in `after` is read back. Paths that are not listed are not checked.
struct CrashCase {
  const char* name;
  std::function<void(FaultFs&)> before;
  FaultFs::Tear tear;
  // Bytes of the last unsynced write that survive under Tear::LastWrite; kHalf keeps half of them.
  // Rows with Tear::None just pass kHalf.
  std::size_t keep;
  std::map<std::string, std::optional<std::string>> after;  // nullopt: the path is gone
};

TEST(FaultFs, CrashKeepsExactlyWhatWasMadeDurable) {
  using Tear = FaultFs::Tear;
  constexpr std::size_t kHalf = FaultFs::kTearHalf;
  const CrashCase cases[] = {
      {"synced write survives", [](FaultFs& fs) { durable_file(fs, "abc"); }, Tear::None, kHalf, {{"/d/f", "abc"}}},
      {"unsynced writes are lost",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abc");
         // One write extends the file and the next overwrites synced bytes, so the row covers both
         // losing the new length and getting the old "a" back.
         write(*f, "def", 3);
         write(*f, "X", 0);
       },
       Tear::None, kHalf, {{"/d/f", "abc"}}},
      {"sync_all counts as a sync",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abc");
         write(*f, "def", 3);
         ASSERT_TRUE(f->sync_all().ok());
       },
       Tear::None, kHalf, {{"/d/f", "abcdef"}}},
      {"tear keeps earlier unsynced writes and half of the last",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abc");
         // "def" is unsynced but not the last write, so it survives whole. Half of the four bytes
         // "ghij" is "gh", which lands at 6 and gives "abcdefgh".
         write(*f, "def", 3);
         write(*f, "ghij", 6);
       },
       Tear::LastWrite, kHalf, {{"/d/f", "abcdefgh"}}},
      {"tear keeps the chosen prefix",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abc");
         // The write starts at 6 in a file of 3 bytes. Keeping one byte puts "g" at 6, bytes 3 to
         // 5 read as zeros and the length is 7. The expected string needs its explicit length
         // because it contains NULs.
         write(*f, "ghij", 6);
       },
       Tear::LastWrite, 1, {{"/d/f", std::string("abc\0\0\0g", 7)}}},
      {"tear of an overwrite",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abcdef");
         // Two bytes kept at offset 1 replace "bc" with "XY"; the "d" that "Z" would have
         // overwritten stays.
         write(*f, "XYZ", 1);
       },
       Tear::LastWrite, 2, {{"/d/f", "aXYdef"}}},
      {"tear without unsynced writes is a plain crash",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abcdef");
         // A length change is not a write, so there is nothing to tear and the unsynced truncation
         // is dropped with the rest.
         ASSERT_TRUE(f->set_len(2).ok());
       },
       Tear::LastWrite, kHalf, {{"/d/f", "abcdef"}}},
      {"unsynced set_len is lost",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abcdef");
         ASSERT_TRUE(f->set_len(2).ok());
       },
       Tear::None, kHalf, {{"/d/f", "abcdef"}}},
      {"tear replays a set_len before the last write and drops one after it",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abcdef");
         // Replay gives "ab", then the one kept byte of "XY" at 2 makes "abX". The later
         // set_len(1) must not be applied, or only "a" would be left.
         ASSERT_TRUE(f->set_len(2).ok());
         write(*f, "XY", 2);
         ASSERT_TRUE(f->set_len(1).ok());
       },
       Tear::LastWrite, 1, {{"/d/f", "abX"}}},
      {"truncating open is lost unsynced",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         ASSERT_TRUE(fs.open("/d/f", OpenOptions{.read = true, .write = true, .truncate = true}).ok());
       },
       Tear::None, kHalf, {{"/d/f", "abc"}}},
      {"new file without sync_dir vanishes even when synced",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         auto g = fs.open("/d/g", kCreate).value();
         write(*g, "new", 0);
         // Syncing the file makes its bytes durable but not its entry in "/d", so the name is lost
         // and the bytes with it.
         ASSERT_TRUE(g->sync_all().ok());
       },
       Tear::None, kHalf, {{"/d/f", "abc"}, {"/d/g", std::nullopt}}},
      {"new file with sync_dir but unsynced data is empty",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         auto g = fs.open("/d/g", kCreate).value();
         write(*g, "new", 0);
         // The reverse of the row above: the name is durable and the bytes are not, so the file
         // exists with length 0.
         ASSERT_TRUE(fs.sync_dir("/d").ok());
       },
       Tear::None, kHalf, {{"/d/g", ""}}},
      {"rename without sync_dir is undone",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         ASSERT_TRUE(fs.rename("/d/f", "/d/g").ok());
       },
       Tear::None, kHalf, {{"/d/f", "abc"}, {"/d/g", std::nullopt}}},
      {"rename with sync_dir is kept, its file keeps its sync state",
       [](FaultFs& fs) {
         auto f = durable_file(fs, "abc");
         ASSERT_TRUE(fs.rename("/d/f", "/d/g").ok());
         ASSERT_TRUE(fs.sync_dir("/d").ok());
         // The handle still works after the rename. Its unsynced write is lost, while "abc",
         // synced under the old name, comes back under the new one.
         write(*f, "lost", 0);
       },
       Tear::None, kHalf, {{"/d/f", std::nullopt}, {"/d/g", "abc"}}},
      {"rename over a durable file without sync_dir brings the old one back",
       [](FaultFs& fs) {
         durable_file(fs, "old");
         auto g = fs.open("/d/g", kCreate).value();
         write(*g, "new", 0);
         // The new bytes are synced but no directory change is. The crash therefore undoes both
         // the creation of "/d/g" and the rename over "/d/f".
         ASSERT_TRUE(g->sync_data().ok());
         ASSERT_TRUE(fs.rename("/d/g", "/d/f").ok());
       },
       Tear::None, kHalf, {{"/d/f", "old"}, {"/d/g", std::nullopt}}},
      {"remove without sync_dir is undone",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         ASSERT_TRUE(fs.remove_file("/d/f").ok());
       },
       Tear::None, kHalf, {{"/d/f", "abc"}}},
      {"remove with sync_dir is kept",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         ASSERT_TRUE(fs.remove_file("/d/f").ok());
         ASSERT_TRUE(fs.sync_dir("/d").ok());
       },
       Tear::None, kHalf, {{"/d/f", std::nullopt}}},
      {"a directory whose parent was not synced vanishes with its files",
       [](FaultFs& fs) {
         durable_file(fs, "abc");
         ASSERT_TRUE(fs.create_dir_all("/d/e").ok());
         auto g = fs.open("/d/e/g", kCreate).value();
         write(*g, "x", 0);
         ASSERT_TRUE(g->sync_data().ok());
         // This makes g's name durable inside "/d/e", but the entry for "/d/e" in "/d" was never
         // synced, so the whole subtree goes.
         ASSERT_TRUE(fs.sync_dir("/d/e").ok());
       },
       Tear::None, kHalf, {{"/d/e/g", std::nullopt}, {"/d/f", "abc"}}},
      {"persist_all makes everything durable",
       [](FaultFs& fs) {
         ASSERT_TRUE(fs.create_dir_all("/a/b").ok());
         auto g = fs.open("/a/b/g", kCreate).value();
         write(*g, "kept", 0);
         // Covers directories, names and bytes as they are at this moment; the write after it is
         // unsynced again.
         fs.persist_all();
         write(*g, "lost", 0);
       },
       Tear::None, kHalf, {{"/a/b/g", "kept"}}},
  };
  // Each row gets its own FaultFs, so no state passes between rows. An ASSERT inside `before`
  // leaves only that lambda; the crash and the checks still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    c.before(fs);
    fs.crash(c.tear, c.keep);
    for (const auto& [path, expected] : c.after) EXPECT_EQ(contents(fs, path), expected) << path;
  }
}

TEST(FaultFs, CrashKillsOldHandlesAndTheirLocks) {
  FaultFs fs;
  auto f = durable_file(fs, "abc");
  ASSERT_TRUE(f->try_lock_exclusive().ok());
  fs.crash();
  EXPECT_EQ(errno_of(f->write_all_at(bytes_of("x"), 0)), EIO);
  EXPECT_EQ(errno_of(f->sync_data()), EIO);
  auto g = fs.open("/d/f", kReadWrite).value();
  EXPECT_TRUE(g->try_lock_exclusive().ok()) << "the crashed holder's lock is gone";
  f.reset();  // a dead handle's release does not touch the new lock
  // Locks belong to handles, so g's lock shuts out h even within one process. If dropping the dead
  // f had released the lock by path, h would get it here.
  auto h = fs.open("/d/f", kReadWrite).value();
  EXPECT_EQ(errno_of(h->try_lock_exclusive()), EWOULDBLOCK);
  EXPECT_EQ(contents(fs, "/d/f"), "abc");
}

TEST(FaultFs, InjectedErrorsChangeNothing) {
  FaultFs fs;
  auto f = durable_file(fs, "abc");
  // Opened before any fault is set; it later shows that a fault limited to "/d/f" leaves other
  // files alone.
  auto other = fs.open("/d/other", kCreate).value();

  fs.fail_next(FaultFs::Op::Write, ENOSPC);
  auto failed = f->write_all_at(bytes_of("XYZ"), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().get_if<DbError::Io>()->error.os_code(), ENOSPC);
  EXPECT_EQ(contents(fs, "/d/f"), "abc");
  write(*f, "abcd", 0);  // only the next one failed

  fs.fail_always(FaultFs::Op::Sync, EIO, "/d/f");
  EXPECT_EQ(errno_of(f->sync_data()), EIO);
  EXPECT_EQ(errno_of(f->sync_all()), EIO);
  EXPECT_EQ(errno_of(other->sync_data()), 0) << "the fault names another path";
  fs.clear_faults();
  // This sync makes "abcd" durable, which is the content the crash below must fall back to.
  EXPECT_EQ(errno_of(f->sync_data()), 0);

  fs.fail_next(FaultFs::Op::Sync, EIO);
  write(*f, "abcde", 0);
  EXPECT_EQ(errno_of(f->sync_data()), EIO);
  fs.crash();
  EXPECT_EQ(contents(fs, "/d/f"), "abcd") << "a failed sync leaves the data unsynced";

  // The crash killed the open handles, so these operations all go through paths on `fs`. Each one
  // would visibly change "/d" if it took effect, except the open and the directory sync.
  const std::pair<FaultFs::Op, std::function<int(FaultFs&)>> ops[] = {
      {FaultFs::Op::Open, [](FaultFs& faulty) { return errno_of(faulty.open("/d/f", kReadWrite)); }},
      {FaultFs::Op::Rename, [](FaultFs& faulty) { return errno_of(faulty.rename("/d/f", "/d/g")); }},
      {FaultFs::Op::Remove, [](FaultFs& faulty) { return errno_of(faulty.remove_file("/d/f")); }},
      {FaultFs::Op::CreateDir, [](FaultFs& faulty) { return errno_of(faulty.create_dir_all("/d/x")); }},
      {FaultFs::Op::SyncDir, [](FaultFs& faulty) { return errno_of(faulty.sync_dir("/d")); }},
  };
  for (const auto& [op, run] : ops) {
    // The fault is used up by the matching call on the next line, so it does not carry over to the
    // next operation or to the checks after the loop.
    fs.fail_next(op, EIO);
    EXPECT_EQ(run(fs), EIO) << static_cast<int>(op);
  }
  EXPECT_EQ(contents(fs, "/d/f"), "abcd");
  EXPECT_FALSE(fs.exists("/d/x").value());
}

TEST(FaultFs, FailAfterCountsOnlyStateChangingOperations) {
  FaultFs fs;
  auto f = durable_file(fs, "abc");  // create_dir_all, sync_dir, open, write, sync, sync_dir
  EXPECT_EQ(fs.op_count(), 6u);
  // Two more counted operations succeed and every later one fails. The total reaches 10: six from
  // durable_file, two good writes, then the failed write and the failed sync_dir.
  fs.fail_after(2);
  write(*f, "1", 0);
  write(*f, "2", 1);
  EXPECT_EQ(errno_of(f->write_all_at(bytes_of("3"), 2)), EIO);
  EXPECT_EQ(errno_of(fs.sync_dir("/d")), EIO);
  std::uint8_t b[3];
  EXPECT_TRUE(f->read_exact_at(b, 0).ok()) << "reads are not counted";
  EXPECT_TRUE(fs.list_dir("/d").ok());
  EXPECT_EQ(fs.op_count(), 10u) << "failed attempts count";
  fs.crash();
  EXPECT_TRUE(fs.open("/d/f", kReadWrite).ok()) << "crash clears the faults";
}

// The idiom for crash tests: publish a file atomically (write a temporary, sync it,
// rename it over the target, sync the directory) and crash at every step; the target is
// always either the old content or the new, whole.
TEST(FaultFs, CrashAtEveryStepOfAnAtomicReplace) {
  // Stops at the first error as a real caller would, so fail_after(n) leaves exactly the first n
  // steps done. The order matters: renaming before the sync could publish a name whose bytes are
  // not durable.
  auto publish = [](FaultFs& fs) {
    auto tmp = fs.open("/d/f.tmp", kCreate);
    if (!tmp.ok()) return;
    if (!tmp.value()->write_all_at(bytes_of("new content"), 0).ok()) return;
    if (!tmp.value()->sync_all().ok()) return;
    if (!fs.rename("/d/f.tmp", "/d/f").ok()) return;
    ignore_result(fs.sync_dir("/d"));
  };
  // A run without faults measures how many steps to try: open, write, sync_all, rename and
  // sync_dir. If publish gains or loses a step, the assertion below stops the test.
  FaultFs probe;
  durable_file(probe, "old");
  std::uint64_t start = probe.op_count();
  publish(probe);
  std::uint64_t steps = probe.op_count() - start;
  ASSERT_EQ(steps, 5u);

  // The upper bound is inclusive: at step 0 even the open fails, and at step 5 nothing does. Only
  // that last run must show the new content, since its sync_dir succeeded.
  for (std::uint64_t step = 0; step <= steps; ++step) {
    for (auto tear : {FaultFs::Tear::None, FaultFs::Tear::LastWrite}) {
      SCOPED_TRACE(step);
      FaultFs fs;
      durable_file(fs, "old");
      // Set after durable_file, so the setup's own operations do not use up the allowance.
      fs.fail_after(step);
      publish(fs);
      fs.crash(tear);
      auto got = contents(fs, "/d/f");
      EXPECT_TRUE(got == "old" || got == "new content") << got.value_or("<absent>");
      if (step == steps) {
        EXPECT_EQ(got, "new content");
      }
    }
  }
}

// Each 4 KiB piece of an unsynced write survives or not on its own, in every file; what was
// synced always survives. Over a few seeds every piece is seen both kept and lost.
TEST(FaultFs, CrashKeepingAnyKeepsEachUnsyncedPieceOrNotAndAllThatWasSynced) {
  constexpr std::size_t kPiece = FaultFs::kPieceLen;
  std::map<std::pair<std::string, std::size_t>, std::set<bool>> seen;  // (file, piece) -> kept?
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE(seed);
    FaultFs fs;
    auto f = durable_file(fs, std::string(kPiece, 'a'));
    write(*f, std::string(2 * kPiece, 'b'), kPiece);  // two pieces, unsynced
    auto g = fs.open("/d/g", kCreate).value();
    // Makes g's name durable while it is still empty. The crash can then decide only about its
    // bytes, and contents() below has a value.
    ASSERT_TRUE(fs.sync_dir("/d").ok());
    write(*g, std::string(kPiece, 'c'), 0);
    fs.crash_keeping_any(seed);
    const std::string got_f = contents(fs, "/d/f").value();
    ASSERT_GE(got_f.size(), kPiece);
    EXPECT_EQ(got_f.substr(0, kPiece), std::string(kPiece, 'a'));
    // A lost piece shows in two ways. If piece 2 is kept and piece 1 lost, the file is three
    // pieces long with zeros in the middle; if piece 2 is lost, the file may simply end earlier.
    // The first byte decides `kept`, and the comparison of the whole piece then rules out one that
    // survived in part.
    for (std::size_t piece = 1; piece < 3; ++piece) {
      const bool kept = got_f.size() > piece * kPiece && got_f[piece * kPiece] == 'b';
      if (got_f.size() > piece * kPiece) {
        EXPECT_EQ(got_f.substr(piece * kPiece, kPiece), std::string(kPiece, kept ? 'b' : '\0'));
      }
      seen[{"f", piece}].insert(kept);
    }
    const std::string got_g = contents(fs, "/d/g").value();
    EXPECT_TRUE(got_g.empty() || got_g == std::string(kPiece, 'c')) << got_g.size();
    seen[{"g", 0}].insert(!got_g.empty());
  }
  // Two outcomes in a set mean that the piece was both kept and lost across the seeds.
  for (const auto& [piece, outcomes] : seen) {
    EXPECT_EQ(outcomes.size(), 2u) << piece.first << " piece " << piece.second << " always came out the same";
  }
}

// A held segment's writes wait, unapplied, while writes elsewhere go on; a crash fails the
// waiting writes as a dead handle's, release_held lets them through.
TEST(FaultFsConcurrency, AHeldSegmentStallsItsWritesUntilTheCrashOrARelease) {
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash" : "release");
    FaultFs fs;
    auto f = durable_file(fs, "");
    fs.hold_next_segment("/d/f", 1024);
    write(*f, "x", 100);  // not the start of a segment: goes on
    // Starts as an error, so held.ok() can be true only if the writer thread stored a success.
    Result<void> held = DbError::unsupported("not yet");
    // The write blocks while its segment is held, so it needs its own thread. `held` is read only
    // after the join, which orders the two accesses.
    std::thread writer([&] { held = f->write_all_at(bytes_of("held"), 1024); });
    while (fs.held_segment() != std::optional<std::uint64_t>(1024)) std::this_thread::yield();
    // The other segments' writes go on while the held one waits.
    write(*f, "later", 2048);
    // The write at 2048 has already extended the file past this range, so it can be read, and
    // zeros show that the held write is not applied yet.
    EXPECT_EQ(contents(fs, "/d/f").value().substr(1024, 4), std::string(4, '\0'));
    if (crash) {
      fs.crash_keeping_any(1);
    } else {
      fs.release_held();
    }
    writer.join();
    if (crash) {
      EXPECT_EQ(errno_of(held), EIO);
      const std::string after = contents(fs, "/d/f").value();
      // The crash may keep or drop the other writes, so the file can be short or long; the one
      // thing ruled out is the held bytes.
      EXPECT_TRUE(after.size() <= 1024 || after.substr(1024, 4) != "held");
    } else {
      EXPECT_TRUE(held.ok());
      EXPECT_EQ(contents(fs, "/d/f").value().substr(1024, 4), "held");
    }
  }
}

TEST(FaultFsConcurrency, ParallelWritersOnOneFile) {
  FaultFs fs;
  auto f = durable_file(fs, "");
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>('a' + t);
        // Each thread owns the offsets equal to t modulo 4, so writes never overlap and together
        // fill 0 to 799. Thread 1's write with i = 2 puts 'b' at 9, and 9 % 4 is 1 again in the
        // final check.
        ASSERT_TRUE(f->write_all_at(std::span(&byte, 1), static_cast<std::uint64_t>(i * kThreads + t)).ok());
        // Syncs at i = 0, 50, 100 and 150 run while other threads may be writing.
        if (i % 50 == 0) {
          ASSERT_TRUE(f->sync_data().ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Needed before the crash: writes made after a thread's last own sync may still be unsynced, and
  // the checks expect all 800 bytes.
  ASSERT_TRUE(f->sync_data().ok());
  fs.crash();
  auto got = contents(fs, "/d/f").value();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kWrites));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 'a' + static_cast<int>(i % kThreads)) << i;
}

}  // namespace
}  // namespace vorl::io
