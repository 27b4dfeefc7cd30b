#pragma once
// Per-call timing for calls made on hot threads (input hooks, hook-safe sends), where the tail
// matters more than the mean: each iteration is timed alone and the p50/p99 are reported as
// counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace voxella::bench {

struct Percentiles {
  std::vector<double> ns;
  Percentiles() { ns.reserve(1 << 20); }
  void add(std::chrono::steady_clock::duration d) { ns.push_back(std::chrono::duration<double, std::nano>(d).count()); }
  void report(benchmark::State& state) {
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
      return ns.empty() ? 0.0 : ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))];
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
  }
};

template <class Call>
void timed_calls(benchmark::State& state, Call call) {
  Percentiles p;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    p.add(std::chrono::steady_clock::now() - start);
  }
  p.report(state);
}

}  // namespace voxella::bench
