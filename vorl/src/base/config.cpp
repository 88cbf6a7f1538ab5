/*
 * Validates a configuration, ties three of its values to a database directory through the settings
 * file, and keeps the first background error. The main path is check_settings_file: it reads the
 * file, parses its text with read_persisted_config and compares the result with the configuration,
 * while an absent or too short file is written from settings_file_bytes instead. Missing or
 * unreadable values give a corruption error, differing ones an unsupported error. The same
 * database_dir decides where the file lives and what a temporary Inner removes when it is
 * destroyed, so the two stay in step.
 */
#include "base/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <system_error>

#include "base/metrics.h"
#include "base/serialization.h"
#include "platform/crc32.h"
#include "platform/debug_text.h"
#include "vorl/log.h"
#include "vorl/utf8.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::config";

std::atomic<std::uint64_t> g_config_counter{0};

// Digits come out lowest first, so each is put in at the front. Zero is answered apart because the
// loop would leave an empty string.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

std::filesystem::path generate_tmp_path() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The clock starts at bit 48, the process id at bit 16, and the counter fills the low 16 bits.
  // Two records made by one process in the same nanosecond therefore still get different names.
  // The widest sum needs about 112 bits, hence the 128-bit type.
  unsigned __int128 salt = static_cast<unsigned __int128>(static_cast<std::uint64_t>(nanos)) << 48;
  salt += static_cast<unsigned __int128>(static_cast<std::uint64_t>(::getpid())) << 16;
  salt += g_config_counter.fetch_add(1);
  return dir / ("pagecache.tmp." + u128_decimal(salt));
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// An unsigned decimal that fits 64 bits, with at most one leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of 5
    // gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

DbError corruption_logged(const std::string& text) {
  VORL_ERROR(kTarget, "{}", text);
  return DbError::corruption();
}

// Separates a file that is absent, which may be created, from every other failure to open, which
// must be reported.
bool is_not_found(const DbError& e) {
  const auto* io = e.get_if<DbError::Io>();
  return io != nullptr && io->error.kind() == IoErrorKind::NotFound;
}

// Reads what the file holds, however long it turns out to be.
Result<std::vector<std::uint8_t>> read_to_end(io::File& file) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[4096];
  for (;;) {
    // The bytes gathered so far are also the next file offset, so a short read just continues from
    // where it stopped; only a read of 0 bytes ends the loop.
    VORL_TRY_ASSIGN(std::size_t n, file.read_at(chunk, out.size()));
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// Writes "conf" so that a crash at any point leaves it either absent or complete.
Result<void> write_settings_file(const Inner& config, io::FileSystem& fs, const std::filesystem::path& dir) {
  const std::vector<std::uint8_t> bytes = settings_file_bytes(config);
  const auto tmp = dir / std::string(kSettingsTempFileName);
  const auto conf = dir / std::string(kSettingsFileName);
  {
    VORL_TRY_ASSIGN(auto file, fs.open(tmp, io::OpenOptions{.read = false, .write = true, .create = true,
                                                             .truncate = true}));
    VORL_TRY(file->write_all_at(bytes, 0));
    // The contents must be on disk before the rename, or a crash could leave the final name on a
    // file whose bytes were never stored. A temporary database skips both syncs, since its
    // directory is removed with its Inner.
    if (!config.temporary) VORL_TRY(file->sync_all());
  }
  VORL_TRY(fs.rename(tmp, conf));
  if (!config.temporary) VORL_TRY(fs.sync_dir(dir));
  return {};
}

}  // namespace

std::string_view mode_name(Mode mode) noexcept {
  return mode == Mode::HighThroughput ? "HighThroughput" : "LowSpace";
}

// The first error wins until clear() empties the slot. The flag is raised only after the error is
// in place.
void GlobalError::set(DbError error) {
  std::lock_guard lock(mutex_);
  if (error_.has_value()) return;
  error_ = std::move(error);
  set_.store(true, std::memory_order_release);
}

void GlobalError::clear() {
  std::lock_guard lock(mutex_);
  error_.reset();
  set_.store(false, std::memory_order_release);
}

