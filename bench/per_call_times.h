#pragma once
// Per-call timing for calls made on hot threads (input hooks), where the tail matters more than
// the mean: each iteration is timed alone and the p50/p99 are reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace voxella::bench {

template <class Call>
void timed_calls(benchmark::State& state, Call call) {
  using Steady = std::chrono::steady_clock;
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Steady::now();
    call();
    ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - start).count());
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

}  // namespace voxella::bench
