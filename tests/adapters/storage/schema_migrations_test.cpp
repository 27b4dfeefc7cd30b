/*
 * These tests take databases in several older layouts, or none at all, through the same start-up
 * sequence and compare the printed lines, error texts, recorded versions and surviving rows with
 * exact expectations. A row of kOldLayouts drives the upgrade cases: build_old_layout turns it
 * into tables and seed rows, run_start applies schema.sql and then the steps, and
 * expect_current_layout_with_rows_kept reads the result back. The seeds and the expected texts are
 * written separately, so a change to one needs the matching change in the other. A layout has to
 * be built before run_start, because schema.sql would otherwise create the current tables first.
 * The last two tests look at the rules of the finished schema itself: the allowed press types and
 * the created_at stamp.
 */
#include "adapters/storage/schema_migrations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "base/log.h"
#include "storage_fixtures.h"
#include "support/child_process.h"
#include "support/scoped_tz.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

using test_support::ScopedTz;

namespace fs = std::filesystem;
using testing::exec;
using testing::has_column;
using testing::query_column;
using testing::query_int;
using testing::query_text;
using testing::recorded_versions;
using testing::SchemaFiles;
using testing::TempFolder;

using Lines = std::vector<std::string>;
using Versions = std::vector<std::string>;

// Compared as a whole sequence with what recorded_versions returns, so a missing, extra or
// misplaced version fails the test.
const Versions kAllVersions = {"v2", "v3", "v4", "v5", "v6"};

// schema.sql already creates the current tables, so on a fresh database each step finds nothing to
// change, records its version and prints its line. The comparison is exact, so order and count
// matter too.
const Lines kFreshLines = {
    "[database] SQLite schema 初始化完成",
    "[database] schema v2 标记完成（全新数据库）",
    "[database] schema v3 标记完成（全新数据库）",
    "[database] schema v4 标记完成（全新数据库）",
    "[database] schema v5 标记完成（全新数据库）",
    "[database] schema v6 标记完成（全新数据库）",
};

constexpr std::string_view kV2Upgraded = "[database] schema v2 迁移完成（旧库升级）";
constexpr std::string_view kV3Upgraded = "[database] schema v3 迁移完成（旧库升级：press_type CHECK 扩展）";
constexpr std::string_view kV4Upgraded = "[database] schema v4 迁移完成（旧库升级：dictionary_entries.enabled）";
// This is the same text a fresh database prints for v5. An old database prints it as well when v3
// has just rebuilt its tables with translation in the list.
constexpr std::string_view kV5RecordedOnly = "[database] schema v5 标记完成（全新数据库）";
constexpr std::string_view kV5Upgraded =
    "[database] schema v5 迁移完成（旧库升级：press_type CHECK 扩展 translation）";
constexpr std::string_view kV6Upgraded = "[database] schema v6 迁移完成（旧库升级：dictionary_entries 加 source 列）";

// Runs schema.sql and the upgrade steps as start-up does, returning the lines they printed.
struct StartOutcome {
  base::Result<void> schema;
  // Holds the error "schema failed" when schema.sql did not succeed, in which case no step has
  // run.
  base::Result<void> migrations;
  Lines lines;
};

StartOutcome run_start(DatabaseManager& db, const SchemaFiles& files = {}) {
  // Declared ahead of both calls so that the lines of schema.sql and of the steps end up in one
  // list, in the order they were printed.
  base::CapturedLines captured;
  auto schema = init_schema(db, testing::shipped_file("schema.sql"));
  auto migrations = schema ? run_migrations(db, files.reader()) : base::Result<void>(base::Err("schema failed"));
  return {std::move(schema), std::move(migrations), captured.lines()};
}

// ---- older layouts, as earlier releases created them ----

// The perf_traces columns of a layout: the retired llm_start_at, the provider/route/prompt columns,
// or both (a layout that gained the new columns before losing the old one).
enum class PerfColumns { WithLlmStartAt, WithLlmStartAtAndProviders, Current };

// Both tests work by exclusion, so WithLlmStartAtAndProviders answers true to each. A new
// enumerator would also answer true to both until these two functions are changed.
bool has_llm_start_at(PerfColumns columns) { return columns != PerfColumns::Current; }
bool has_providers(PerfColumns columns) { return columns != PerfColumns::WithLlmStartAt; }

struct OldLayout {
  std::string name;
  Versions recorded;  // empty with no table at all for the oldest layout
  bool has_versions_table;
  // Quoted SQL words separated by commas, pasted into the CHECK as they stand. The same text is
  // searched for help_me_do and translation to decide which extra history rows are seeded and
  // expected.
  std::string history_types;
  PerfColumns perf_columns;
  // Kept apart from history_types so that a layout can have its two tables out of step with each
  // other.
  std::string perf_types;
  bool dictionary_enabled;
  bool dictionary_source;
  // One line for each version not in recorded, in step order: "at v3" has two versions recorded
  // and therefore three lines here.
  Lines upgrade_lines;  // after the schema line
};

// With kTwoTypes the constraint reads CHECK (press_type IN ('short', 'long')), so a translation
// row is refused until an upgrade replaces the table. AUTOINCREMENT is part of the layout because
// the id checks after the upgrade depend on it.
std::string old_history(const std::string& types) {
  return "CREATE TABLE history_records (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT, task_id TEXT,"
         " press_type TEXT NOT NULL CHECK (press_type IN (" + types + ")), raw_asr TEXT, final_text TEXT,"
         " domain TEXT, scene TEXT, style TEXT, prompt_version TEXT, app_name TEXT, app_executable TEXT,"
         " window_title TEXT, focus_snapshot_json TEXT, duration_ms INTEGER, output_chars INTEGER, status TEXT,"
         " error_code TEXT, created_at TEXT DEFAULT (datetime('now')));";
}

std::string old_perf(PerfColumns columns, const std::string& types) {
  std::string sql = "CREATE TABLE perf_traces (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT, task_id TEXT,"
                    " press_type TEXT NOT NULL CHECK (press_type IN (" + types + ")), record_start_at TEXT,"
                    " record_end_at TEXT, asr_start_at TEXT, asr_end_at TEXT,";
  // The retired column sits between columns that stay, so an upgrade that copied rows by position
  // instead of by name would put later values under the wrong columns.
  if (has_llm_start_at(columns)) sql += " llm_start_at TEXT,";
  sql += " organize_start_at TEXT, organize_end_at TEXT, inject_start_at TEXT, inject_end_at TEXT, result TEXT,"
         " error_code TEXT,";
  if (has_providers(columns)) {
    sql += " asr_provider TEXT, llm_provider TEXT, route_domain TEXT, route_scene TEXT, prompt_version TEXT,";
  }
  return sql + " created_at TEXT DEFAULT (datetime('now')));";
}

std::string old_dictionary(bool enabled, bool source) {
  std::string sql = "CREATE TABLE dictionary_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT,"
                    " aliases_json TEXT, type TEXT, layer_json TEXT, scope_json TEXT, priority INTEGER,"
                    " language TEXT, case_sensitive INTEGER, style_only INTEGER, notes TEXT,"
                    " is_user_defined INTEGER,";
  // This piece ends with a comma because created_at always follows it, while the source piece
  // below starts with one because it may or may not be the last column. Either flag can then be
  // set alone and the SQL stays valid.
  if (enabled) sql += " enabled INTEGER DEFAULT 1,";
  sql += " created_at TEXT DEFAULT (datetime('now')), updated_at TEXT";
  if (source) sql += ", source TEXT DEFAULT 'manual'";
  return sql + ");";
}

// Builds the layout and seeds each table with rows whose values the upgrade must keep.
void build_old_layout(DatabaseManager& db, const OldLayout& layout) {
  std::string sql = "CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT, updated_at TEXT);"
                    "CREATE TABLE error_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT, task_id TEXT,"
                    " error_code TEXT, stage TEXT, severity TEXT, message TEXT, details_json TEXT,"
                    " created_at TEXT DEFAULT (datetime('now')));";
  if (layout.has_versions_table) sql += "CREATE TABLE schema_versions (version TEXT PRIMARY KEY);";
  // Without has_versions_table, recorded has to be empty, or these inserts would name a table that
  // was never created.
  for (const auto& version : layout.recorded) sql += "INSERT INTO schema_versions VALUES ('" + version + "');";
  sql += old_history(layout.history_types) + old_perf(layout.perf_columns, layout.perf_types) +
         old_dictionary(layout.dictionary_enabled, layout.dictionary_source);
  // SQLite drops a table's indexes together with the table, so finding this one after a rebuild
  // shows that it was created again. perf_traces gets no index here, yet is expected to have one
  // after the upgrade.
  sql += "CREATE INDEX idx_history_records_trace_id ON history_records (trace_id);";

  // The history ids 3 and 7 leave gaps so that renumbering would show. Row 7 is mostly NULL, to
  // catch an upgrade that fills in or loses empty values. Both rows use press types that every
  // layout accepts.
  sql += "INSERT INTO settings VALUES ('theme', 'dark', '2026-01-02 03:04:05');"
         "INSERT INTO error_logs (trace_id, error_code, stage, message, created_at)"
         " VALUES ('trace-e', 'ERR_ASR_009', 'runtime', 'timeout', '2026-01-02 03:04:05');"
         "INSERT INTO history_records (id, trace_id, task_id, press_type, raw_asr, final_text, app_name,"
         " app_executable, window_title, duration_ms, output_chars, status, created_at) VALUES"
         " (3, 'trace-a', 'task-a', 'short', '今天开会', '今天开会。', 'notepad.exe', 'C:\\notepad.exe',"
         " 'Notes', 1200, 5, 'success', '2026-01-02 03:04:05'),"
         " (7, 'trace-b', 'task-b', 'long', NULL, NULL, 'code.exe', 'C:\\code.exe', NULL, NULL, NULL,"
         " 'failed', '2026-02-03 04:05:06');";
  // The column list and the value list are built side by side under the same two conditions and
  // must keep the same order. With both column groups present, the values after record_start_at
  // are 'retired', 'x', 'code', 'success' and the creation time.
  std::string perf_insert = "INSERT INTO perf_traces (id, trace_id, task_id, press_type, record_start_at,";
  if (has_llm_start_at(layout.perf_columns)) perf_insert += " llm_start_at,";
  if (has_providers(layout.perf_columns)) perf_insert += " asr_provider, route_domain,";
  perf_insert += " result, created_at) VALUES (4, 'trace-a', 'task-a', 'short', '2026-01-02T11:04:05.000+08:00',";
  if (has_llm_start_at(layout.perf_columns)) perf_insert += " 'retired',";
  if (has_providers(layout.perf_columns)) perf_insert += " 'x', 'code',";
  sql += perf_insert + " 'success', '2026-01-02 03:04:05');";
  // The newest rows were deleted before the upgrade: their ids must never be handed out again.
  sql += "INSERT INTO history_records (id, trace_id, task_id, press_type) VALUES (20, 'gone', 'gone', 'short');"
         "DELETE FROM history_records WHERE id = 20;"
         "INSERT INTO perf_traces (id, trace_id, task_id, press_type) VALUES (30, 'gone', 'gone', 'short');"
         "DELETE FROM perf_traces WHERE id = 30;";
  // enabled and source are left out, so these rows get the column defaults, 1 and 'manual',
  // whether the old layout already had the columns or the upgrade adds them.
  sql += "INSERT INTO dictionary_entries (id, term, aliases_json, type, priority, is_user_defined, created_at)"
         " VALUES (5, 'Kubernetes', '[\"k8s\"]', 'general', 80, 1, '2026-01-02 03:04:05'),"
         " (6, 'VOXELLA', '[]', 'brand', 90, 1, '2026-01-02 03:04:05');";
  // The row can be seeded only where the CHECK admits its type. Its explicit id 9 does not lower
  // the AUTOINCREMENT counter, which stays at 20 from the row deleted above.
  if (layout.history_types.find("help_me_do") != std::string::npos) {
    sql += "INSERT INTO history_records (id, trace_id, task_id, press_type, status)"
           " VALUES (9, 'trace-h', 'task-h', 'help_me_do', 'success');";
  }
  if (layout.history_types.find("translation") != std::string::npos) {
    sql += "INSERT INTO history_records (id, trace_id, task_id, press_type, status)"
           " VALUES (11, 'trace-t', 'task-t', 'translation', 'success');";
  }
  exec(db, sql);
}

// The history ids build_old_layout leaves in place.
Versions seeded_history_ids(const OldLayout& layout) {
  // Follows the same two conditions as the inserts in build_old_layout and must change with them.
  // Ids are texts in ascending order to match the query they are compared with; kFourTypes gives
  // 3, 7, 9, 11. The size of the list also serves as the expected row count after a failed
  // upgrade.
  Versions ids = {"3", "7"};
  if (layout.history_types.find("help_me_do") != std::string::npos) ids.push_back("9");
  if (layout.history_types.find("translation") != std::string::npos) ids.push_back("11");
  return ids;
}

