// Authorisation decisions of the relay's post path (anon may write its topic) with 10 and
// with 10,000 topics in the database, in one run. A decision reads only the rules that
// could match, so the rate should not fall with the number of topics: the printed ratio is
// the rate at 10,000 topics over the rate at 10 (target: 0.9 or more).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "auth/auth_service.h"
#include "bench/ratio_reporter.h"
#include "keys/topic.h"
#include "vorl/config.h"

namespace tallowbrine {
namespace {

constexpr std::array<Action, 6> kOwnerActions{Action::Read, Action::Update, Action::Delete,
                                              Action::List, Action::Rename, Action::Write};

Object topic(std::size_t i) { return Object::topic(std::string(keys::kDefaultNamespace), "topic-" + std::to_string(i)); }

void BM_Authorize(benchmark::State& state) {
  const auto topics = static_cast<std::size_t>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("authorize_bench." + std::to_string(::getpid()) + "." + std::to_string(topics));
  std::filesystem::remove_all(dir);
  {
    vorl::Config config;
    config->path = dir;
    auto db = vorl::config_open(config);
    if (!db.ok()) {
      state.SkipWithError("cannot open the database");
      return;
    }
    runtime::Runtime rt(1);
    const SharedState shared{storage::Storage(std::move(db).value()), std::make_shared<AuthSlot>(), nullptr};
    rt.block_on([](benchmark::State& bench, const SharedState& relay, std::size_t n_topics) -> runtime::Task<void> {
      // A named value: g++ 12 mishandles an aggregate temporary inside a co_await expression.
      AuthSettings settings{std::nullopt, "bench-key"};
      auto auth = co_await get_auth_service(relay, std::move(settings));
      if (!auth.ok()) {
        bench.SkipWithError("cannot build the authorisation service");
        co_return;
      }
      // Each topic as a first post by anon leaves it: six owner rules.
      for (std::size_t i = 0; i < n_topics; ++i) {
        for (Action action : kOwnerActions) {
          if (!(co_await auth->add_policy(User::admin(), User::anonymous(), topic(i), action)).ok()) {
            bench.SkipWithError("grant failed");
            co_return;
          }
        }
      }
      std::size_t next = 0;
      for (auto _ : bench) {
        auto allowed = co_await auth->authorize(User::anonymous(), topic(next), Action::Write);
        if (!allowed.ok() || !*allowed) {
          bench.SkipWithError("anon lost the right to write its topic");
          break;
        }
        next = (next + 1) % n_topics;
      }
      bench.counters["decisions/s"] = benchmark::Counter(static_cast<double>(bench.iterations()),
                                                        benchmark::Counter::kIsRate);
    }(state, shared, topics));
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Authorize)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

const std::pair<const char*, const char*> kPairs[] = {{"BM_Authorize/10", "BM_Authorize/10000"}};

}  // namespace
}  // namespace tallowbrine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Time at 10 topics over time at 10,000 is the rate at 10,000 over the rate at 10.
  bench::RatioReporter reporter(tallowbrine::kPairs, "(decisions/s at 10,000 topics / at 10 topics)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
