// The main window's history page: purge the texts past the 24 h retention, then list the newest 50
// rows and write each as its list item, at 1k, 10k and 100k stored rows. The peer is a plain
// SELECT of the same 50 rows with a statement prepared once on the raw sqlite3 API and no purge,
// so the ratio shows what the purge scan, the per-call statements, the lock and the JSON cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "adapters/storage/history_jobs.h"
#include "adapters/storage/history_store.h"
#include "base/log.h"
#include "bench_database.h"
#include "model/history_records.h"
#include "ratio_reporter.h"

namespace {

using voxella::bench::BenchDatabase;
using voxella::storage::HistoryService;
using voxella::storage::SharedDatabase;

constexpr std::uint32_t kPageRows = 50;
constexpr int kSqliteOk = SQLITE_OK;

constexpr const char* kPlainSelect =
    "SELECT id, trace_id, task_id, press_type, raw_asr, final_text,\n"
    "domain, scene, style, prompt_version,\n"
    "app_name, app_executable, window_title,\n"
    "duration_ms, output_chars, status, error_code, created_at\n"
    "FROM history_records ORDER BY id DESC LIMIT 50";
constexpr int kColumns = 18;

constexpr const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
    "INSERT INTO history_records (trace_id, task_id, press_type, raw_asr, final_text, domain, scene, style,\n"
    "prompt_version, app_name, app_executable, window_title, focus_snapshot_json, duration_ms, output_chars,\n"
    "status, error_code)\n"
    "SELECT 'trace-' || i, 'task-' || i, 'short', '今天下午三点开会讨论第四季度的预算',\n"
    "'今天下午三点开会，讨论第四季度的预算。', 'general', 'chat_reply', 'standard', 'v3', 'notepad.exe',\n"
    "'C:\\Windows\\notepad.exe', '会议纪要 - 记事本', '{}', 2300, 19, 'success', NULL FROM n";

// One database of `rows` fresh rows per size, shared by ours and the peer.
struct Store {
  explicit Store(std::int64_t rows) : bench("history", std::to_string(rows)), error(bench.error()) {}
  const SharedDatabase& db() const { return bench.db(); }
  BenchDatabase bench;
  std::string error;
};

Store& store(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<Store>> stores;
  auto& slot = stores[rows];
  if (slot) return *slot;
  slot = std::make_unique<Store>(rows);
  if (!slot->db()) return *slot;
  auto guard = slot->db()->lock();
  if (!guard) {
    slot->error = guard.error();
    return *slot;
  }
  auto fill = (*guard)->prepare(kFill);
  if (!fill || !fill->bind(1, rows) || !fill->run()) slot->error = "filling the table failed";
  return *slot;
}

void BM_RecentHistory_Ours(benchmark::State& state) {
  Store& s = store(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const HistoryService history(s.db());
  for (auto _ : state) {
    voxella::storage::clean_history_before_list(history, voxella::model::HistoryTextRetention::Hours24);
    auto rows = voxella::storage::list_recent_history(*s.db(), kPageRows);
    if (!rows || rows->size() != kPageRows) {
      state.SkipWithError("listing failed");
      break;
    }
    std::string answer = "[";
    for (auto& row : *rows) {
      if (answer.size() > 1) answer += ',';
      answer += voxella::model::serialize_history_list_item(voxella::model::to_history_list_item(std::move(row)));
    }
    answer += ']';
    benchmark::DoNotOptimize(answer);
  }
}

void BM_RecentHistory_PlainSelect(benchmark::State& state) {
  Store& s = store(state.range(0));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  sqlite3* raw = nullptr;
  const std::string path = s.db()->db_path().string();
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != kSqliteOk ||
      sqlite3_prepare_v2(raw, kPlainSelect, -1, &select, nullptr) != kSqliteOk) {
    state.SkipWithError("raw open failed");
  } else {
    for (auto _ : state) {
      std::size_t bytes = 0;
      while (sqlite3_step(select) == SQLITE_ROW) {
        for (int c = 0; c < kColumns; ++c) {
          const unsigned char* text = sqlite3_column_text(select, c);
          if (text != nullptr) bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, c));
        }
      }
      sqlite3_reset(select);
      benchmark::DoNotOptimize(bytes);
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(raw);
}

BENCHMARK(BM_RecentHistory_Ours)->ArgName("rows")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecentHistory_PlainSelect)
    ->ArgName("rows")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The purge's lines are not what is measured.
  voxella::base::set_line_sink([](std::string_view) {});
  std::vector<voxella::bench::RatioPair> pairs;
  for (const char* arg : {"rows:1000", "rows:10000", "rows:100000"}) {
    pairs.push_back({std::string("ours/plain SELECT ") + arg, std::string("BM_RecentHistory_Ours/") + arg,
                     std::string("BM_RecentHistory_PlainSelect/") + arg});
  }
  return voxella::bench::run_with_ratios(argc, argv, std::move(pairs));
}