// What every upgraded database must hold, whatever layout it came from.
void expect_current_layout_with_rows_kept(DatabaseManager& db, const OldLayout& layout) {
  SCOPED_TRACE(layout.name);
  EXPECT_EQ(recorded_versions(db), kAllVersions);
  EXPECT_FALSE(has_column(db, "perf_traces", "llm_start_at"));
  for (const char* column : {"asr_provider", "llm_provider", "route_domain", "route_scene", "prompt_version"}) {
    EXPECT_TRUE(has_column(db, "perf_traces", column)) << column;
  }
  EXPECT_TRUE(has_column(db, "dictionary_entries", "enabled"));
  EXPECT_TRUE(has_column(db, "dictionary_entries", "source"));
  for (const char* table : {"history_records", "perf_traces"}) {
    // SQLite keeps the table's CREATE statement as text, so searching it shows which press types
    // the CHECK now lists without inserting anything.
    auto create = query_text(db, std::string("SELECT sql FROM sqlite_master WHERE name='") + table + "'");
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller carries
    // on with its next statement.
    ASSERT_TRUE(create);
    EXPECT_NE(create->find("help_me_do"), std::string::npos) << table;
    EXPECT_NE(create->find("translation"), std::string::npos) << table;
  }

  // Call this helper once per database: the inserts further down add history row 21 and
  // perf_traces row 31, after which these comparisons would no longer match.
  EXPECT_EQ(query_column(db, "SELECT id FROM history_records ORDER BY id"), seeded_history_ids(layout));
  // Joining with || gives NULL as soon as one part is NULL, so each nullable column goes through
  // ifnull. Without it the whole text for row 7 would vanish instead of reading 7|long|-|-|- and
  // its date.
  EXPECT_EQ(query_column(db, "SELECT id || '|' || press_type || '|' || ifnull(final_text, '-') || '|' ||"
                             " ifnull(window_title, '-') || '|' || ifnull(duration_ms, '-') || '|' || created_at"
                             " FROM history_records WHERE id IN (3, 7) ORDER BY id"),
            (Versions{"3|short|今天开会。|Notes|1200|2026-01-02 03:04:05", "7|long|-|-|-|2026-02-03 04:05:06"}));
  // Only a layout that already had the provider columns has values to keep. In the others the
  // upgrade adds the columns and the old row holds NULL there, shown as a dash. The query below
  // has no WHERE, so it also shows that row 4 is the only one and that 30 stayed deleted.
  const std::string providers = has_providers(layout.perf_columns) ? "x|code" : "-|-";
  EXPECT_EQ(query_column(db, "SELECT id || '|' || record_start_at || '|' || result || '|' || created_at ||"
                             " '|' || ifnull(asr_provider, '-') || '|' || ifnull(route_domain, '-') FROM perf_traces"),
            Versions{"4|2026-01-02T11:04:05.000+08:00|success|2026-01-02 03:04:05|" + providers});
  EXPECT_EQ(query_column(db, "SELECT id || '|' || term || '|' || aliases_json || '|' || priority || '|' ||"
                             " enabled || '|' || source FROM dictionary_entries ORDER BY id"),
            (Versions{"5|Kubernetes|[\"k8s\"]|80|1|manual", "6|VOXELLA|[]|90|1|manual"}));
  EXPECT_EQ(query_text(db, "SELECT value_json FROM settings WHERE key='theme'"), "dark");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM error_logs"), 1);

  // New rows get fresh ids past the ones deleted before the upgrade, and every press type is
  // now accepted.
  exec(db, "INSERT INTO history_records (trace_id, task_id, press_type, status)"
           " VALUES ('trace-n', 'task-n', 'translation', 'success')");
  // The highest id ever used was 20, so the next is 21. A rebuild that copied the rows but not the
  // AUTOINCREMENT counter would hand out 8 in a layout whose last row is 7.
  EXPECT_EQ(query_int(db, "SELECT max(id) FROM history_records"), 21);
  exec(db, "INSERT INTO perf_traces (trace_id, task_id, press_type, result) VALUES ('trace-n', 'task-n',"
           " 'help_me_do', 'success')");
  // The same rule for perf_traces: 30 was used and deleted, so 31 comes next, where a lost counter
  // would give 5 after the remaining row 4.
  EXPECT_EQ(query_int(db, "SELECT max(id) FROM perf_traces"), 31);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE name='idx_history_records_trace_id'"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE name='idx_perf_traces_trace_id'"), 1);
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

const std::string kTwoTypes = "'short', 'long'";
const std::string kThreeTypes = "'short', 'long', 'help_me_do'";
const std::string kFourTypes = "'short', 'long', 'help_me_do', 'translation'";

