/*
 * Opens the store on construction and hands it out as a const reference; a failed open is recorded
 * as a test failure and leaves ok() false, so callers check ok() before storage().
 */
#pragma once
// A fresh database in a directory of its own for one test, removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "storage/vorl.h"
#include "vorl/config.h"

namespace tallowbrine::testing {

class TempDb {
 public:
  explicit TempDb(const std::string& prefix) {
    // current_test_info() is null outside a running test, so build this inside a test or as a
    // fixture member.
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  ~TempDb() {
    // The store has to close before its directory is deleted; left to member destruction, it would
    // close only after this body.
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  bool ok() const { return storage_.has_value(); }
  const storage::Storage& storage() const { return *storage_; }

 private:
  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
};

}  // namespace tallowbrine::testing
