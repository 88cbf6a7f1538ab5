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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "vorl/config.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

inline constexpr std::uint64_t kMinSegmentSize = 256;
inline constexpr std::uint64_t kMaxSegmentSize = 16 * 1024 * 1024;
inline constexpr std::string_view kSettingsFileName = "conf";
inline constexpr std::string_view kSettingsTempFileName = "conf.tmp";
// A "conf" this short or shorter is taken as missing and written afresh.
inline constexpr std::uint64_t kSettingsMinBytes = 8;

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
