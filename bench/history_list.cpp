// The main window's history page: purge the texts past the 24 h retention, then list the newest 50
// rows and write each as its list item, at 1k, 10k and 100k stored rows. Two states: fresh rows
// (all inside the retention, nothing to purge) and the steady state of a long-used database
// (every row older than the retention, its texts already purged). The peer is a plain SELECT of
// the same 50 rows with a statement prepared once on the raw sqlite3 API and no purge, so the
// ratio shows what the purge, the per-call statements, the lock and the JSON cost. The page's own
// command, get_recent_history {limit 50}, runs end to end through the dispatcher (its two blocking
// jobs, previews and answer) against the sqlite3 shell running the same SELECT on the same file,
// spawned and its output read whole.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "adapters/storage/history_jobs.h"
#include "adapters/storage/history_store.h"
#include "adapters/storage/preferences_store.h"
#include "app/commands/command_dispatcher.h"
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

// Rows aged past the retention with their texts gone, as the purge leaves them.
constexpr const char* kAgeAndPurge =
    "UPDATE history_records SET created_at = strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-2 days'),\n"
    "raw_asr = NULL, final_text = NULL, window_title = NULL, focus_snapshot_json = NULL";

enum RowState : std::int64_t { kFresh = 0, kPurged = 1 };

// One database per size and state, shared by ours and the peer.
struct Store {
  Store(std::int64_t rows, std::int64_t state)
      : bench("history", std::to_string(rows) + "-" + std::to_string(state)), error(bench.error()) {}
  const SharedDatabase& db() const { return bench.db(); }
  BenchDatabase bench;
  std::string error;
};

Store& store(std::int64_t rows, std::int64_t state) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Store>> stores;
  auto& slot = stores[{rows, state}];
  if (slot) return *slot;
  slot = std::make_unique<Store>(rows, state);
  if (!slot->db()) return *slot;
  auto guard = slot->db()->lock();
  if (!guard) {
    slot->error = guard.error();
    return *slot;
  }
  auto fill = (*guard)->prepare(kFill);
  if (!fill || !fill->bind(1, rows) || !fill->run()) slot->error = "filling the table failed";
  if (state == kPurged && !(*guard)->exec(kAgeAndPurge)) slot->error = "ageing the rows failed";
  return *slot;
}

// The store for this run's size and state, or null with the run skipped when it could not be built.
Store* ready_store(benchmark::State& state) {
  Store& s = store(state.range(0), state.range(1));
  if (s.error.empty()) return &s;
  state.SkipWithError(s.error.c_str());
  return nullptr;
}

void BM_RecentHistory_Ours(benchmark::State& state) {
  Store* ready = ready_store(state);
  if (!ready) return;
  Store& s = *ready;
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

// The purge alone, to show its share of the page beside the listing and the JSON.
void BM_RecentHistory_PurgeOnly(benchmark::State& state) {
  Store* ready = ready_store(state);
  if (!ready) return;
  Store& s = *ready;
  const HistoryService history(s.db());
  for (auto _ : state) {
    voxella::storage::clean_history_before_list(history, voxella::model::HistoryTextRetention::Hours24);
  }
}

void BM_RecentHistory_PlainSelect(benchmark::State& state) {
  Store* ready = ready_store(state);
  if (!ready) return;
  Store& s = *ready;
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

// The command as the main window calls it, with saving on so every preview is built.
void BM_RecentHistory_Command(benchmark::State& state) {
  Store* ready = ready_store(state);
  if (!ready) return;
  Store& s = *ready;
  voxella::framework::App app;
  voxella::base::Runtime runtime(2, 2);
  auto channel = voxella::app::runtime::make_runtime_channel();
  auto services = std::make_shared<voxella::app::commands::AppServices>(channel.first);
  services->history = std::make_shared<HistoryService>(s.db());
  services->preferences = std::make_shared<voxella::storage::PreferencesStore>(nullptr);
  if (!services->preferences->set_preference("save_history_text_enabled", "true")) {
    state.SkipWithError("preference refused");
    return;
  }
  app.manage(services);
  for (auto _ : state) {
    voxella::framework::InvokeRequest request;
    request.command = "get_recent_history";
    request.args_text = R"({"limit":50})";
    request.window_label = request.webview_label = "main";
    std::promise<voxella::framework::InvokeAnswer> answered;
    auto future = answered.get_future();
    voxella::framework::Responder responder(
        [&answered](voxella::framework::InvokeAnswer a) { answered.set_value(std::move(a)); });
    voxella::app::commands::invoke_handler(app, runtime, request, responder);
    const auto answer = future.get();
    if (!answer.ok || answer.value.as_array().size() != kPageRows) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  runtime.shutdown();
}

void BM_RecentHistory_SqliteShell(benchmark::State& state) {
  Store* ready = ready_store(state);
  if (!ready) return;
  const std::string command = "sqlite3 -readonly '" + ready->db()->db_path().string() + "' \"" + kPlainSelect + "\"";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("sqlite3 could not be started");
      break;
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0 || out.empty()) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void sizes_and_states(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"rows", "purged"});
  for (std::int64_t rows : {1000, 10000, 100000}) bench->Args({rows, kFresh});
  bench->Args({100000, kPurged});
  bench->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RecentHistory_Ours)->Apply(sizes_and_states);
BENCHMARK(BM_RecentHistory_PurgeOnly)->Apply(sizes_and_states);
BENCHMARK(BM_RecentHistory_PlainSelect)->Apply(sizes_and_states);
BENCHMARK(BM_RecentHistory_Command)->Apply(sizes_and_states)->UseRealTime();
BENCHMARK(BM_RecentHistory_SqliteShell)->Apply(sizes_and_states)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The purge's lines are not what is measured.
  voxella::base::set_line_sink([](std::string_view) {});
  std::vector<voxella::bench::RatioPair> pairs;
  for (const char* arg :
       {"rows:1000/purged:0", "rows:10000/purged:0", "rows:100000/purged:0", "rows:100000/purged:1"}) {
    pairs.push_back({std::string("ours/plain SELECT ") + arg, std::string("BM_RecentHistory_Ours/") + arg,
                     std::string("BM_RecentHistory_PlainSelect/") + arg});
    pairs.push_back({std::string("purge only/plain SELECT ") + arg, std::string("BM_RecentHistory_PurgeOnly/") + arg,
                     std::string("BM_RecentHistory_PlainSelect/") + arg});
    pairs.push_back({std::string("get_recent_history/sqlite3 shell ") + arg,
                     std::string("BM_RecentHistory_Command/") + arg + "/real_time",
                     std::string("BM_RecentHistory_SqliteShell/") + arg + "/real_time"});
  }
  return voxella::bench::run_with_ratios(argc, argv, std::move(pairs));
}
