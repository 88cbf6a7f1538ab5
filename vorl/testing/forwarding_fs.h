#pragma once
// A FileSystem that passes every call to another one: a test derives from it and overrides
// only the calls it watches or bends (records the directories synced, holds an open).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace vorl::testing {

class ForwardingFs : public io::FileSystem {
 public:
  explicit ForwardingFs(io::FileSystem& inner) : inner_(inner) {}

  Result<std::shared_ptr<io::File>> open(const std::filesystem::path& path, const io::OpenOptions& options) override {
    return inner_.open(path, options);
  }
  Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) override {
    return inner_.read_file(path);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_.rename(from, to);
  }
  Result<void> remove_file(const std::filesystem::path& path) override { return inner_.remove_file(path); }
  Result<void> create_dir_all(const std::filesystem::path& path) override { return inner_.create_dir_all(path); }
  Result<bool> exists(const std::filesystem::path& path) override { return inner_.exists(path); }
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override {
    return inner_.list_dir(path);
  }
  Result<void> sync_dir(const std::filesystem::path& path) override { return inner_.sync_dir(path); }

 protected:
  io::FileSystem& inner_;
};

}  // namespace vorl::testing
