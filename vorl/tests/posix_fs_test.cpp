// The real file system, and the in-memory FaultFs held to the same behaviour: every case
// of the tables runs against both.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "hex_bytes.h"
#include "testing/fault_fs.h"
#include "platform/file.h"

namespace vorl::io {
namespace {

namespace fs = std::filesystem;

using vorl::testing::bytes_of;

// Built from iterators, so zero bytes inside the content are kept.
std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// 0 for success, else the errno of the failure (-1 for a failure without one).
template <typename T>
int errno_of(const Result<T>& r) {
  if (r.ok()) return 0;
  // The `template` keyword is needed because the type of r.error() depends on T.
  const auto* io = r.error().template get_if<DbError::Io>();
  if (io == nullptr || io->error.os_code() == 0) return -1;
  return io->error.os_code();
}

// An empty TMPDIR counts as unset. mkdtemp replaces the X's in the string itself, so the same
// string is returned as the directory's name.
fs::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorl-fs-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed: " << errno;
  return tmpl;
}

const OpenOptions kRead{};
// Reading is switched off explicitly, since default options open for reading; the table below
// needs a handle whose reads fail with EBADF.
const OpenOptions kWrite{.read = false, .write = true};
const OpenOptions kReadWrite{.read = true, .write = true};
const OpenOptions kCreate{.read = true, .write = true, .create = true};
// Unlike kCreate, which opens an existing file and keeps its content, this one fails with EEXIST
// when the name is taken.
const OpenOptions kCreateNew{.read = true, .write = true, .create_new = true};
const OpenOptions kTruncate{.read = true, .write = true, .truncate = true};

// One file system under test; the name becomes the suffix of the test's name.
struct Impl {
  std::string name;
  std::function<std::unique_ptr<FileSystem>()> make;  // null for the real one
};

// Runs each case once per Impl, reaching the file system through fsys() and building paths with
// p(), so that the test bodies do not know which one they use.
class FileSystemTest : public ::testing::TestWithParam<Impl> {
 protected:
  // The temporary directory is made on the real disk in both cases. The in-memory file system
  // starts without it, so the same path is created there too and the tests can use identical
  // paths.
  void SetUp() override {
    dir_ = make_temp_dir();
    if (GetParam().make) {
      owned_ = GetParam().make();
      ASSERT_TRUE(owned_->create_dir_all(dir_).ok());
    }
  }
  // Clears the real directory; in-memory files go away with owned_. The error_code overload keeps
  // a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  FileSystem& fsys() { return owned_ ? *owned_ : real_fs(); }
  fs::path p(const std::string& name) const { return dir_ / name; }

  // Writes from offset 0 without truncating, so a longer file already under that name would keep
  // its tail. The returned handle may be kept or dropped.
  std::shared_ptr<File> make_file(const std::string& name, std::string_view content) {
    auto f = fsys().open(p(name), kCreate);
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE(f.value()->write_all_at(bytes_of(content), 0).ok());
    return f.value();
  }

