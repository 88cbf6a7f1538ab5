#pragma once
// The engine's configuration: `Config`, a shared handle to the record `Inner` whose fields
// are the engine's settings with their defaults. Set its fields before the first open; from
// then on it is shared with the open database and read only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorl/result.h"

namespace vorl {

enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };
std::string_view mode_name(Mode mode) noexcept;

// The engine's own default database directory.
inline constexpr std::string_view kDefaultPath = "default.vorl";
// The on-disk format version: the first two numbers of the engine's version "0.34.7".
inline constexpr std::pair<std::uint64_t, std::uint64_t> kFormatVersion{0, 34};

// The first error met by a background log writer; set once, and a copy handed to every
// later caller. Reads take no lock until an error is stored.
class GlobalError {
 public:
  // Keeps `error` unless one is stored already.
  void set(DbError error);
  // A copy of the stored error, if any.
  std::optional<DbError> get() const;
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // Forgets the stored error (a new open of the database starts without one).
  void clear();
  // "None" or "Some(<error debug>)".
  std::string debug() const;

 private:
  std::atomic<bool> set_{false};  // publishes error_
  mutable std::mutex mutex_;
  std::optional<DbError> error_;  // guarded by mutex_
};

// The configuration record. Fields in declared order (the order of its debug text); the
// values are the engine's defaults.
struct Inner {
  std::uint64_t cache_capacity = 1024ull * 1024 * 1024;
  // Period of the flusher thread; none: no flusher.
  std::optional<std::uint64_t> flush_every_ms = 500;
  std::uint64_t segment_size = 512 * 1024;
  std::filesystem::path path{std::string(kDefaultPath)};
  bool create_new = false;
  Mode mode = Mode::LowSpace;
  // Lives in tmp_path when path is the default, skips syncs, and is removed with the
  // last configuration reference.
  bool temporary = false;
  bool use_compression = false;
  std::int32_t compression_factor = 5;
  bool print_profile_on_drop = false;
  std::uint64_t idgen_persist_interval = 1'000'000;
  std::pair<std::uint64_t, std::uint64_t> version = kFormatVersion;
  std::filesystem::path tmp_path;
  std::shared_ptr<GlobalError> global_error = std::make_shared<GlobalError>();

  // Generates tmp_path: the temporary directory joined with "pagecache.tmp." and a salt of
  // the time, the process id and a per-process counter.
  Inner();
  // release_config: removes the directory of a temporary database.
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  std::string debug() const;
};

// The shared handle of the configuration. Set its fields before the first open; from then
// on it is shared with the open database and read only.
class Config {
 public:
  Config() : inner_(std::make_shared<Inner>()) {}

  Inner* operator->() const noexcept { return inner_.get(); }
  Inner& operator*() const noexcept { return *inner_; }
  long use_count() const noexcept { return inner_.use_count(); }

  // "Config(Inner { .. })"
  std::string debug() const;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorl
