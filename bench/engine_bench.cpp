// The engine against the embedded stores a user would pick instead, in one run on the same
// disk: RocksDB (WAL on, no sync per write), LMDB (no sync per commit, one transaction per
// write) and LevelDB (no sync per write), each with its usual settings otherwise.
//
// Shape: TB_ENGINE_BENCH_KEYS keys (default 1,000,000) of 16 bytes with 100-byte values.
// TB_ENGINE_BENCH_ENGINES (comma-separated names, default all) runs only some stores;
// TB_ENGINE_BENCH_PASSES (default 2) how often each runs (see main).
// Phases: sequential fill (fresh store), random fill (fresh store), the store's size on
// disk after it, random read, random read from 4 threads, sequential scan, random delete,
// and a random fill from 4 threads (fresh store; each thread puts every 4th key of the
// random order, through the store's own way of taking concurrent writes: vorl's and the
// LSMs' writers run side by side, LMDB's write transactions queue on its writer lock);
// and the peak resident memory of the process over the single-thread phases. Every store
// runs in a child process of its own, so memory peaks do not mix.
//
// Prints ops/s per store and phase, then one ratio line per phase and peer: vorl / peer
// (throughput: above 1 is faster; size and memory: above 1 is bigger), and vorl's 4-thread
// fill against its own single-thread random fill.
// TB_ENGINE_BENCH_MARKS set prints each phase's start and end on standard error as
// CLOCK_MONOTONIC seconds, to slice a `perf record -k CLOCK_MONOTONIC` profile by phase.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vorl/config.h"
#include "vorl/db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kValueLen = 100;
constexpr int kReadThreads = 4;
// LMDB maps its file; this bounds it (sparse, only what is written takes disk).
constexpr std::size_t kLmdbMapSize = 8ull << 30;

std::size_t key_count() {
  const char* text = std::getenv("TB_ENGINE_BENCH_KEYS");
  return text ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

std::string key_of(std::uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

class Store {
 public:
  virtual ~Store() = default;
  virtual void put(const std::string& key, const std::string& value) = 0;
  virtual bool get(const std::string& key) = 0;
  virtual void del(const std::string& key) = 0;
  virtual std::size_t scan() = 0;
  // Makes what was written durable, so its size on disk can be measured.
  virtual void settle() {}
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "engine_bench: %s failed\n", what);
    std::exit(2);
  }
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class VorlStore final : public Store {
 public:
  explicit VorlStore(const fs::path& dir) {
    vorl::Config config;
    config->path = dir;
    auto db = vorl::config_open(config);
    check(db.ok(), "vorl open");
    db_.emplace(std::move(db).value());
  }
  void put(const std::string& k, const std::string& v) override {
    check(db_->default_tree().insert(bytes(k), bytes(v)).ok(), "vorl insert");
  }
  bool get(const std::string& k) override {
    auto r = db_->default_tree().get(bytes(k));
    check(r.ok(), "vorl get");
    return r.value().has_value();
  }
  void del(const std::string& k) override { check(db_->default_tree().remove(bytes(k)).ok(), "vorl remove"); }
  std::size_t scan() override {
    vorl::RangeIter it = db_->default_tree().prefix_range({});
    std::size_t n = 0;
    for (;;) {
      auto r = it.next();
      check(r.ok(), "vorl scan");
      if (!r.value()) return n;
      ++n;
    }
  }
  void settle() override { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }  // past a flush period

 private:
  std::optional<vorl::Db> db_;
};

// RocksDB and LevelDB share one API shape.
template <typename DbT, typename OptionsT, typename ReadT, typename WriteT>
class LsmStore final : public Store {
 public:
  explicit LsmStore(const fs::path& dir) {
    OptionsT options;
    options.create_if_missing = true;
    DbT* db = nullptr;
    check(DbT::Open(options, dir.string(), &db).ok(), "open");
    db_.reset(db);
  }
  void put(const std::string& k, const std::string& v) override { check(db_->Put(WriteT(), k, v).ok(), "put"); }
  bool get(const std::string& k) override {
    std::string v;
    return db_->Get(ReadT(), k, &v).ok();
  }
  void del(const std::string& k) override { check(db_->Delete(WriteT(), k).ok(), "delete"); }
  std::size_t scan() override {
    std::unique_ptr<std::remove_pointer_t<decltype(db_->NewIterator(ReadT()))>> it(db_->NewIterator(ReadT()));
    std::size_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    return n;
  }
  void settle() override {
    if constexpr (std::is_same_v<DbT, rocksdb::DB>) {
      check(db_->Flush(rocksdb::FlushOptions()).ok(), "flush");
    } else {
      db_->CompactRange(nullptr, nullptr);
    }
  }

 private:
  std::unique_ptr<DbT> db_;
};
using RocksStore = LsmStore<rocksdb::DB, rocksdb::Options, rocksdb::ReadOptions, rocksdb::WriteOptions>;
using LevelStore = LsmStore<leveldb::DB, leveldb::Options, leveldb::ReadOptions, leveldb::WriteOptions>;

class LmdbStore final : public Store {
 public:
  explicit LmdbStore(const fs::path& dir) {
    check(mdb_env_create(&env_) == 0, "mdb_env_create");
    check(mdb_env_set_mapsize(env_, kLmdbMapSize) == 0, "mdb_env_set_mapsize");
    check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644) == 0, "mdb_env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_) == 0, "mdb_dbi_open");
    check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
  }
  ~LmdbStore() override { mdb_env_close(env_); }
  void put(const std::string& k, const std::string& v) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
    check(mdb_put(txn, dbi_, &key, &val, 0) == 0, "mdb_put");
    check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
  }
  bool get(const std::string& k) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) == 0, "mdb_txn_begin");
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    const bool found = mdb_get(txn, dbi_, &key, &val) == 0;
    mdb_txn_abort(txn);
    return found;
  }
  void del(const std::string& k) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    mdb_del(txn, dbi_, &key, nullptr);
    check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
  }
  std::size_t scan() override {
    MDB_txn* txn;
    MDB_cursor* cursor;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) == 0, "mdb_txn_begin");
    check(mdb_cursor_open(txn, dbi_, &cursor) == 0, "mdb_cursor_open");
    MDB_val key, val;
    std::size_t n = 0;
    for (int rc = mdb_cursor_get(cursor, &key, &val, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT)) ++n;
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return n;
  }
  void settle() override { check(mdb_env_sync(env_, 1) == 0, "mdb_env_sync"); }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

enum Phase { kSeqFill, kRandFill, kRandRead, kRandRead4, kScan, kRandDelete, kRandFill4, kPhases };
const char* const kPhaseNames[kPhases] = {"sequential fill", "random fill",   "random read",   "random read x4",
                                          "sequential scan", "random delete", "random fill x4"};
constexpr int kWriteThreads = 4;

struct Figures {
  double ops[kPhases] = {};  // per second
  double disk_mb = 0;
  double peak_rss_mb = 0;
};

std::unique_ptr<Store> make(int engine, const fs::path& dir) {
  fs::create_directories(dir);
  switch (engine) {
    case 0: return std::make_unique<VorlStore>(dir);
    case 1: return std::make_unique<RocksStore>(dir);
    case 2: return std::make_unique<LmdbStore>(dir);
    default: return std::make_unique<LevelStore>(dir);
  }
}
const char* const kEngineNames[] = {"vorl", "rocksdb", "lmdb", "leveldb"};
constexpr int kEngines = 4;

double dir_mb(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += static_cast<std::uintmax_t>(entry.file_size());
  }
  return static_cast<double>(total) / (1024.0 * 1024.0);
}

void mark(Phase phase, const char* edge) {
  static const bool wanted = std::getenv("TB_ENGINE_BENCH_MARKS") != nullptr;
  if (!wanted) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "mark %s %s %lld.%06ld\n", kPhaseNames[phase], edge, static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000);
}

template <typename F>
double rate(Phase phase, std::size_t ops, F&& body) {
  mark(phase, "start");
  const auto start = Clock::now();
  body();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mark(phase, "end");
  return static_cast<double>(ops) / seconds;
}

// Runs body(t) on `threads` threads at once and waits for all of them.
template <typename F>
void on_threads(int threads, F&& body) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([&body, t] { body(t); });
  for (auto& th : running) th.join();
}

Figures run_engine(int engine, const fs::path& root) {
  const std::size_t n = key_count();
  const std::string value(kValueLen, 'v');
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(1);
  std::shuffle(order.begin(), order.end(), rng);
  Figures f;
  {
    auto store = make(engine, root / "seq");
    f.ops[kSeqFill] = rate(kSeqFill, n, [&] {
      for (std::uint64_t i = 0; i < n; ++i) store->put(key_of(i), value);
    });
  }
  fs::remove_all(root / "seq");
  auto store = make(engine, root / "rand");
  f.ops[kRandFill] = rate(kRandFill, n, [&] {
    for (std::uint64_t i : order) store->put(key_of(i), value);
  });
  store->settle();
  f.disk_mb = dir_mb(root / "rand");
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t found = 0;
  f.ops[kRandRead] = rate(kRandRead, n, [&] {
    for (std::uint64_t i : order) found += store->get(key_of(i));
  });
  check(found == n, "reading back every key");
  std::atomic<std::size_t> found4{0};
  f.ops[kRandRead4] = rate(kRandRead4, n, [&] {
    on_threads(kReadThreads, [&](int t) {
      std::size_t mine = 0;
      for (std::size_t i = t; i < n; i += kReadThreads) mine += store->get(key_of(order[i]));
      found4 += mine;
    });
  });
  check(found4 == n, "reading back every key from 4 threads");
  std::size_t scanned = 0;
  f.ops[kScan] = rate(kScan, n, [&] { scanned = store->scan(); });
  check(scanned == n, "scanning every key");
  std::shuffle(order.begin(), order.end(), rng);
  f.ops[kRandDelete] = rate(kRandDelete, n, [&] {
    for (std::uint64_t i : order) store->del(key_of(i));
  });
  store.reset();
  fs::remove_all(root / "rand");
  // The memory figure covers the single-thread phases, as it always has; the 4-thread fill
  // that follows builds a second store in a process that already holds the first one's
  // freed memory.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  f.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  store = make(engine, root / "rand4");
  std::shuffle(order.begin(), order.end(), rng);
  f.ops[kRandFill4] = rate(kRandFill4, n, [&] {
    on_threads(kWriteThreads, [&](int t) {
      for (std::size_t i = t; i < n; i += kWriteThreads) store->put(key_of(order[i]), value);
    });
  });
  found = 0;
  for (std::uint64_t i = 0; i < n; ++i) found += store->get(key_of(i));
  check(found == n, "reading back every key of the 4-thread fill");
  store.reset();
  return f;
}

