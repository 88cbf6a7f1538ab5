// The admin API's strict JSON reader against Boost.JSON's own parse of the same text, on
// bodies an unauthenticated caller may send before its token is checked: distinct top-level
// keys at 64 KiB and at the body limit (the ratio should not grow with the size: the reader
// compares each key with the three it keeps and builds nothing of the others), and, at the
// limit, a long array of strings and distinct keys inside a member the target type reads
// (of which the reader builds three strings and an empty object).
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

// ["s","s",...] of about `size` bytes: the array form, far longer than the three it takes.
std::string long_array(std::size_t size) {
  std::string body = "[";
  while (body.size() + 8 < size) body += "\"s\",";
  body += "\"s\"]";
  return body;
}

// {"subject":{"k0":0,...}}: a member the target type reads, holding what it cannot use.
std::string nested_keys(std::size_t size) { return R"({"subject":)" + distinct_keys(size - 16) + "}"; }

// range 0: 64 KiB of distinct keys, 1: the body limit (2 MiB) of distinct keys, 2: a 2 MiB
// array of strings, 3: 2 MiB of distinct keys inside a read member.
const std::string& body_of(std::size_t kind) {
  static const std::string bodies[] = {distinct_keys(64 * 1024), distinct_keys(admin::kJsonBodyLimit),
                                       long_array(admin::kJsonBodyLimit), nested_keys(admin::kJsonBodyLimit)};
  return bodies[kind];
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

BENCHMARK(BM_StrictReader)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static constexpr std::array<std::pair<const char*, const char*>, 4> kPairs{{
      {"BM_StrictReader/0", "BM_BoostJsonParse/0"},
      {"BM_StrictReader/1", "BM_BoostJsonParse/1"},
      {"BM_StrictReader/2", "BM_BoostJsonParse/2"},
      {"BM_StrictReader/3", "BM_BoostJsonParse/3"},
  }};
  bench::RatioReporter reporter(kPairs, "Boost.JSON parse time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