// v3 rebuilds with the full press_type list, so after it v5 finds translation and only records; v5
// still upgrades a database that an earlier release left at v3.
const OldLayout kOldLayouts[] = {
    {"before schema_versions", {}, false, kTwoTypes, PerfColumns::WithLlmStartAt, kTwoTypes, false, false,
     {std::string(kV2Upgraded), std::string(kV3Upgraded), std::string(kV4Upgraded), std::string(kV5RecordedOnly),
      std::string(kV6Upgraded)}},
    {"at v2", {"v2"}, true, kTwoTypes, PerfColumns::Current, kTwoTypes, false, false,
     {std::string(kV3Upgraded), std::string(kV4Upgraded), std::string(kV5RecordedOnly), std::string(kV6Upgraded)}},
    {"at v3", {"v2", "v3"}, true, kThreeTypes, PerfColumns::Current, kThreeTypes, false, false,
     {std::string(kV4Upgraded), std::string(kV5Upgraded), std::string(kV6Upgraded)}},
    {"at v4", {"v2", "v3", "v4"}, true, kThreeTypes, PerfColumns::Current, kThreeTypes, true, false,
     {std::string(kV5Upgraded), std::string(kV6Upgraded)}},
    {"at v5", {"v2", "v3", "v4", "v5"}, true, kFourTypes, PerfColumns::Current, kFourTypes, true, false,
     {std::string(kV6Upgraded)}},
    // Only one of the two tables lacking the word is enough for v3 to rebuild both.
    {"history ahead of perf_traces", {"v2"}, true, kThreeTypes, PerfColumns::Current, kTwoTypes, false, false,
     {std::string(kV3Upgraded), std::string(kV4Upgraded), std::string(kV5RecordedOnly), std::string(kV6Upgraded)}},
    // History already allows translation while perf_traces lacks help_me_do: v3 rebuilds both
    // with the full list (a narrower list would refuse the translation row), so v5 only records.
    {"history at v5, perf_traces before v3", {"v2"}, true, kFourTypes, PerfColumns::Current, kTwoTypes, false, false,
     {std::string(kV3Upgraded), std::string(kV4Upgraded), std::string(kV5RecordedOnly), std::string(kV6Upgraded)}},
    // The provider columns arrived before llm_start_at left: v2 keeps their values.
    {"llm_start_at beside the provider columns", {}, false, kTwoTypes, PerfColumns::WithLlmStartAtAndProviders,
     kTwoTypes, false, false,
     {std::string(kV2Upgraded), std::string(kV3Upgraded), std::string(kV4Upgraded), std::string(kV5RecordedOnly),
      std::string(kV6Upgraded)}},
    // Upgraded by other means without version rows: the probes find the layout and only record.
    {"current layout, no versions", {}, true, kFourTypes, PerfColumns::Current, kFourTypes, true, true,
     {"[database] schema v2 标记完成（全新数据库）", "[database] schema v3 标记完成（全新数据库）",
      "[database] schema v4 标记完成（全新数据库）", "[database] schema v5 标记完成（全新数据库）",
      "[database] schema v6 标记完成（全新数据库）"}},
};

TEST(SchemaMigrations, FreshDatabaseRecordsEveryVersionOnceAndThenStaysQuiet) {
  TempFolder temp;
  SharedDatabase db = testing::open_in(temp.path());
  ASSERT_TRUE(db);
  // Kept in a named object so that the reads made through its reader can be inspected after the
  // run.
  SchemaFiles files;
  StartOutcome first = run_start(*db, files);
  ASSERT_TRUE(first.migrations.ok()) << first.migrations.error();
  EXPECT_EQ(first.lines, kFreshLines);
  EXPECT_EQ(recorded_versions(*db), kAllVersions);
  EXPECT_TRUE(files.reads().empty()) << "a fresh database never reads the upgrade files";
  for (const char* table :
       {"schema_versions", "settings", "history_records", "perf_traces", "error_logs", "dictionary_entries"}) {
    EXPECT_EQ(query_int(*db, std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") +
                                 table + "'"),
              1)
        << table;
  }
  // Lets go of this handle first, so that the second start works from what is in the file through
  // a newly opened connection.
  db.reset();

  // The next start reopens the same file: schema.sql runs again, every step is skipped.
  SharedDatabase again = testing::open_in(temp.path());
  ASSERT_TRUE(again);
  StartOutcome second = run_start(*again);
  ASSERT_TRUE(second.migrations.ok()) << second.migrations.error();
  // The schema line appears on each start, while a step whose version is already recorded prints
  // nothing.
  EXPECT_EQ(second.lines, Lines{"[database] SQLite schema 初始化完成"});
  EXPECT_EQ(recorded_versions(*again), kAllVersions);
}

TEST(SchemaMigrations, EveryOlderLayoutUpgradesKeepingItsRows) {
  for (const OldLayout& layout : kOldLayouts) {
    SCOPED_TRACE(layout.name);
    TempFolder temp;
    SharedDatabase db = testing::open_in(temp.path());
    ASSERT_TRUE(db);
    // The old tables must be in place before schema.sql runs. On an empty database schema.sql
    // would create the current ones, and the CREATE TABLE statements of the layout would then
    // collide with them.
    build_old_layout(*db, layout);

    StartOutcome outcome = run_start(*db);
    ASSERT_TRUE(outcome.schema.ok()) << outcome.schema.error();
    ASSERT_TRUE(outcome.migrations.ok()) << outcome.migrations.error();
    Lines expected{"[database] SQLite schema 初始化完成"};
    // The schema line comes first because run_start applies schema.sql before any step.
    expected.insert(expected.end(), layout.upgrade_lines.begin(), layout.upgrade_lines.end());
    EXPECT_EQ(outcome.lines, expected);
    expect_current_layout_with_rows_kept(*db, layout);
    // The steps that rebuilt tables switched foreign keys back on.
    auto printed = [&](std::string_view line) {
      return std::find(outcome.lines.begin(), outcome.lines.end(), std::string(line)) != outcome.lines.end();
    };
    // The setting belongs to the connection and stays 0 unless v3 or v5 really rebuilds tables.
    // "at v4" runs v5 and ends with 1, while "at v5" runs only v6 and ends with 0. A v5 that
    // merely records its version does not count.
    const bool rebuilt = printed(kV3Upgraded) || printed(kV5Upgraded);
    EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), rebuilt ? 1 : 0);
  }
}