  fs::path dir_;
  // Null when the real file system is under test, which is what fsys() decides by.
  std::unique_ptr<FileSystem> owned_;
};

struct ErrorCase {
  const char* name;
  // Sets up what it needs in the test directory (a file "f" with "abc" and a directory
  // "d" exist already) and returns the result of the operation under test.
  std::function<int(FileSystem&, const fs::path&)> run;
  // An errno as errno_of reports it, with 0 for success.
  int expected;
};

TEST_P(FileSystemTest, ErrorsMatchLinux) {
  // Some codes are easy to get wrong in the in-memory version. Shortening through a read-only
  // handle is EINVAL, as with ftruncate, while writing through one is EBADF. Linux answers EISDIR
  // for unlinking a directory, and a rename between a file and a directory fails by the kind of
  // its target: EISDIR over a directory, ENOTDIR over a file.
  const ErrorCase cases[] = {
      {"open missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "nope", kReadWrite)); }, ENOENT},
      {"open create_new existing", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "f", kCreateNew)); }, EEXIST},
      {"open create_new missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "g", kCreateNew)); }, 0},
      {"open create in missing dir", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "x" / "g", kCreate)); }, ENOENT},
      {"open through a file", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "f" / "g", kCreate)); }, ENOTDIR},
      {"open directory for writing", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "d", kReadWrite)); }, EISDIR},
      {"read_file missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.read_file(d / "nope")); }, ENOENT},
      {"read_file directory", [](FileSystem& f, const fs::path& d) { return errno_of(f.read_file(d / "d")); }, EISDIR},
      {"remove missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.remove_file(d / "nope")); }, ENOENT},
      {"remove directory", [](FileSystem& f, const fs::path& d) { return errno_of(f.remove_file(d / "d")); }, EISDIR},
      {"rename missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.rename(d / "nope", d / "g")); }, ENOENT},
      {"rename into missing dir", [](FileSystem& f, const fs::path& d) { return errno_of(f.rename(d / "f", d / "x" / "g")); }, ENOENT},
      {"rename file over directory", [](FileSystem& f, const fs::path& d) { return errno_of(f.rename(d / "f", d / "d")); }, EISDIR},
      {"rename directory over file", [](FileSystem& f, const fs::path& d) { return errno_of(f.rename(d / "d", d / "f")); }, ENOTDIR},
      {"create_dir_all over a file", [](FileSystem& f, const fs::path& d) { return errno_of(f.create_dir_all(d / "f")); }, EEXIST},
      {"create_dir_all through a file", [](FileSystem& f, const fs::path& d) { return errno_of(f.create_dir_all(d / "f" / "g")); }, ENOTDIR},
      {"create_dir_all existing", [](FileSystem& f, const fs::path& d) { return errno_of(f.create_dir_all(d / "d")); }, 0},
      {"list_dir missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.list_dir(d / "nope")); }, ENOENT},
      {"list_dir file", [](FileSystem& f, const fs::path& d) { return errno_of(f.list_dir(d / "f")); }, ENOTDIR},
      {"sync_dir missing", [](FileSystem& f, const fs::path& d) { return errno_of(f.sync_dir(d / "nope")); }, ENOENT},
      {"sync_dir file", [](FileSystem& f, const fs::path& d) { return errno_of(f.sync_dir(d / "f")); }, ENOTDIR},
      {"sync_dir directory", [](FileSystem& f, const fs::path& d) { return errno_of(f.sync_dir(d / "d")); }, 0},
      {"write on read-only handle",
       [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "f", kRead).value()->write_all_at(bytes_of("x"), 0)); },
       EBADF},
      {"read on write-only handle",
       [](FileSystem& f, const fs::path& d) {
         std::uint8_t b[1];
         return errno_of(f.open(d / "f", kWrite).value()->read_at(b, 0));
       },
       EBADF},
      {"set_len on read-only handle", [](FileSystem& f, const fs::path& d) { return errno_of(f.open(d / "f", kRead).value()->set_len(1)); }, EINVAL},
      {"lock held by another handle",
       [](FileSystem& f, const fs::path& d) {
         // Two separate opens of one file in one process: the lock belongs to the open handle and
         // not to the process, so the second handle is refused while the first may lock again.
         auto a = f.open(d / "f", kReadWrite).value();
         auto b = f.open(d / "f", kReadWrite).value();
         EXPECT_TRUE(a->try_lock_exclusive().ok());
         EXPECT_TRUE(a->try_lock_exclusive().ok()) << "a holder may lock again";
         return errno_of(b->try_lock_exclusive());
       },
       EWOULDBLOCK},
      {"lock after the holder closed",
       [](FileSystem& f, const fs::path& d) {
         auto a = f.open(d / "f", kReadWrite).value();
         EXPECT_TRUE(a->try_lock_exclusive().ok());
         // Drops the sole reference, which closes the handle and with it releases the lock; the
         // fresh handle below can then take it.
         a.reset();
         return errno_of(f.open(d / "f", kReadWrite).value()->try_lock_exclusive());
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, named after it, so that files a case creates, renames or removes
    // cannot affect the next one.
    fs::path d = dir_ / c.name;
    ASSERT_TRUE(fsys().create_dir_all(d / "d").ok());
    auto f = fsys().open(d / "f", kCreate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value()->write_all_at(bytes_of("abc"), 0).ok());
    // Closes the setup's own handle before the case runs, leaving the handles the case opens as
    // the ones in play.
    f.value().reset();
    EXPECT_EQ(c.run(fsys(), d), c.expected);
  }
}

TEST_P(FileSystemTest, PositionalReadsAndWrites) {
  auto f = make_file("f", "hello");
  ASSERT_TRUE(f->write_all_at(bytes_of("XY"), 8).ok());  // past the end: the gap reads as zeros
  EXPECT_EQ(f->len().value(), 10u);
  // The length 10 is given because the literal holds zeros: bytes 5 to 7 are the gap between
  // "hello" and the "XY" written at 8.
  EXPECT_EQ(text_of(fsys().read_file(p("f")).value()), std::string("hello\0\0\0XY", 10));

  std::uint8_t buf[4];
  EXPECT_EQ(f->read_at(buf, 1).value(), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "ello");
  EXPECT_EQ(f->read_at(buf, 8).value(), 2u) << "short read at the end";
  // Reading at or past the end gives 0 bytes and is not an error.
  EXPECT_EQ(f->read_at(buf, 10).value(), 0u);
  EXPECT_EQ(f->read_at(buf, 1000).value(), 0u);

  // Four bytes from offset 6 end exactly at length 10. From offset 7 just three remain, and the
  // exact read turns that short read into UnexpectedEof.
  EXPECT_TRUE(f->read_exact_at(buf, 6).ok());
  auto short_read = f->read_exact_at(buf, 7);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().get_if<DbError::Io>()->error.kind(), IoErrorKind::UnexpectedEof);

  ASSERT_TRUE(f->set_len(3).ok());
  EXPECT_EQ(text_of(fsys().read_file(p("f")).value()), "hel");
  // Growing again after the cut to 3 must show zeros in bytes 3 and 4, not the "lo" that stood
  // there before.
  ASSERT_TRUE(f->set_len(5).ok());
  EXPECT_EQ(text_of(fsys().read_file(p("f")).value()), std::string("hel\0\0", 5));
  EXPECT_TRUE(f->sync_data().ok());
  EXPECT_TRUE(f->sync_all().ok());
}

TEST_P(FileSystemTest, LargeFileRoundTrip) {
  std::string big(1 << 20, '\0');
  // With i * 7 alone the low byte would repeat every 256 bytes; i / 251 breaks that up. Byte 0 is
  // 0, byte 256 is 1 and byte 4096 is 16, so a block read from the wrong offset shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  auto f = make_file("big", big);
  std::vector<std::uint8_t> back(big.size());
  ASSERT_TRUE(f->read_exact_at(back, 0).ok());
  EXPECT_EQ(text_of(back), big);
  EXPECT_EQ(text_of(fsys().read_file(p("big")).value()), big);
}

TEST_P(FileSystemTest, OpenOptions) {
  make_file("f", "abc");
  EXPECT_EQ(text_of(fsys().read_file(p("f")).value()), "abc");
  ASSERT_TRUE(fsys().open(p("f"), kCreate).ok());  // create on an existing file keeps it
  EXPECT_EQ(text_of(fsys().read_file(p("f")).value()), "abc");
  // Opening is enough to empty the file; nothing is written and the handle is dropped at once.
  ASSERT_TRUE(fsys().open(p("f"), kTruncate).ok());
  EXPECT_EQ(fsys().read_file(p("f")).value().size(), 0u);
}

TEST_P(FileSystemTest, DirectoryOperations) {
  ASSERT_TRUE(fsys().create_dir_all(p("a/b/c")).ok());
  EXPECT_TRUE(fsys().exists(p("a/b/c")).value());
  make_file("a/one", "1");
  make_file("a/two", "2");
  auto names = fsys().list_dir(p("a")).value();
  // A listing has no promised order. It gives bare names of direct entries, so "c" inside "b" does
  // not appear.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "one", "two"}));

  ASSERT_TRUE(fsys().rename(p("a/one"), p("a/two")).ok());  // replaces the target
  EXPECT_EQ(text_of(fsys().read_file(p("a/two")).value()), "1");
  EXPECT_FALSE(fsys().exists(p("a/one")).value());
  ASSERT_TRUE(fsys().rename(p("a/two"), p("a/b/moved")).ok());
  EXPECT_EQ(text_of(fsys().read_file(p("a/b/moved")).value()), "1");
  ASSERT_TRUE(fsys().remove_file(p("a/b/moved")).ok());
  EXPECT_FALSE(fsys().exists(p("a/b/moved")).value());
  // A missing parent makes the answer false rather than an error, as does a parent that is a plain
  // file further down.
  EXPECT_FALSE(fsys().exists(p("nope/deeper")).value());
  make_file("plain", "x");
  EXPECT_FALSE(fsys().exists(p("plain/under")).value()) << "a path through a file does not exist";
  ASSERT_TRUE(fsys().sync_dir(p("a")).ok());
}

// An open handle follows the file and not its path: a write after the rename appears under the new
// name, and after the removal the content can still be read through the handle.
TEST_P(FileSystemTest, HandleOutlivesItsName) {
  auto f = make_file("f", "abc");
  ASSERT_TRUE(fsys().rename(p("f"), p("g")).ok());
  ASSERT_TRUE(f->write_all_at(bytes_of("Z"), 0).ok());
  EXPECT_EQ(text_of(fsys().read_file(p("g")).value()), "Zbc");
  ASSERT_TRUE(fsys().remove_file(p("g")).ok());
  std::uint8_t b[3];
  ASSERT_TRUE(f->read_exact_at(b, 0).ok());
  EXPECT_EQ(std::string(b, b + 3), "Zbc");
}

// A null `make` selects the real file system; the last argument turns the Impl's name into the
// test suffix, Posix or Fault.
INSTANTIATE_TEST_SUITE_P(Impls, FileSystemTest,
                         ::testing::Values(Impl{"Posix", nullptr},
                                           Impl{"Fault", [] { return std::make_unique<FaultFs>(); }}),
                         [](const auto& test) { return test.param.name; });

// Descriptors that would leak into a child process across exec.
int inheritable_fds() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    // F_GETFD gives -1 for a descriptor that is not open, which is skipped; the others count when
    // their close-on-exec flag is clear.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
  }
  return count;
}

