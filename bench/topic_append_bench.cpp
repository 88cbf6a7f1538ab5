// How a topic's messages cost the engine: keys appended in order under one prefix (the
// relay's post), so the last leaf splits every few appends, and the same keys taken from
// the front (the relay's take: the next key after the topic's offset 0, then its remove).
// Each figure is set against a plain insert of the same keys in random order, measured in
// the same run, so a change in what a split costs shows as a change in the ratio.
//
// TB_TOPIC_BENCH_ITERATIONS fixes the number of operations of each benchmark, so that two
// builds do the same work: under callgrind (`TB_TOPIC_BENCH_ITERATIONS=20000 valgrind
// --tool=callgrind build/rel/bench/topic_append_bench --benchmark_filter=Append`) the
// inclusive cost of split_overfull_node divided by its calls is what one split costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "vorl/config.h"
#include "vorl/db.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kValueLen = 100;

// The relay's message key: "/" namespace "/" topic "/m/" then the offset, 8 bytes big-endian.
std::string message_key(std::uint64_t offset) {
  std::string key = "/default-namespace/bench-topic/m/";
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
  return key;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fresh database for one benchmark run, removed after it.
struct FreshDb {
  fs::path dir;
  std::optional<vorl::Db> db;

  explicit FreshDb(const char* name) {
    dir = fs::temp_directory_path() / (std::string("topic_append_bench.") + name + "." + std::to_string(getpid()));
    fs::remove_all(dir);
    vorl::Config config;
    config->path = dir;
    auto opened = vorl::config_open(config);
    if (!opened.ok()) std::abort();
    db.emplace(std::move(opened).value());
  }
  ~FreshDb() {
    db.reset();
    fs::remove_all(dir);
  }
  const vorl::Tree& tree() const { return db->default_tree(); }
};

void BM_AppendInOrder(benchmark::State& state) {
  FreshDb fresh("append");
  const std::string value(kValueLen, 'v');
  std::uint64_t offset = 1;
  for (auto _ : state) {
    if (!fresh.tree().insert(bytes(message_key(offset++)), bytes(value)).ok()) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Takes as the relay does: the first key above the topic's offset 0, then its remove. The
// keys are put in first, outside the timing, in batches as large as the run needs.
void BM_TakeFromFront(benchmark::State& state) {
  FreshDb fresh("take");
  const std::string value(kValueLen, 'v');
  const std::string start = message_key(0);
  std::uint64_t filled = 0;
  std::uint64_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      for (int i = 0; i < 100'000; ++i) {
        if (!fresh.tree().insert(bytes(message_key(++filled)), bytes(value)).ok()) std::abort();
      }
      left = 100'000;
      state.ResumeTiming();
    }
    auto next = fresh.tree().first_after(bytes(start));
    if (!next.ok() || !next.value()) std::abort();
    if (!fresh.tree().remove(next.value()->first.bytes()).ok()) std::abort();
    --left;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The baseline: the same kind of keys, inserted in random order (no leaf is the last one
// for long, so splits spread over the tree as in a random fill).
void BM_InsertRandomOrder(benchmark::State& state) {
  FreshDb fresh("random");
  const std::string value(kValueLen, 'v');
  std::vector<std::uint64_t> order(1 << 20);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  std::size_t i = 0;
  for (auto _ : state) {
    if (!fresh.tree().insert(bytes(message_key(order[i++ % order.size()])), bytes(value)).ok()) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  const char* fixed = std::getenv("TB_TOPIC_BENCH_ITERATIONS");
  for (auto [name, fn] : {std::pair{"BM_AppendInOrder", &BM_AppendInOrder}, std::pair{"BM_TakeFromFront", &BM_TakeFromFront},
                          std::pair{"BM_InsertRandomOrder", &BM_InsertRandomOrder}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    if (fixed != nullptr) b->Iterations(static_cast<benchmark::IterationCount>(std::strtoull(fixed, nullptr, 10)));
  }
  benchmark::Initialize(&argc, argv);
  static const std::pair<const char*, const char*> kPairs[] = {{"BM_AppendInOrder", "BM_InsertRandomOrder"},
                                                              {"BM_TakeFromFront", "BM_InsertRandomOrder"}};
  bench::RatioReporter reporter(kPairs, "random insert time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
