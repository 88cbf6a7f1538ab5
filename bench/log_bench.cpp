// Log throughput: reservations of 64 B, 1 KiB and 64 KiB messages from 1, 2, 4 and 8
// threads, made durable by the flusher (and a final flush), against the best the disk does
// with the same bytes: one thread writing them sequentially in large pwrites into a fresh
// file and syncing once at the end (the best of a few chunk sizes, with and without
// write-behind).
//
// Prints, per case, log MB/s, raw MB/s and their ratio (log / raw).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/config.h"
#include "flusher.h"
#include "pagecache/iobuf.h"
#include "pagecache/logger.h"
#include "pagecache/segment.h"
#include "pagecache/snapshot.h"
#include "platform/epoch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of message bodies written per case.
constexpr std::uint64_t kBytesPerCase = 64ull * 1024 * 1024;
constexpr std::uint64_t kSegmentSize = 512 * 1024;
constexpr std::uint64_t kFlushEveryMs = 500;

class Body final : public vorl::MessageBody {
 public:
  explicit Body(std::size_t len) : bytes_(len, 0x5A) {}
  std::size_t size() const override { return bytes_.size(); }
  void write(vorl::ByteWriter& out) const override { out.bytes(bytes_); }
  std::string debug() const override { return "bench"; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("log_bench.") + name + "." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "blobs");
  return dir;
}

// MB/s of writing `total` bytes sequentially into a fresh file in pwrites of `chunk_len`
// bytes, then one fdatasync, from one thread. With `write_behind` each chunk's writeback
// starts as soon as it is written (sync_file_range), so the disk works while the next
// chunk is copied; the one sync at the end still waits for all of it.
double raw_mb_per_s_with(std::uint64_t total, std::size_t chunk_len, bool write_behind) {
  auto dir = fresh_dir("raw");
  int fd = ::open((dir / "raw").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::vector<std::uint8_t> chunk(chunk_len, 0x5A);
  bool ok = true;
  auto begin = Clock::now();
  for (std::uint64_t off = 0; ok && off < total; off += chunk.size()) {
    ok = ::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(chunk.size());
    if (ok && write_behind) {
      ok = ::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(chunk.size()), SYNC_FILE_RANGE_WRITE) == 0;
    }
  }
  ok = ok && ::fdatasync(fd) == 0;
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  std::filesystem::remove_all(dir);
  return ok ? static_cast<double>(total) / 1e6 / secs : 0;
}

// The raw baseline: the best of segment-sized and 4 MiB writes, each with and without
// write-behind.
double raw_mb_per_s(std::uint64_t total) {
  double best = 0;
  for (std::size_t chunk_len : {static_cast<std::size_t>(kSegmentSize), std::size_t{4} << 20}) {
    for (bool write_behind : {false, true}) best = std::max(best, raw_mb_per_s_with(total, chunk_len, write_behind));
  }
  return best;
}

// MB/s of `threads` writers reserving and completing messages of `len` bytes until
// kBytesPerCase is in the log and durable.
double log_mb_per_s(int threads, std::size_t len) {
  auto dir = fresh_dir("log");
  vorl::Config config;
  config->path = dir;
  config->segment_size = kSegmentSize;
  auto file = vorl::io::real_fs().open(dir / "db", vorl::io::OpenOptions{true, true, true, false, false});
  if (!file.ok()) return 0;
  vorl::RunningConfig running{config, *file};
  auto cleaner = std::make_shared<vorl::SegmentCleaner>();
  auto accountant = vorl::SegmentAccountant::start(running, vorl::Snapshot{}, cleaner);
  if (!accountant.ok()) return 0;
  auto iobufs = vorl::IoBufs::start(running, vorl::LogStartPoint{}, std::move(accountant).value(), cleaner);
  if (!iobufs.ok()) return 0;
  auto log = std::make_unique<vorl::Log>(*iobufs);
  auto flusher = vorl::Flusher::start(
      "log flusher", *iobufs,
      [](vorl::PageId, vorl::LogOffset, std::span<const vorl::PageId>) { return vorl::Result<void>(); }, kFlushEveryMs);

  const std::uint64_t per_thread = kBytesPerCase / len / static_cast<std::uint64_t>(threads);
  Body body(len);
  std::atomic<bool> failed{false};
  auto begin = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        vorl::epoch::Guard guard = vorl::epoch::pin();
        auto r = log->reserve_message(vorl::MessageKind::InlineNode, 2 + static_cast<vorl::PageId>(t), body, false);
        if (!r.ok() || !r->complete().ok()) {
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  bool flushed = log->flush().ok();
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  flusher.reset();
  log.reset();
  std::filesystem::remove_all(dir);
  if (failed || !flushed) return 0;
  return static_cast<double>(per_thread * static_cast<std::uint64_t>(threads) * len) / 1e6 / secs;
}

void BM_Log(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::size_t len = static_cast<std::size_t>(state.range(1));
  double log_rate = 0, raw_rate = 0;
  for (auto _ : state) {
    log_rate = log_mb_per_s(threads, len);
    raw_rate = raw_mb_per_s(kBytesPerCase);
  }
  state.counters["log_MBps"] = log_rate;
  state.counters["raw_MBps"] = raw_rate;
  state.counters["ratio"] = raw_rate > 0 ? log_rate / raw_rate : 0;
  std::printf("log %2d threads, %6zu B messages: %8.1f MB/s, raw %8.1f MB/s, ratio %.2f\n", threads, len, log_rate,
              raw_rate, raw_rate > 0 ? log_rate / raw_rate : 0.0);
}

BENCHMARK(BM_Log)
    ->ArgsProduct({{1, 2, 4, 8}, {64, 1024, 64 * 1024}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