TEST(PosixFs, EveryDescriptorIsCloseOnExec) {
  fs::path dir = make_temp_dir();
  // Compared as before and after instead of with zero, because the process normally has
  // inheritable descriptors of its own, such as standard output.
  int before = inheritable_fds();
  auto f = real_fs().open(dir / "f", kCreate);
  ASSERT_TRUE(f.ok());
  auto g = real_fs().open(dir / "f", kRead);
  ASSERT_TRUE(g.ok());
  // Checked while both handles are open; after the resets below their descriptors would be gone
  // and the count would prove nothing.
  EXPECT_EQ(inheritable_fds(), before);
  f.value().reset();
  g.value().reset();
  fs::remove_all(dir);
}

TEST(PosixFs, DataOutlivesTheHandle) {
  fs::path dir = make_temp_dir();
  {
    auto f = real_fs().open(dir / "f", kCreate).value();
    ASSERT_TRUE(f->write_all_at(bytes_of("durable"), 0).ok());
    ASSERT_TRUE(f->sync_data().ok());
  }
  // sync_data covers the file's content; the name is an entry of the directory, which needs a sync
  // of its own.
  ASSERT_TRUE(real_fs().sync_dir(dir).ok());
  EXPECT_EQ(text_of(real_fs().read_file(dir / "f").value()), "durable");
  auto err = real_fs().open(dir / "f", kCreateNew);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().get_if<DbError::Io>()->error.kind(), IoErrorKind::AlreadyExists);
  fs::remove_all(dir);
}

TEST(PosixFsConcurrency, RacingCreateDirAllBothSucceed) {
  fs::path dir = make_temp_dir();
  for (int round = 0; round < 20; ++round) {
    // Each round has four new levels for four threads to create, so a thread often finds a level
    // that another has just made and must carry on instead of reporting EEXIST.
    fs::path target = dir / std::to_string(round) / "x" / "y" / "z";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Failures are counted here and checked once the threads are joined.
        if (!real_fs().create_dir_all(target).ok()) failures.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(fs::is_directory(target));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorl::io
