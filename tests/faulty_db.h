#pragma once
// A database whose disk fails on demand, for the relay's tests of storage failures. It lives
// on the engine's in-memory FaultFs and runs no flusher, so nothing becomes durable unless a
// flush (or the release of the last handle) makes it so.
//
//   fail_writes()   every later write fails: the engine's sticky log error is set
//   reopen()        releases this fixture's handle and opens the database again; every tree
//                   page then waits on disk, so that after fail_reads() every read fails
//   power_loss()    what was not made durable is gone; then opens again
//   heal()          clears every injected fault
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "db.h"
#include "storage/vorl.h"
#include "testing/fault_fs.h"
#include "vorl/config.h"

namespace tallowbrine::testing {

class FaultyDb {
 public:
  FaultyDb() { open(); }

  bool ok() const { return storage_.has_value(); }
  const storage::Storage& storage() const { return *storage_; }

  void fail_writes() { config_->global_error->set(vorl::DbError::io(vorl::IoError::os(ENOSPC))); }
  void fail_reads() { fs_.fail_always(vorl::io::FaultFs::Op::Read); }
  void heal() {
    config_->global_error->clear();
    fs_.clear_faults();
  }
  // Other handles of the database must be gone: they hold its lock.
  void reopen() {
    storage_.reset();
    open();
  }
  // Other handles of the database die with the disk.
  void power_loss() {
    storage_.reset();
    fs_.crash();
    open();
  }

 private:
  void open() {
    config_ = vorl::Config();
    config_->path = "/db";
    config_->flush_every_ms = std::nullopt;
    auto db = vorl::open_db(config_, fs_);
    if (!db.ok()) {
      ADD_FAILURE() << db.error().debug();
      return;
    }
    storage_.emplace(std::move(db).value());
  }

  vorl::io::FaultFs fs_;
  vorl::Config config_;
  std::optional<storage::Storage> storage_;
};

}  // namespace tallowbrine::testing
