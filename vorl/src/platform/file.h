#pragma once
// The engine's file access, behind a small interface so that crash tests can swap in a
// file system that forgets what was not synced (vorl/testing/fault_fs.h).
//
// Every operation returns DbError::Io with the operating-system error on failure.
// Real files are opened with O_CLOEXEC; positional I/O loops until every byte moved.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorl/result.h"

namespace vorl::io {

class File {
 public:
  virtual ~File() = default;

  // Reads exactly buf.size() bytes at offset; a short file is Io UnexpectedEof.
  virtual Result<void> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset);
  // Reads up to buf.size() bytes at offset; returns the count (0 at or past the end).
  virtual Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  // Writes every byte of buf at offset, growing the file when needed.
  virtual Result<void> write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) = 0;
  // fdatasync: the data written so far, and the size, survive a crash.
  virtual Result<void> sync_data() = 0;
  // fsync: data and metadata.
  virtual Result<void> sync_all() = 0;
  // ftruncate.
  virtual Result<void> set_len(std::uint64_t len) = 0;
  virtual Result<std::uint64_t> len() = 0;
  // flock(LOCK_EX | LOCK_NB): fails at once (Io WouldBlock) when another holder has it.
  virtual Result<void> try_lock_exclusive() = 0;
};

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;      // create when missing
  bool create_new = false;  // fail with AlreadyExists when present
  bool truncate = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<std::shared_ptr<File>> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  // Reads a whole file.
  virtual Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) = 0;
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
  // mkdir -p
  virtual Result<void> create_dir_all(const std::filesystem::path& path) = 0;
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // Names (not paths) of the directory's entries, in directory order.
  virtual Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) = 0;
  // fsync of the directory itself, so that created, renamed and removed entries survive a crash.
  virtual Result<void> sync_dir(const std::filesystem::path& path) = 0;
};

// The process's real file system (POSIX).
FileSystem& real_fs();

}  // namespace vorl::io
