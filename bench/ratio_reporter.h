#pragma once
// A console reporter that remembers each benchmark's time and, after the run, prints one
// "ratio" line per (measured, baseline) pair of benchmark names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `unit` follows each ratio, e.g. "memcpy time".
  RatioReporter(std::span<const std::pair<const char*, const char*>> pairs, const char* unit)
      : pairs_(pairs), unit_(unit) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (auto [measured, base] : pairs_) {
      auto m = ns_.find(measured), b = ns_.find(base);
      if (m == ns_.end() || b == ns_.end() || b->second <= 0) continue;
      std::printf("ratio %-36s / %-38s = %.2fx %s\n", measured, base, m->second / b->second, unit_);
    }
  }

 private:
  std::span<const std::pair<const char*, const char*>> pairs_;
  const char* unit_;
  std::map<std::string, double> ns_;
};

}  // namespace bench