std::optional<DbError> GlobalError::get() const {
  if (!is_set()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return error_->clone();
}

std::string GlobalError::debug() const {
  auto e = get();
  return e ? "Some(" + e->debug() + ")" : "None";
}

// Each new Inner gets its own temporary path, whether or not it is used; nothing is created on
// disk here.
Inner::Inner() : tmp_path(generate_tmp_path()) {}

Inner::~Inner() {
  // The engine records no statistics, so a profile has nothing to print; the record is
  // still built, as every other engine path expects it to exist.
  if (print_profile_on_drop) force_metrics();
  if (temporary) {
    // With temporary set and a path other than the default, this is the configured path itself,
    // and everything in it is removed. File system errors are dropped, as a destructor has no one
    // to report them to.
    const auto dir = database_dir(*this);
    VORL_DEBUG(kTarget, "removing temporary storage file {}", debug_quote_path(dir));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

std::string Inner::debug() const {
  return fmt::format(
      "Inner {{ cache_capacity: {}, flush_every_ms: {}, segment_size: {}, path: {}, create_new: {}, mode: {}, "
      "temporary: {}, use_compression: {}, compression_factor: {}, print_profile_on_drop: {}, "
      "idgen_persist_interval: {}, version: ({}, {}), tmp_path: {}, global_error: {} }}",
      cache_capacity, flush_every_ms ? fmt::format("Some({})", *flush_every_ms) : std::string("None"), segment_size,
      debug_quote_path(path), bool_text(create_new), mode_name(mode), bool_text(temporary), bool_text(use_compression),
      compression_factor, bool_text(print_profile_on_drop), idgen_persist_interval, version.first, version.second,
      debug_quote_path(tmp_path), global_error ? global_error->debug() : std::string("None"));
}

std::string Config::debug() const { return "Config(" + inner_->debug() + ")"; }

std::string RunningConfig::debug() const {
  return "RunningConfig { inner: " + inner.debug() + ", file: " + (file ? "File" : "None") + " }";
}

Result<void> validate_config(const Inner& c) {
  // A power of two has a single bit set, so 256 & 255 is 0 while 384 & 383 is 256. Zero needs its
  // own test because it would pass the mask. The order fixes the text returned: 300 fails here,
  // 128 only at the minimum below.
  if (c.segment_size == 0 || (c.segment_size & (c.segment_size - 1)) != 0) {
    return DbError::unsupported("segment_size should be a power of 2");
  }
  if (c.segment_size < kMinSegmentSize) {
    return DbError::unsupported("segment_size should be hundreds of kb at minimum, and we won't start if below 256");
  }
  if (c.segment_size > kMaxSegmentSize) return DbError::unsupported("segment_size should be <= 16mb");
  // A configuration that passes has compression off, yet the factor must still lie in 1 to 22.
  if (c.use_compression) return DbError::unsupported("the 'compression' feature must be enabled");
  if (c.compression_factor < 1) return DbError::unsupported("compression_factor must be >= 1");
  if (c.compression_factor > 22) return DbError::unsupported("compression_factor must be <= 22");
  if (c.idgen_persist_interval == 0) return DbError::unsupported("idgen_persist_interval must be above 0");
  return {};
}

std::filesystem::path database_dir(const Inner& c) {
  if (c.temporary && c.path == std::filesystem::path(std::string(kDefaultPath))) return c.tmp_path;
  return c.path;
}

void set_global_error(const Inner& c, DbError error) { c.global_error->set(std::move(error)); }

std::vector<std::uint8_t> settings_file_bytes(const Inner& c) {
  // The key names and the ": " separator must match what read_persisted_config looks up, or a file
  // written here could not be read back.
  const std::string text = fmt::format("segment_size: {}\nuse_compression: {}\nversion: {}.{}\n", c.segment_size,
                                       bool_text(c.use_compression), c.version.first, c.version.second);
  std::vector<std::uint8_t> out(text.begin(), text.end());
  // Taken before the buffer grows, so the checksum covers the text alone and not its own four
  // bytes.
  const std::uint32_t crc = crc32(out);
  out.resize(out.size() + 4);
  ByteWriter(std::span(out).last(4)).u32_le(crc);
  return out;
}

// Lines may come in any order, unknown keys are ignored, and a repeated key keeps its last value.
// An empty line has no separator and counts as corruption, but the newline that ends the text
// starts no further line.
Result<StoredSettings> read_persisted_config(std::span<const std::uint8_t> bytes) {
  const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::map<std::string, std::string, std::less<>> pairs;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? input.size() : nl + 1;
    // A carriage return is dropped only before a newline; on an unterminated last line it stays
    // part of the value.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!is_valid_utf8(line)) {
      VORL_ERROR(kTarget, "failed to parse persisted config as UTF-8. This changed in vorl version 0.29");
      return DbError::unsupported("failed to open database that may have been created using a vorl version earlier "
                                  "than 0.29");
    }
    const std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos) {
      return corruption_logged("failed to parse persisted config line: " + std::string(line));
    }
    std::string_view value = line.substr(sep + 2);
    const std::size_t second = value.find(": ");
    // Anything from a second separator on is cut off: "a: b: c" stores "b" under "a".
    if (second != std::string_view::npos) value = value.substr(0, second);
    pairs[std::string(line.substr(0, sep))] = std::string(value);
  }

  // The pointer refers into the map, so pairs must not change while it is in use. A missing key is
  // logged here, and the caller only has to return the error.
  auto required = [&](std::string_view key) -> const std::string* {
    auto it = pairs.find(key);
    if (it == pairs.end()) {
      VORL_ERROR(kTarget, "failed to retrieve required configuration parameter: {}", key);
      return nullptr;
    }
    return &it->second;
  };

  StoredSettings out;
  const std::string* seg = required("segment_size");
  if (seg == nullptr) return DbError::corruption();
  auto seg_value = parse_u64(*seg);
  if (!seg_value) return corruption_logged("failed to parse segment_size value: " + *seg);
  out.segment_size = *seg_value;

  const std::string* comp = required("use_compression");
  if (comp == nullptr) return DbError::corruption();
  if (*comp == "true") {
    out.use_compression = true;
  } else if (*comp == "false") {
    out.use_compression = false;
  } else {
    return corruption_logged("failed to parse use_compression value: " + *comp);
  }

  const std::string* ver = required("version");
  if (ver == nullptr) return DbError::corruption();
  const std::string_view v = *ver;
  const std::size_t dot = v.find('.');
  // Without a dot the whole text is tried as the major number, so "x" is reported as a bad major
  // version and "7" as a missing minor one.
  auto major = parse_u64(v.substr(0, dot));
  if (!major) return corruption_logged("failed to parse major version value from line: " + *ver);
  if (dot == std::string_view::npos) return corruption_logged("failed to parse minor version value: " + *ver);
  std::string_view rest = v.substr(dot + 1);
  // Stops at a second dot, so "1.2.3" reads as {1, 2} and the third part is not looked at.
  auto minor = parse_u64(rest.substr(0, rest.find('.')));
  if (!minor) return corruption_logged("failed to parse minor version value from line: " + *ver);
  out.version = {*major, *minor};
  return out;
}