// Runs one engine in a child process; its figures come back through a pipe.
bool run_in_child(int engine, const fs::path& root, Figures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f = run_engine(engine, root);
    const bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const bool read_all = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int passes_wanted() {
  const char* text = std::getenv("TB_ENGINE_BENCH_PASSES");
  const int n = text ? std::atoi(text) : 2;
  return n > 0 ? n : 1;
}

// The better of two runs of one store: the higher rate, the smaller size.
Figures best_of(const Figures& a, const Figures& b) {
  Figures out;
  for (int p = 0; p < kPhases; ++p) out.ops[p] = std::max(a.ops[p], b.ops[p]);
  out.disk_mb = std::min(a.disk_mb, b.disk_mb);
  out.peak_rss_mb = std::min(a.peak_rss_mb, b.peak_rss_mb);
  return out;
}

bool selected(const char* name) {
  const char* list = std::getenv("TB_ENGINE_BENCH_ENGINES");
  if (list == nullptr || *list == '\0') return true;
  const std::string padded = "," + std::string(list) + ",";
  return padded.find("," + std::string(name) + ",") != std::string::npos;
}

}  // namespace

int main() {
  const fs::path root = fs::path(std::getenv("TB_ENGINE_BENCH_DIR") ? std::getenv("TB_ENGINE_BENCH_DIR") : "engine_bench.tmp");
  Figures figures[kEngines];
  bool ran[kEngines] = {};
  std::printf("%zu keys of 16 bytes, %zu-byte values, under %s\n", key_count(), kValueLen, root.c_str());
  std::printf("durability: vorl writes to its log buffers, written and synced every 500 ms; rocksdb and leveldb\n"
              "log every write, no sync per write; lmdb one transaction per write, MDB_NOSYNC\n");
  // The machine may be shared: a load that changes while the stores run one after the
  // other would favour whichever ran in the quiet part. So every store runs once per pass,
  // the passes in alternating order, and each figure is the store's best over the passes.
  const int passes = passes_wanted();
  std::printf("%d passes, stores in alternating order; each figure is the store's best\n", passes);
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < kEngines; ++i) {
      const int e = pass % 2 == 0 ? i : kEngines - 1 - i;
      if (!selected(kEngineNames[e])) continue;
      fs::remove_all(root);
      Figures f;
      const bool ok = run_in_child(e, root / kEngineNames[e], f);
      fs::remove_all(root);
      if (!ok) {
        std::printf("%s: failed\n", kEngineNames[e]);
        continue;
      }
      figures[e] = ran[e] ? best_of(figures[e], f) : f;
      ran[e] = true;
    }
  }
  std::printf("\n%-16s", "ops/s");
  for (int e = 0; e < kEngines; ++e) std::printf("%14s", kEngineNames[e]);
  std::printf("\n");
  for (int p = 0; p < kPhases; ++p) {
    std::printf("%-16s", kPhaseNames[p]);
    for (int e = 0; e < kEngines; ++e) std::printf("%14.0f", figures[e].ops[p]);
    std::printf("\n");
  }
  std::printf("%-16s", "disk MiB");
  for (int e = 0; e < kEngines; ++e) std::printf("%14.1f", figures[e].disk_mb);
  std::printf("\n%-16s", "peak RSS MiB");
  for (int e = 0; e < kEngines; ++e) std::printf("%14.1f", figures[e].peak_rss_mb);
  std::printf("\n\n");
  if (!ran[0]) return selected(kEngineNames[0]) ? 1 : 0;
  for (int e = 1; e < kEngines; ++e) {
    if (!ran[e]) continue;
    for (int p = 0; p < kPhases; ++p) {
      std::printf("ratio vorl / %-8s %-16s = %.2fx\n", kEngineNames[e], kPhaseNames[p],
                  figures[0].ops[p] / figures[e].ops[p]);
    }
    std::printf("ratio vorl / %-8s %-16s = %.2fx (size)\n", kEngineNames[e], "disk after fill",
                figures[0].disk_mb / figures[e].disk_mb);
    std::printf("ratio vorl / %-8s %-16s = %.2fx (size)\n", kEngineNames[e], "peak memory",
                figures[0].peak_rss_mb / figures[e].peak_rss_mb);
  }
  std::printf("ratio vorl %s / vorl %s = %.2fx\n", kPhaseNames[kRandFill4], kPhaseNames[kRandFill],
              figures[0].ops[kRandFill4] / figures[0].ops[kRandFill]);
  return 0;
}