TEST(SchemaMigrations, FailedStepStopsTheRunAndKeepsEarlierVersions) {
  // These five layouts are picked by position, so a row inserted or moved near the top of
  // kOldLayouts changes which database each case below starts from.
  const OldLayout& oldest = kOldLayouts[0];
  const OldLayout& at_v2 = kOldLayouts[1];
  const OldLayout& at_v3 = kOldLayouts[2];
  const OldLayout& at_v4 = kOldLayouts[3];
  const OldLayout& at_v5 = kOldLayouts[4];
  // The failing statement goes after the complete shipped script, so the rebuild has already
  // happened inside the transaction when the error arrives, and the rollback has real work to
  // undo.
  const std::string v3_then_fail = testing::shipped_file("schema_v3.sql") + "\nSELECT * FROM no_such_table;";

  struct Case {
    std::string name;
    const OldLayout* layout;
    // Each case has its own set of files with a single one removed or replaced; the rest stay as
    // shipped.
    SchemaFiles files;
    std::string error;
    // Equal to the versions the layout started with, because each case fails in the first step its
    // layout still needs.
    Versions versions_after;
    // 1 where the failing step had switched foreign keys off and must switch them on again, 0
    // where none had touched them. The missing v3 file gives 1 because v3 changes the setting
    // before it reads the file; the missing v5 file gives 0 because v5 reads first.
    std::int64_t foreign_keys_after;
  };
  // The case with BEGIN fails because the v5 batch already runs inside a transaction. The v4 case
  // adds its column before failing, so the unchanged table text below proves a rollback. The v6
  // case fails on its first statement and so has nothing to undo; a v6 column that does land is
  // handled in a separate test further down.
  const Case cases[] = {
      {"v2 file missing", &oldest, SchemaFiles().remove("schema_v2.sql"),
       "v2 迁移文件缺失: " + testing::missing_file_error("schema_v2.sql"), {}, 0},
      {"v3 batch fails after rebuilding history", &at_v2, SchemaFiles().replace("schema_v3.sql", v3_then_fail),
       "v3 迁移执行失败: no such table: no_such_table", {"v2"}, 1},
      {"v3 file missing after foreign keys went off", &at_v2, SchemaFiles().remove("schema_v3.sql"),
       "v3 迁移文件缺失: " + testing::missing_file_error("schema_v3.sql"), {"v2"}, 1},
      {"v4 batch fails", &at_v3,
       SchemaFiles().replace("schema_v4.sql",
                             "ALTER TABLE dictionary_entries ADD COLUMN enabled INTEGER DEFAULT 1;\n"
                             "INSERT INTO no_such_table VALUES (1);"),
       "v4 迁移执行失败: no such table: no_such_table", {"v2", "v3"}, 0},
      {"v5 file missing runs no pragma", &at_v4, SchemaFiles().remove("schema_v5.sql"),
       "v5 迁移文件缺失: " + testing::missing_file_error("schema_v5.sql"), {"v2", "v3", "v4"}, 0},
      {"v5 file itself opens a transaction", &at_v4, SchemaFiles().replace("schema_v5.sql", "BEGIN;"),
       "v5 迁移执行失败: cannot start a transaction within a transaction", {"v2", "v3", "v4"}, 1},
      {"v6 batch fails", &at_v5, SchemaFiles().replace("schema_v6.sql", "ALTER TABLE no_such_table ADD x TEXT;"),
       "v6 迁移执行失败: no such table: no_such_table", {"v2", "v3", "v4", "v5"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    SharedDatabase db = testing::open_in(temp.path());
    ASSERT_TRUE(db);
    build_old_layout(*db, *c.layout);
    // The stored CREATE text changes with any added column or wider CHECK, so comparing it before
    // and after reveals a half-applied step.
    const auto dictionary_before = query_text(*db, "SELECT sql FROM sqlite_master WHERE name='dictionary_entries'");
    const auto history_before = query_text(*db, "SELECT sql FROM sqlite_master WHERE name='history_records'");

    StartOutcome outcome = run_start(*db, c.files);
    ASSERT_TRUE(outcome.schema.ok()) << outcome.schema.error();
    ASSERT_FALSE(outcome.migrations.ok());
    EXPECT_EQ(outcome.migrations.error(), c.error);
    EXPECT_EQ(recorded_versions(*db), c.versions_after);
    // Only the schema line is expected: the failing step prints nothing, and no other step ran
    // before it.
    EXPECT_EQ(outcome.lines, Lines{"[database] SQLite schema 初始化完成"});
    EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), c.foreign_keys_after);

    // A failed transaction leaves the tables as they were.
    EXPECT_EQ(query_text(*db, "SELECT sql FROM sqlite_master WHERE name='dictionary_entries'"), dictionary_before);
    EXPECT_EQ(query_text(*db, "SELECT sql FROM sqlite_master WHERE name='history_records'"), history_before);
    EXPECT_EQ(query_int(*db, "SELECT count(*) FROM history_records"),
              static_cast<std::int64_t>(seeded_history_ids(*c.layout).size()));

    // The next start, with the shipped files, retries from the failed step and completes.
    StartOutcome retry = run_start(*db);
    // The retry uses the same connection as the failed run, so it starts from whatever state that
    // run left on it.
    ASSERT_TRUE(retry.migrations.ok()) << retry.migrations.error();
    expect_current_layout_with_rows_kept(*db, *c.layout);
  }
}