Result<void> check_settings_file(const Inner& c, io::FileSystem& fs) {
  const auto dir = database_dir(c);
  const auto path = dir / std::string(kSettingsFileName);

  std::vector<std::uint8_t> bytes;
  {
    auto opened = fs.open(path, io::OpenOptions{.read = true});
    if (!opened.ok()) {
      // Only absence leads to a new file; a permission failure, say, goes back to the caller and
      // writes nothing.
      if (is_not_found(opened.error())) return write_settings_file(c, fs, dir);
      return std::move(opened).error();
    }
    auto& file = *opened.value();
    VORL_TRY_ASSIGN(std::uint64_t len, file.len());
    // A short file is not read at all: bytes stays empty and the size test below has it rewritten.
    // The length serves only for this test, as read_to_end finds the end by itself.
    if (len > kSettingsMinBytes) {
      VORL_TRY_ASSIGN(bytes, read_to_end(file));
    }
  }
  // The size is checked again on what was read: the file may have changed in between.
  if (bytes.size() <= kSettingsMinBytes) {
    VORL_WARN(kTarget, "empty/corrupt configuration file found");
    return write_settings_file(c, fs, dir);
  }

  // At least 9 bytes are present here, so taking off the 4 checksum bytes cannot underflow and
  // leaves at least 5 of text.
  const std::span<const std::uint8_t> text(bytes.data(), bytes.size() - 4);
  ByteReader stored_crc(std::span<const std::uint8_t>(bytes).last(4));
  // A mismatch does not stop the open; the parse and the comparisons below still decide.
  if (crc32(text) != stored_crc.u32_le().value()) {
    VORL_WARN(kTarget, "crc for settings file {} failed! can't verify that config is safe", debug_quote_path(path));
  }

  VORL_TRY_ASSIGN(StoredSettings stored, read_persisted_config(text));

  // The first difference decides the message: compression, then segment size, then version. None
  // of these branches changes the stored file.
  if (stored.use_compression != c.use_compression) {
    return DbError::unsupported(fmt::format(
        "cannot change compression values across restarts. old value of use_compression loaded from disk: {}, "
        "currently set value: {}.",
        bool_text(stored.use_compression), bool_text(c.use_compression)));
  }
  if (stored.segment_size != c.segment_size) {
    return DbError::unsupported(
        fmt::format("cannot change the io buffer size across restarts. please change it back to {}", stored.segment_size));
  }
  // Both numbers must be equal, so a stored minor version that is older or newer is refused as
  // well.
  if (stored.version != c.version) {
    return DbError::unsupported(fmt::format(
        "This database was created using pagecache version {}.{}, but our pagecache version is {}.{}. Please "
        "perform an upgrade using the vorl::Db::export and vorl::Db::import methods.",
        stored.version.first, stored.version.second, c.version.first, c.version.second));
  }
  return {};
}

}  // namespace vorl
