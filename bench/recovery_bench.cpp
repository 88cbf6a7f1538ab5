// Open (recovery) time against the size of the log written since the last snapshot: 16,
// 64 and 256 MiB of tree writes, the database released cleanly, then timed reopens that
// replay all of it (the snapshot that the release records is left out of the copy).
//
// Prints, per size, the replay rate (log bytes replayed / open time), the rate at which
// zlib's CRC-32 alone goes over the same bytes in memory, measured in the same run (every
// message must be checksummed, so that is the limit), their ratio (target: at least 0.5),
// the plain sequential read bandwidth of the file, and the time per MiB, which should stay
// flat as the log grows.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/config.h"
#include "vorl/config.h"
#include "vorl/db.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kValueLen = 2000;
constexpr int kOpens = 3;

vorl::Config config_at(const fs::path& dir) {
  vorl::Config config;
  config->path = dir;
  return config;
}

std::vector<std::uint8_t> key_of(std::uint64_t i) {
  std::vector<std::uint8_t> k(8);
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return k;
}

// Seconds to read the whole file sequentially in 1 MiB reads.
double read_seconds(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buf(kMiB);
  auto begin = Clock::now();
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  return secs;
}

void sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

// Seconds for zlib's CRC-32 over the whole file, held in memory, in one call per 1 MiB.
double crc_seconds(const fs::path& path) {
  std::vector<unsigned char> bytes(fs::file_size(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto begin = Clock::now();
  uLong crc = 0;
  for (std::size_t off = 0; off < done; off += kMiB) {
    crc = ::crc32(crc, bytes.data() + off, static_cast<uInt>(std::min<std::size_t>(kMiB, done - off)));
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  // Keeps the loop from being dropped.
  if (crc == 0x12345678) std::printf(" ");
  return secs;
}

}  // namespace

int main() {
  for (std::uint64_t mib : {16, 64, 256}) {
    const fs::path dir = fs::temp_directory_path() / ("recovery_bench." + std::to_string(::getpid()));
    fs::remove_all(dir);
    {
      auto db = vorl::config_open(config_at(dir));
      if (!db.ok()) {
        std::printf("open failed: %s\n", db.error().debug().c_str());
        return 1;
      }
      std::vector<std::uint8_t> value(kValueLen, 0x5A);
      for (std::uint64_t i = 0; i % 1000 != 0 || fs::file_size(dir / "db") < mib * kMiB; ++i) {
        value[i % kValueLen] = static_cast<std::uint8_t>(i);
        if (!db->default_tree().insert(key_of(i), value).ok()) return 1;
      }
    }
    const double log_bytes = static_cast<double>(fs::file_size(dir / "db"));
    // Every timed open replays the same log: a copy of the directory as it was released.
    const fs::path pristine = dir.string() + ".pristine";
    fs::remove_all(pristine);
    fs::copy(dir, pristine, fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(pristine)) {
      if (entry.path().filename().string().starts_with("snap.")) fs::remove(entry.path());
    }

    double best_open = 1e30, best_read = 1e30, best_crc = 1e30;
    for (int n = 0; n < kOpens; ++n) {
      fs::remove_all(dir);
      fs::copy(pristine, dir, fs::copy_options::recursive);
      // The copy leaves the log's pages dirty; the open syncs the log once, and that sync
      // would otherwise time the write-back of the whole copy rather than the replay.
      sync_file(dir / "db");
      best_read = std::min(best_read, read_seconds(dir / "db"));
      best_crc = std::min(best_crc, crc_seconds(dir / "db"));
      auto begin = Clock::now();
      auto db = vorl::config_open(config_at(dir));
      const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
      if (!db.ok()) {
        std::printf("reopen failed: %s\n", db.error().debug().c_str());
        return 1;
      }
      best_open = std::min(best_open, secs);
    }
    const double replay_rate = log_bytes / best_open;
    const double read_rate = log_bytes / best_read;
    const double crc_rate = log_bytes / best_crc;
    std::printf(
        "log %4llu MiB: replay %8.1f MB/s, CRC-32 %8.1f MB/s, ratio replay / CRC-32 %.2f, sequential read %8.1f "
        "MB/s, %.2f ms per MiB\n",
        static_cast<unsigned long long>(mib), replay_rate / 1e6, crc_rate / 1e6, replay_rate / crc_rate,
        read_rate / 1e6, best_open * 1e3 / (log_bytes / kMiB));
    fs::remove_all(dir);
    fs::remove_all(pristine);
  }
  return 0;
}