// Two real processes need fork, a POSIX facility.
#if !defined(_WIN32)
TEST(SchemaMigrations, TwoProcessesStartingTogetherBothComeUpOnAFreshAndAnOldFolder) {
  // How the two processes overlap differs from run to run, so a single round could easily miss the
  // moment when both try to upgrade.
  constexpr int kRounds = 10;
  // Read up front: the children only run the storage code, never the test's file helpers.
  const std::string schema = testing::shipped_file("schema.sql");
  SchemaFiles files;
  for (const char* name : {"schema_v2.sql", "schema_v3.sql", "schema_v4.sql", "schema_v5.sql", "schema_v6.sql"}) {
    files.replace(name, testing::shipped_file(name));
  }
  const ConfigFileReader reader = files.reader();
  const OldLayout& oldest = kOldLayouts[0];

  for (int round = 0; round < kRounds; ++round) {
    // The null pointer stands for a fresh folder. It needs the cast because the elements of a
    // braced list in a range for must all have the same type.
    for (const OldLayout* layout : {static_cast<const OldLayout*>(nullptr), &oldest}) {
      SCOPED_TRACE("round " + std::to_string(round) + (layout ? ", old layout" : ", fresh folder"));
      TempFolder temp;
      // The handle is a temporary and is released at the end of this statement, so this connection
      // is closed before the children are forked. A SQLite connection must not be carried across a
      // fork.
      if (layout) build_old_layout(*testing::open_in(temp.path()), *layout);

      // What start-up does, in its own process with its own connection.
      auto start = [&]() -> std::string {
        base::CapturedLines lines;
        auto db = open_database([&] { return std::optional(temp.path()); });
        // A failed gtest check inside a child would be recorded only in that child's memory. Each
        // stage therefore returns its error as text with its own prefix, and the parent compares
        // the answer.
        if (!db) return "open: " + db.error();
        if (auto applied = init_schema(**db, schema); !applied) return "schema: " + applied.error();
        if (auto migrated = run_migrations(**db, reader); !migrated) return "migrations: " + migrated.error();
        return "normal path";
      };
      // Both children run the same start, and both must reach the end: the one that comes second
      // may not fail just because the other has created or upgraded the tables first.
      for (const auto& child : test_support::run_children_together({start, start})) {
        EXPECT_TRUE(child.exited_cleanly);
        EXPECT_EQ(child.answer, "normal path");
      }

      SharedDatabase db = testing::open_in(temp.path());
      ASSERT_TRUE(db);
      EXPECT_EQ(query_text(*db, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(recorded_versions(*db), kAllVersions);
      // A fresh folder has no seeded rows to look for, so the row checks apply only to the old
      // layout.
      if (layout) expect_current_layout_with_rows_kept(*db, *layout);
    }
  }
}
#endif  // !_WIN32

TEST(SchemaMigrations, V6ColumnAddedWithoutItsVersionIsOnlyRecordedNextTime) {
  TempFolder temp;
  SharedDatabase db = testing::open_in(temp.path());
  ASSERT_TRUE(db);
  // This is the "at v5" layout, where v6 is the only step left, so the failure below can come from
  // no other step.
  build_old_layout(*db, kOldLayouts[4]);
  // The column lands, then the batch fails: nothing rolls the column back.
  auto files = SchemaFiles().replace(
      "schema_v6.sql", testing::shipped_file("schema_v6.sql") + "\nINSERT INTO no_such_table VALUES (1);");
  StartOutcome failed = run_start(*db, files);
  ASSERT_FALSE(failed.migrations.ok());
  EXPECT_TRUE(has_column(*db, "dictionary_entries", "source"));
  // The column now exists but its version does not. Simply adding the column again at the next
  // start would fail, since SQLite refuses a duplicate column name.
  EXPECT_EQ(recorded_versions(*db), (Versions{"v2", "v3", "v4", "v5"}));

  StartOutcome next = run_start(*db);
  ASSERT_TRUE(next.migrations.ok()) << next.migrations.error();
  // The step finds the source column in place, skips its file and only records v6. It prints the
  // line of a fresh database even though this one is old.
  EXPECT_EQ(next.lines, (Lines{"[database] SQLite schema 初始化完成", "[database] schema v6 标记完成（全新数据库）"}));
  EXPECT_EQ(recorded_versions(*db), kAllVersions);
}

TEST(SchemaMigrations, SchemaErrorNamesTheFile) {
  TempFolder temp;
  SharedDatabase db = testing::open_in(temp.path());
  ASSERT_TRUE(db);
  base::CapturedLines lines;
  // The broken text is passed in directly, yet the expected error still names schema.sql, because
  // init_schema puts that name in front of SQLite's message itself.
  auto schema = init_schema(*db, "CREATE TABLE broken (;");
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), "执行 schema.sql 失败: near \";\": syntax error");
  // The completion line belongs to success only, so a failed schema leaves nothing in the captured
  // list.
  EXPECT_TRUE(lines.lines().empty());
}

