#pragma once
// Benchmarks that run our code and a peer side by side print, after the usual table, our time
// over the peer's for each named pair (below 1 means we are faster).

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace voxella::bench {

struct RatioPair {
  std::string label;  // what the line calls the comparison
  std::string ours;   // full benchmark names as the table prints them
  std::string peer;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.error_occurred) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& pair : pairs_) {
      const auto ours = ns_.find(pair.ours);
      const auto peer = ns_.find(pair.peer);
      if (ours == ns_.end() || peer == ns_.end() || peer->second <= 0) continue;
      GetOutputStream() << "ratio " << pair.label << ": " << ours->second / peer->second << "\n";
    }
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::string, double> ns_;
};

// The usual benchmark main with the ratio lines at the end.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace voxella::bench
