#pragma once
// The engine's configuration (`Config`, a shared handle to `Inner`), the paths derived
// from it, and the settings file "conf" that pins three of its values to a database.
//
// Settings file "conf" in the database directory, written once by the first open:
//
//   "segment_size: " <decimal> "\n"
//   "use_compression: " ("true" | "false") "\n"
//   "version: " <major> "." <minor> "\n"
//   crc32 of all the text bytes above, 4 bytes little-endian, as computed
//
// 58 + 4 = 62 bytes for the defaults. It is written to "conf.tmp", synced and renamed over
// "conf", and the directory is synced, so a crash leaves either no "conf" (written again by
// the next open) or a complete one. A "conf" of 8 bytes or less counts as missing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };
std::string_view mode_name(Mode mode) noexcept;

// The engine's own default database directory.
inline constexpr std::string_view kDefaultPath = "default.vorl";
// The on-disk format version: the first two numbers of the engine's version "0.34.7".
inline constexpr std::pair<std::uint64_t, std::uint64_t> kFormatVersion{0, 34};

inline constexpr std::uint64_t kMinSegmentSize = 256;
inline constexpr std::uint64_t kMaxSegmentSize = 16 * 1024 * 1024;
inline constexpr std::string_view kSettingsFileName = "conf";
inline constexpr std::string_view kSettingsTempFileName = "conf.tmp";
// A "conf" this short or shorter is taken as missing and written afresh.
inline constexpr std::uint64_t kSettingsMinBytes = 8;

// The first error met by a background log writer; set once, and a copy handed to every
// later caller. Reads take no lock until an error is stored.
class GlobalError {
 public:
  // Keeps `error` unless one is stored already.
  void set(DbError error);
  // A copy of the stored error, if any.
  std::optional<DbError> get() const;
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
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

// The configuration of an open database and its open, locked log file "db".
struct RunningConfig {
  Config inner;
  std::shared_ptr<io::File> file;

  Inner* operator->() const noexcept { return inner.operator->(); }
  // "RunningConfig { inner: Config(..), file: File }"
  std::string debug() const;
};

// The checks an open makes before it touches the disk: Unsupported with the failed check's
// text, the first that fails.
Result<void> validate_config(const Inner& config);

// The directory that holds every file of the database: tmp_path for a temporary database
// whose path is the default, else path.
std::filesystem::path database_dir(const Inner& config);
// database_dir / "blobs" / lsn in decimal.
std::filesystem::path blob_file_path(const Inner& config, Lsn lsn);

// Stores the first background error of the configuration; later ones are dropped.
void set_global_error(const Inner& config, DbError error);

// The values read back from "conf".
struct StoredSettings {
  std::uint64_t segment_size = 0;
  bool use_compression = false;
  std::pair<std::uint64_t, std::uint64_t> version{0, 0};
  bool operator==(const StoredSettings&) const = default;
};

// The whole "conf" file for the configuration: text and checksum.
std::vector<std::uint8_t> settings_file_bytes(const Inner& config);

// Parses the text part of "conf" (everything but the checksum).
Result<StoredSettings> read_persisted_config(std::span<const std::uint8_t> text);

// Compares "conf" in the database directory with the configuration, or writes it when it
// is missing or 8 bytes or shorter. A checksum mismatch is only a warning. Expects the
// directory to exist.
Result<void> check_settings_file(const Inner& config, io::FileSystem& fs = io::real_fs());

}  // namespace vorl
