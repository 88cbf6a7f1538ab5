// Cost of pinning, against the cheapest per-thread publication that a pin could be: one
// exchange and one release store on a thread's own atomic word. And the cost of retiring
// an object through the epoch, against deleting it at once.
//
// After the run one "ratio" line per pair prints epoch time / baseline time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "platform/epoch.h"
#include "bench/ratio_reporter.h"

namespace vorl::epoch {
namespace {

void BM_PinUnpin(benchmark::State& state) {
  for (auto _ : state) {
    Guard guard = pin();
    benchmark::DoNotOptimize(&guard);
  }
}

void BM_OwnWordXchgStore(benchmark::State& state) {
  alignas(64) std::atomic<std::uint64_t> word{0};
  for (auto _ : state) {
    word.exchange(3, std::memory_order_acq_rel);
    word.store(0, std::memory_order_release);
  }
}

void BM_NestedPin(benchmark::State& state) {
  Guard outer = pin();
  for (auto _ : state) {
    Guard guard = pin();
    benchmark::DoNotOptimize(&guard);
  }
}

struct Payload {
  std::uint64_t words[4];
};

void BM_PinDeferDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* p = new Payload{};
    benchmark::DoNotOptimize(p);
    Guard guard = pin();
    defer_delete(p);
  }
  flush();
}

void BM_NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* p = new Payload{};
    benchmark::DoNotOptimize(p);
    delete p;
  }
}

const std::pair<const char*, const char*> kPairs[] = {
    {"PinUnpin/real_time/threads:1", "OwnWordXchgStore/real_time/threads:1"},
    {"PinUnpin/real_time/threads:4", "OwnWordXchgStore/real_time/threads:4"},
    {"PinDeferDelete/real_time/threads:1", "NewDelete/real_time/threads:1"},
    {"PinDeferDelete/real_time/threads:4", "NewDelete/real_time/threads:4"},
};

}  // namespace
}  // namespace vorl::epoch

int main(int argc, char** argv) {
  using namespace vorl::epoch;
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark("PinUnpin", BM_PinUnpin)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("OwnWordXchgStore", BM_OwnWordXchgStore)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("PinDeferDelete", BM_PinDeferDelete)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("NewDelete", BM_NewDelete)->Threads(threads)->UseRealTime();
  }
  benchmark::RegisterBenchmark("NestedPin", BM_NestedPin);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter(kPairs, "baseline time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
