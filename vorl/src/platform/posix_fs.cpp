// The real file system, over POSIX calls.
//
// One descriptor per open file, shared by every thread that holds the handle: positional
// I/O (pread/pwrite) needs no seek and so no lock. Every call that the kernel may
// interrupt is retried on EINTR; pread/pwrite loop until the whole buffer moved.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace vorl::io {

namespace {

DbError os_error(int code) { return DbError::io(IoError::os(code)); }
// Call this straight after the failed call, before anything else can overwrite errno.
DbError last_os_error() { return os_error(errno); }

// Retries `call` while it fails with EINTR; returns its last result.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Owns its descriptor and closes it once, hence no copies: a second close could hit a number
// already reused.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    // Linux releases the descriptor even when close reports EINTR; retrying could close
    // a descriptor that another thread has just been given.
    ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Fills the buffer unless the file ends first, so a short count means end of file, not an error.
  // Reading 64 bytes at offset 80 of a 100-byte file returns 20.
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = retry_eintr([&] { return ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done)); });
      if (n < 0) return last_os_error();
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // All or an error, but not atomic: when a later pwrite fails, the bytes of the earlier ones are
  // already in the file.
  Result<void> write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = retry_eintr([&] { return ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done)); });
      if (n < 0) return last_os_error();
      // Without this, a write that makes no progress would loop forever.
      if (n == 0) return DbError::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Flushes the data and the metadata needed to read it back, such as a changed size; sync_all
  // also flushes the rest, such as timestamps.
  Result<void> sync_data() override {
    if (retry_eintr([&] { return ::fdatasync(fd_); }) != 0) return last_os_error();
    return {};
  }

  Result<void> sync_all() override {
    if (retry_eintr([&] { return ::fsync(fd_); }) != 0) return last_os_error();
    return {};
  }

  // Cuts the file or extends it; an extended part reads as zeros.
  Result<void> set_len(std::uint64_t len) override {
    if (retry_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }) != 0) return last_os_error();
    return {};
  }

  Result<std::uint64_t> len() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_os_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Does not wait: a lock held elsewhere fails with EWOULDBLOCK. The lock belongs to this open of
  // the file, so a second open in the same process conflicts too, and it lasts until the
  // descriptor is closed.
  Result<void> try_lock_exclusive() override {
    if (retry_eintr([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0) return last_os_error();
    return {};
  }

 private:
  int fd_;
};

// Closes a descriptor when the scope ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

class PosixFs final : public FileSystem {
 public:
  Result<std::shared_ptr<File>> open(const std::filesystem::path& path, const OpenOptions& options) override {
    // A program started by exec must not inherit the descriptor, since it would keep the file's
    // lock held.
    int flags = O_CLOEXEC;
    if (options.read && options.write) {
      flags |= O_RDWR;
    } else if (options.write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    // create_new wins when both are set, as config_open may do; O_EXCL then makes an existing file
    // an error.
    if (options.create_new) {
      flags |= O_CREAT | O_EXCL;
    } else if (options.create) {
      flags |= O_CREAT;
    }
    if (options.truncate) flags |= O_TRUNC;
    int fd = retry_eintr([&] { return ::open(path.c_str(), flags, 0666); });
    if (fd < 0) return last_os_error();
    return std::shared_ptr<File>(std::make_shared<PosixFile>(fd));
  }

  Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) override {
    int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return last_os_error();
    FdCloser closer(fd);
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[64 * 1024];
    // Reads until end of file instead of asking for the size first, so a file that grows meanwhile
    // is still read to its end.
    for (;;) {
      ssize_t n = retry_eintr([&] { return ::read(fd, chunk, sizeof(chunk)); });
      if (n < 0) return last_os_error();
      if (n == 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  // Replaces an existing target in one step. The new name is sure to survive a crash only after
  // sync_dir on the directory.
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
  }

  Result<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
  }

  // Makes missing parents first: for "a/b/c" with only "a" present, the recursion makes "a/b" and
  // then "c" in it. An existing directory counts as success, any other existing file as EEXIST.
  Result<void> create_dir_all(const std::filesystem::path& path) override {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return os_error(EEXIST);
    }
    if (errno != ENOENT) return last_os_error();
    std::filesystem::path parent = path.parent_path();
    // Ends the recursion: the parent of a plain "a" is empty, and "/" is its own parent.
    if (parent != path && !parent.empty()) VORL_TRY(create_dir_all(parent));
    if (::mkdir(path.c_str(), 0777) != 0) {
      // Saved because the stat below may overwrite errno.
      int code = errno;
      // Another thread or process may have made it meanwhile.
      if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return os_error(code);
    }
    return {};
  }

  // False only when the path is surely absent, including when a parent is not a directory. Other
  // failures, such as a denied search, are returned as errors. A dangling symbolic link counts as
  // absent.
  Result<bool> exists(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return last_os_error();
  }

  // Names come in the order the directory yields them, unsorted.
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override {
    int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return last_os_error();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // fdopendir takes over the descriptor only on success, so here it is still ours to close,
      // and close may change errno.
      int code = errno;
      ::close(fd);
      return os_error(code);
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    // Kept before closedir can change it.
    int code = errno;
    ::closedir(dir);  // also closes fd
    if (code != 0) return os_error(code);
    return names;
  }

  // A new, renamed or removed entry belongs to the directory, so syncing the file itself need not
  // make it durable.
  Result<void> sync_dir(const std::filesystem::path& path) override {
    int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return last_os_error();
    FdCloser closer(fd);
    if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_os_error();
    return {};
  }
};

}  // namespace

// Built on the first call, which the language makes thread-safe, and shared by all callers.
FileSystem& real_fs() {
  static PosixFs fs;
  return fs;
}

}  // namespace vorl::io
