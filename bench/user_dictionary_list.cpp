// The dictionary page's listing end to end at 5k stored entries: list_user_dictionary_entries as a
// page calls it (the dispatcher, the async task, the blocking job, the read of every row and the
// JSON answer), against the sqlite3 shell running the same ORDER BY on the same file with JSON
// output. The shell's time includes its own start, as the page's includes the call's.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "app/commands/command_dispatcher.h"
#include "bench_database.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;

constexpr std::int64_t kRows = 5000;

constexpr const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
    "INSERT INTO dictionary_entries (term, aliases_json, type, layer_json, scope_json, priority, notes,\n"
    "is_user_defined, enabled, updated_at, source)\n"
    "SELECT CASE i % 3 WHEN 0 THEN 'Term' WHEN 1 THEN 'term' ELSE '词条' END || i,\n"
    "'[\"alias' || i || '\",\"别名' || i || '\"]', 'general', '[\"asr_hotword\",\"normalize\",\"protect\"]',\n"
    "'[\"general\",\"code\"]', i % 101, CASE WHEN i % 4 = 0 THEN 'note ' || i END, 1, i % 5 <> 0,\n"
    "'2026-12-16T10:00:00.000+08:00', CASE WHEN i % 7 = 0 THEN 'auto' ELSE 'manual' END FROM n";

// The same statement the listing prepares.
constexpr const char* kShellQuery =
    "SELECT id, term, aliases_json, type, layer_json, scope_json, priority, language, case_sensitive, style_only,"
    " notes, is_user_defined, enabled, created_at, updated_at, source FROM dictionary_entries"
    " WHERE is_user_defined = 1 ORDER BY priority DESC, term COLLATE NOCASE ASC, id ASC";

struct Store {
  Store() : bench("dictionary", "list"), error(bench.error()) {
    if (!bench.db()) return;
    auto guard = bench.db()->lock();
    if (!guard) {
      error = guard.error();
      return;
    }
    auto fill = (*guard)->prepare(kFill);
    if (!fill || !fill->bind(1, kRows) || !fill->run()) error = "filling the table failed";
  }
  bench::BenchDatabase bench;
  std::string error;
};

Store& store() {
  static Store s;
  return s;
}

void BM_ListEntries_Ours(benchmark::State& state) {
  Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  bench::QuietLines quiet;
  core::SharedDictionary shared;
  framework::App app;
  base::Runtime async_runtime(2, 2);
  auto channel = model::runtime::make_runtime_channel();
  auto services = std::make_shared<app::commands::AppServices>(channel.first);
  services->user_dictionary =
      std::make_shared<core::UserDictionaryService>(std::vector<core::DictEntry>{}, s.bench.db(), shared);
  app.manage(services);
  framework::InvokeRequest request;
  request.command = "list_user_dictionary_entries";
  request.args_text = "{}";
  request.window_label = request.webview_label = "main";
  for (auto _ : state) {
    std::promise<framework::InvokeAnswer> promise;
    auto answered = promise.get_future();
    framework::Responder responder([&promise](framework::InvokeAnswer a) { promise.set_value(std::move(a)); });
    framework::InvokeRequest call = request;
    app::commands::invoke_handler(app, async_runtime, call, responder);
    framework::InvokeAnswer answer = answered.get();
    if (!answer.ok || !answer.value.is_array() || answer.value.as_array().size() != kRows) {
      state.SkipWithError("the listing failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  async_runtime.shutdown();
}

// The read of the rows alone, to show its share beside the JSON and the call.
void BM_ListEntries_StorageOnly(benchmark::State& state) {
  Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto rows = storage::query_user_dictionary_rows(*s.bench.db());
    if (!rows || rows->size() != kRows) {
      state.SkipWithError("the read failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

void BM_ListEntries_Sqlite3Shell(benchmark::State& state) {
  Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // The path is our own temp folder; the query is a constant.
  const std::string command =
      "sqlite3 -json '" + s.bench.db()->db_path().string() + "' \"" + std::string(kShellQuery) + "\"";
  std::array<char, 1 << 16> buffer{};
  for (auto _ : state) {
    FILE* shell = popen(command.c_str(), "r");
    if (!shell) {
      state.SkipWithError("the sqlite3 shell could not be started");
      break;
    }
    std::size_t bytes = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), shell)) > 0;) bytes += n;
    if (pclose(shell) != 0 || bytes == 0) {
      state.SkipWithError("the sqlite3 shell failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_ListEntries_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListEntries_StorageOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListEntries_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv, {{"list_user_dictionary_entries at 5k rows vs the sqlite3 shell", "BM_ListEntries_Ours/real_time",
                    "BM_ListEntries_Sqlite3Shell/real_time"}});
}
