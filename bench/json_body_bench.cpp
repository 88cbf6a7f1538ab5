// The admin API's strict JSON reader against Boost.JSON's own parse of the same text, on
// bodies of distinct top-level keys (what an unauthenticated caller may send before its token
// is checked) at 64 KiB and at the body limit. The ratio should not grow with the size: the
// reader compares each key with the three it keeps and builds nothing of the others.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <array>
#include <string>
#include <utility>

#include "admin/json_body.h"
#include "bench/ratio_reporter.h"

namespace {

namespace admin = tallowbrine::admin;

constexpr std::array<std::string_view, 3> kMembers{"subject", "object", "action"};

// {"k0":0,"k1":0,...} of about `size` bytes, then the three members of a grant.
std::string distinct_keys(std::size_t size) {
  std::string body = "{";
  for (std::size_t i = 0; body.size() + 80 < size; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  body += R"("subject":"anon","object":"topic-any","action":"create"})";
  return body;
}

const std::string& body_of(std::size_t size) {
  static const std::string small = distinct_keys(64 * 1024);
  static const std::string large = distinct_keys(admin::kJsonBodyLimit);
  return size == 0 ? small : large;
}

void BM_StrictReader(benchmark::State& state) {
  const std::string& body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = admin::parse_json_strict(body, kMembers);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// range 0: 64 KiB, 1: the body limit (2 MiB).
BENCHMARK(BM_StrictReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static constexpr std::array<std::pair<const char*, const char*>, 2> kPairs{{
      {"BM_StrictReader/0", "BM_BoostJsonParse/0"},
      {"BM_StrictReader/1", "BM_BoostJsonParse/1"},
  }};
  bench::RatioReporter reporter(kPairs, "Boost.JSON parse time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
