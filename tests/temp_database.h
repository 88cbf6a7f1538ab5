#pragma once
// A database in a directory of its own for one test, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/vorl.h"
#include "vorl/config.h"

namespace tallowbrine::testing_support {

class TempDatabase {
 public:
  // The directory is named after `suite`, the process and the running test.
  explicit TempDatabase(std::string_view suite)
      : dir_(std::filesystem::temp_directory_path() /
             (std::string(suite) + "." + std::to_string(::getpid()) + "." +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir_);
    vorl::Config config;
    config->path = dir_;
    auto db = vorl::config_open(config);
    if (!db.ok()) {
      ADD_FAILURE() << db.error().debug();
      return;
    }
    storage_.emplace(std::move(db).value());
  }
  ~TempDatabase() {
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  bool ok() const { return storage_.has_value(); }
  storage::Storage& storage() { return *storage_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
};

}  // namespace tallowbrine::testing_support