TEST(Schema, PressTypeIsLimitedToTheFourKinds) {
  TempFolder temp;
  SharedDatabase db = testing::start(temp.path());
  ASSERT_TRUE(db);
  struct Case {
    // A piece of SQL rather than a plain value: the quotes are part of it, which lets the last
    // case insert a real NULL instead of the word.
    std::string press_type;
    bool accepted;
  };
  const Case cases[] = {
      {"'short'", true},  {"'long'", true},  {"'help_me_do'", true}, {"'translation'", true},
      {"'LONG'", false},  {"'dictate'", false}, {"''", false},        {"NULL", false},
  };
  for (const char* table : {"history_records", "perf_traces"}) {
    for (const Case& c : cases) {
      // The lock is taken anew for each insert and is given up at the end of the loop body, before
      // the next case asks for it.
      auto conn = db->lock();
      ASSERT_TRUE(conn.ok());
      auto ran = (*conn)->exec(std::string("INSERT INTO ") + table + " (trace_id, task_id, press_type) VALUES " +
                               "('trace-x', 'task-x', " + c.press_type + ")");
      EXPECT_EQ(ran.ok(), c.accepted) << table << " " << c.press_type;
      if (!c.accepted && !ran.ok()) {
        // The search covers only the shared end of the message because two rules are at work. A
        // wrong word breaks the CHECK, but a CHECK whose result is NULL passes in SQLite, so the
        // NULL case is refused by NOT NULL instead.
        EXPECT_NE(ran.error().find("constraint failed"), std::string::npos) << ran.error();
      }
    }
  }
}

TEST(Schema, CreatedAtIsLocalTimeWithItsOffsetAndReadsAsTheRightInstant) {
  TempFolder temp;
  SharedDatabase db = testing::start(temp.path());
  ASSERT_TRUE(db);
  struct Case {
    const char* tz;
    std::string suffix;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the stamp's:
  // CST-8 gives +08:00 and NST+3:30 gives -03:30. The half-hour zones, one on each side, catch an
  // offset that drops its minutes or gets their sign wrong.
  const Case cases[] = {{"CST-8", "+08:00"}, {"UTC0", "+00:00"}, {"NST+3:30", "-03:30"}, {"IST-5:30", "+05:30"}};
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  for (const Case& c : cases) {
    ScopedTz zone(c.tz);
    for (const char* table : {"history_records", "perf_traces", "error_logs", "dictionary_entries"}) {
      SCOPED_TRACE(std::string(c.tz) + " " + table);
      // Only what the table needs for a valid row is given, so created_at comes from the column
      // default under test.
      const std::string insert = std::string(table) == "error_logs"           ? "(error_code) VALUES ('ERR_X')"
                                 : std::string(table) == "dictionary_entries" ? "(term) VALUES ('x')"
                                                                             : "(press_type) VALUES ('short')";
      exec(*db, std::string("INSERT INTO ") + table + " " + insert);
      // Rows from the earlier zones are still in the table, so the highest id picks the one just
      // written.
      auto created = query_text(*db, std::string("SELECT created_at FROM ") + table + " ORDER BY id DESC LIMIT 1");
      ASSERT_TRUE(created);
      EXPECT_TRUE(std::regex_match(*created, form)) << *created;
      // The offset takes the last six characters, as in +08:00.
      EXPECT_EQ(created->substr(created->size() - 6), c.suffix) << *created;
      // datetime() must read the stamp as the instant it was written, whatever the zone.
      auto skew = query_int(*db, "SELECT abs(strftime('%s', '" + *created + "') - strftime('%s', 'now'))");
      ASSERT_TRUE(skew);
      // Two seconds allow for the time between the insert and this query, far below the error a
      // wrong offset would cause.
      EXPECT_LE(*skew, 2) << *created;
    }
  }
}

}  // namespace
}  // namespace voxella::storage
