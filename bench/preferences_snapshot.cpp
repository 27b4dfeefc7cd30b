// Snapshot latency of the preferences store while another thread saves the translation pair in a
// loop, as the settings page does while hooks and the runtime keep reading. Ours copies an
// immutable record whose pointer is swapped after the database write; the peer is the plain
// design, a record behind a read-write lock that the writer holds across its database write.
// Each reports the mean and the worst single read ("max_ns"), the figure a keyboard hook feels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/preferences_store.h"
#include "adapters/storage/settings_access.h"
#include "base/log.h"
#include "bench_database.h"
#include "model/preferences.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using voxella::bench::BenchDatabase;
using voxella::model::Preferences;
using voxella::storage::PreferencesStore;
using voxella::storage::SettingPair;
using Clock = std::chrono::steady_clock;

constexpr const char* kPairs[2][2] = {{"en", "language:ja"}, {"zh", "style:sichuan"}};

// Runs `save` in a loop on its own thread until destroyed.
class BackgroundSaver {
 public:
  template <class Save>
  explicit BackgroundSaver(Save save)
      : thread_([save, this] {
          for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
            save(i % 2);
            saves_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~BackgroundSaver() {
    stop_.store(true);
    thread_.join();
  }
  long saves() const { return saves_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> saves_{0};
  std::thread thread_;
};

// Times each read on its own so the worst one is seen, not only the mean.
template <class Read>
void timed_reads(benchmark::State& state, Read read) {
  Clock::duration worst{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(read());
    worst = std::max(worst, Clock::now() - start);
  }
  state.counters["max_ns"] = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(worst).count());
}

// ---- ours ----

void BM_Snapshot_Idle(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  BenchDatabase bench("prefs", "idle");
  if (!bench.db()) return state.SkipWithError("database");
  PreferencesStore store(bench.db());
  store.load_preferences();
  timed_reads(state, [&] { return store.preferences_snapshot(); });
}

void BM_Snapshot_WhileSaving(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  BenchDatabase bench("prefs", "saving");
  if (!bench.db()) return state.SkipWithError("database");
  PreferencesStore store(bench.db());
  store.load_preferences();
  BackgroundSaver saver([&](int i) { (void)store.save_translation_pair(kPairs[i][0], kPairs[i][1]); });
  timed_reads(state, [&] { return store.preferences_snapshot(); });
  state.counters["saves"] = static_cast<double>(saver.saves());
}

void BM_SharedSnapshot_WhileSaving(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  BenchDatabase bench("prefs", "shared");
  if (!bench.db()) return state.SkipWithError("database");
  PreferencesStore store(bench.db());
  store.load_preferences();
  BackgroundSaver saver([&](int i) { (void)store.save_translation_pair(kPairs[i][0], kPairs[i][1]); });
  timed_reads(state, [&] { return store.shared_snapshot(); });
  state.counters["saves"] = static_cast<double>(saver.saves());
}

// ---- peer: the record behind a read-write lock held across the database write ----

void BM_LockedCopy_WhileSaving(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  BenchDatabase bench("prefs", "peer");
  if (!bench.db()) return state.SkipWithError("database");
  std::shared_mutex lock;
  Preferences record = voxella::model::default_preferences();
  BackgroundSaver saver([&](int i) {
    std::unique_lock write(lock);
    const std::vector<SettingPair> rows = {{"translation_source_language", kPairs[i][0]},
                                           {"translation_destination", kPairs[i][1]}};
    if (voxella::storage::set_settings(*bench.db(), rows)) {
      record.translation_source_language = kPairs[i][0];
      record.translation_destination = kPairs[i][1];
    }
  });
  timed_reads(state, [&] {
    std::shared_lock read(lock);
    return record;
  });
  state.counters["saves"] = static_cast<double>(saver.saves());
}

BENCHMARK(BM_Snapshot_Idle);
BENCHMARK(BM_Snapshot_WhileSaving)->UseRealTime();
BENCHMARK(BM_SharedSnapshot_WhileSaving)->UseRealTime();
BENCHMARK(BM_LockedCopy_WhileSaving)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"snapshot while saving / idle", "BM_Snapshot_WhileSaving/real_time", "BM_Snapshot_Idle"},
       {"snapshot / locked copy while saving", "BM_Snapshot_WhileSaving/real_time",
        "BM_LockedCopy_WhileSaving/real_time"}});
}
