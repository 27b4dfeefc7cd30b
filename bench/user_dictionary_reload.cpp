// The recording start's wait for hotwords while the user dictionary reloads without pause, at
// 10k stored entries (one alias each, so 10k homophone candidates): our reload, which builds the
// new index outside the write lock and holds it only for the swap, against the same reload
// building under the write lock. Each read is timed alone (p50/p99 counters); the ratio line
// compares the mean read. Then one whole reload beside reading the rows it is built from.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_database.h"
#include "base/utf8.h"
#include "core/refine/user_dictionary_service.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;

constexpr std::size_t kStoredEntries = 10000;
constexpr char32_t kCommonHanFirst = 0x4E00;
constexpr char32_t kCommonHanLast = 0x9FA5;

std::string han_word(std::mt19937& rng, std::size_t len) {
  std::uniform_int_distribution<std::uint32_t> cp(kCommonHanFirst, kCommonHanLast);
  std::u32string w(len, U'\0');
  for (auto& c : w) c = static_cast<char32_t>(cp(rng));
  return base::utf8::encode(w);
}

// The peer: the same reload with the build under the write lock.
void reload_building_under_lock(core::UserDictionaryService& service) {
  auto rows = storage::query_user_dictionary_rows(*service.storage);
  if (!rows) return;
  std::vector<core::DictEntry> entries = service.builtin_entries;
  for (const auto& row : *rows) {
    if (row.enabled) entries.push_back(core::to_dict_entry(row));
  }
  auto guard = service.dictionary.write();
  if (!guard) return;
  **guard = core::build_dictionary_service(std::move(entries));
}

struct Fixture {
  bench::BenchDatabase database{"user-dictionary", "reload"};
  core::SharedDictionary shared;
  std::shared_ptr<core::UserDictionaryService> service;

  Fixture() {
    if (!database.db()) return;
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < kStoredEntries; ++i) {
      storage::UserDictionaryEntryInput input;
      input.term = "term" + std::to_string(i);
      input.aliases = {han_word(rng, 2 + i % 4)};
      input.layer = {"asr_hotword", "normalize"};
      input.scope = {i % 10 == 0 ? "code" : "general"};
      input.priority = 80;
      (void)storage::insert_user_dictionary_row(*database.db(), input);
    }
    service = std::make_shared<core::UserDictionaryService>(std::vector<core::DictEntry>{}, database.db(), shared);
    (void)core::reload_dictionary_service(*service);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class Reload>
void reads_during_reloads(benchmark::State& state, Reload reload) {
  bench::QuietLines quiet;
  Fixture& f = fixture();
  if (!f.service) {
    state.SkipWithError(f.database.error().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reloads{0};
  std::thread reloader([&] {
    while (!stop.load()) {
      reload(*f.service);
      reloads.fetch_add(1);
    }
  });
  // Each read timed alone; the pause after it (readers come at recording start, not back to
  // back) is not.
  using Steady = std::chrono::steady_clock;
  std::vector<double> ns;
  for (auto _ : state) {
    const auto start = Steady::now();
    benchmark::DoNotOptimize(core::shared_scope_hotwords(f.shared, model::Domain::Code));
    ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - start).count());
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds{200});
    state.ResumeTiming();
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
  }
  stop.store(true);
  reloader.join();
  state.counters["reloads"] = static_cast<double>(reloads.load());
}

void BM_HotwordsDuringReload_SwapOnly(benchmark::State& state) {
  reads_during_reloads(state, [](core::UserDictionaryService& s) { (void)core::reload_dictionary_service(s); });
}
void BM_HotwordsDuringReload_BuildUnderLock(benchmark::State& state) {
  reads_during_reloads(state, reload_building_under_lock);
}
BENCHMARK(BM_HotwordsDuringReload_SwapOnly)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_HotwordsDuringReload_BuildUnderLock)->MinTime(3.0)->UseRealTime();

// One whole reload (the rows read, the index built and swapped in) beside reading the rows alone.
void BM_Reload(benchmark::State& state) {
  bench::QuietLines quiet;
  Fixture& f = fixture();
  if (!f.service) {
    state.SkipWithError(f.database.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!core::reload_dictionary_service(*f.service)) state.SkipWithError("reload failed");
  }
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

void BM_ReadRows(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.service) {
    state.SkipWithError(f.database.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(storage::query_user_dictionary_rows(*f.service->storage));
}
BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"hotword read during reloads, swap-only / build-under-lock",
        "BM_HotwordsDuringReload_SwapOnly/min_time:3.000/real_time",
        "BM_HotwordsDuringReload_BuildUnderLock/min_time:3.000/real_time"},
       {"reload of 10k entries / reading their rows", "BM_Reload", "BM_ReadRows"}});
}
