/*
 * Runs the history row functions against a real SQLite database in a temp folder. The fixture
 * builds a new database for each test, so ids start at 1, and one builder supplies the records.
 * States that a plain insert would not give, such as bad column values, old creation times or a
 * step that fails midway, are made with raw SQL. Two helpers capture the SQL a purge runs and ask
 * SQLite for its query plan. Where a test poisons the lock it does so near its end, because later
 * calls that need the lock then fail.
 */
#include "adapters/storage/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "base/log.h"
#include "base/time.h"
#include "storage_fixtures.h"
#include "support/scoped_tz.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

using test_support::ScopedTz;

namespace fs = std::filesystem;
using model::HistoryRecord;
using testing::poison;
using testing::TempFolder;

// Uses values that differ from the fallbacks of a read: Translation rather than Short, Failed
// rather than Success, real app names rather than "unknown". A column lost on the way therefore
// shows up in a comparison. output_chars stays unset, so the insert has to count the text itself.
model::TaskRecord task(std::string trace_id, std::optional<std::string> final_text = "中文 a") {
  model::TaskRecord r;
  r.trace_id = trace_id;
  r.task_id = "task-" + trace_id;
  r.press_type = model::PressType::Translation;
  r.raw_asr = "zhong wen a";
  r.final_text = std::move(final_text);
  r.route = model::AppRoute{model::Domain::Creative, model::Scene::Command, 0.8f};
  r.style = model::StylePreference::HighEq;
  r.prompt_version = "p1";
  r.app_name = "notepad.exe";
  r.app_executable = "C:\\Windows\\notepad.exe";
  r.window_title = "记事本 \"draft\"";
  r.duration_ms = 2300;
  r.status = model::TaskOutcome::Failed;
  r.error_code = "ERR_ASR_004";
  return r;
}

// GoogleTest constructs the fixture anew for every TEST_F, so rows, a renamed table or a poisoned
// lock in one test never reach another.
class HistoryStoreTest : public ::testing::Test {
 protected:
  DatabaseManager& db() { return *db_; }
  // A failed insert marks the test as failed but does not stop it, since the ASSERT macros need a
  // void function. The caller then gets 0, which matches no row here because ids count up from 1.
  std::int64_t insert(const model::TaskRecord& r) {
    auto id = insert_history_record(db(), r);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.value_or(0);
  }
  // A failed query yields an empty vector, so a test must check the size before it indexes into
  // the result.
  std::vector<HistoryRecord> list(std::uint32_t limit = 100) {
    auto rows = list_recent_history(db(), limit);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.value_or(std::vector<HistoryRecord>{});
  }

  // Must stay declared before db_: members are built in order and db_ needs the path. They are
  // destroyed in reverse, so the fixture lets go of the database before the folder object ends.
  TempFolder temp_;
  SharedDatabase db_ = testing::start(temp_.path());
};

TEST_F(HistoryStoreTest, InsertStoresEveryFieldAndReadsItBack) {
  const std::int64_t id = insert(task("tr-1"));
  EXPECT_EQ(id, 1);
  auto row = get_history_record(db(), id);
  ASSERT_TRUE(row.ok()) << row.error();

  HistoryRecord expected;
  expected.id = 1;
  expected.trace_id = "tr-1";
  expected.task_id = "task-tr-1";
  expected.press_type = model::PressType::Translation;
  expected.raw_asr = "zhong wen a";
  expected.final_text = "中文 a";
  expected.domain = model::Domain::Creative;
  expected.scene = model::Scene::Command;
  expected.style = model::StylePreference::HighEq;
  expected.prompt_version = "p1";
  expected.app_name = "notepad.exe";
  expected.app_executable = "C:\\Windows\\notepad.exe";
  expected.window_title = "记事本 \"draft\"";
  expected.duration_ms = 2300;
  expected.output_chars = 4;  // two ideographs, a space and a letter
  expected.status = model::TaskOutcome::Failed;
  expected.error_code = "ERR_ASR_004";
  // The creation time comes from the clock and can't be predicted, so it is copied to let the
  // whole-record comparison pass. The checks after it make sure that it is present and parses as
  // RFC 3339.
  expected.created_at = row->created_at;
  EXPECT_EQ(*row, expected);
  ASSERT_TRUE(row->created_at.has_value());
  EXPECT_TRUE(base::parse_rfc3339(*row->created_at).ok()) << *row->created_at;

  // The raw string literals show the stored bytes as they are. The path C:\Windows must appear
  // with a doubled backslash and the quotes around draft with a backslash, which proves that the
  // values are escaped as JSON and not just pasted in.
  EXPECT_EQ(testing::query_text(db(), "SELECT focus_snapshot_json FROM history_records"),
            R"({"app_name":"notepad.exe","app_executable":"C:\\Windows\\notepad.exe",)"
            R"("window_title":"记事本 \"draft\""})");
}

TEST_F(HistoryStoreTest, OutputCharsAndOptionalColumns) {
  struct Case {
    std::string name;
    std::optional<std::string> final_text;
    std::optional<std::uint64_t> own_count;
    std::string stored;  // quote(output_chars)
  };
  // The text "中文 a" has 4 characters but takes 8 bytes in UTF-8 (3 + 3 + 1 + 1), so a stored 4
  // shows that characters are counted. A count of 9 on the same text is kept as given.
  const Case cases[] = {
      {"no text, no count", std::nullopt, std::nullopt, "NULL"},
      {"counted from the text", "中文 a", std::nullopt, "4"},
      {"the record's own count wins", "中文 a", 9, "9"},
      {"count kept when the text was removed", std::nullopt, 12, "12"},
  };
  for (const Case& c : cases) {
    model::TaskRecord r = task(c.name, c.final_text);
    r.output_chars = c.own_count;
    // The route holds both domain and scene, so one missing route must leave two columns NULL.
    r.route.reset();
    r.style.reset();
    const std::int64_t id = insert(r);
    // quote() turns NULL into the word NULL; without it a single NULL operand would make the whole
    // || expression NULL. The id filter is needed because rows of earlier cases stay in the table.
    EXPECT_EQ(testing::query_text(db(),
                                  "SELECT quote(output_chars) || '|' || quote(domain) || '|' || quote(scene) "
                                  "|| '|' || quote(style) FROM history_records WHERE id = " +
                                      std::to_string(id)),
              c.stored + "|NULL|NULL|NULL")
        << c.name;
  }
}

TEST_F(HistoryStoreTest, AnUnsignedValueBeyondTheColumnRangeFailsTheInsert) {
  model::TaskRecord r = task("big");
  // This is 2^63, one more than the largest signed 64-bit integer. A plain cast would store it as
  // a negative duration, so the insert must refuse it and leave no row behind.
  r.duration_ms = 9223372036854775808u;
  auto id = insert_history_record(db(), r);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "插入历史记录失败: integer 9223372036854775808 is out of range for a 64-bit signed column");
  EXPECT_EQ(testing::query_int(db(), "SELECT count(*) FROM history_records"), 0);
}

TEST_F(HistoryStoreTest, UnreadableColumnsTakeTheirFallbacks) {
  // Rows written by older or foreign builds may hold what today's CHECKs refuse.
  testing::exec(db(), "PRAGMA ignore_check_constraints = ON");
  // 'document' is the one enum text here that is recognized. It sits between bad neighbours to
  // show that each column falls back on its own. SQLite keeps 'many' as text even in an integer
  // column, so a reader has to expect a wrong type.
  testing::exec(db(),
                "INSERT INTO history_records (trace_id, task_id, press_type, domain, scene, style, app_name, "
                "app_executable, window_title, duration_ms, output_chars, status, created_at) VALUES "
                "(NULL, x'00', 'LONG', 'Code', 'document', 'humour', NULL, NULL, NULL, -5, 'many', 'canceled', NULL)");
  const auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  const HistoryRecord& r = rows[0];
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.trace_id, "");
  EXPECT_EQ(r.task_id, "");
  EXPECT_EQ(r.press_type, model::PressType::Short);
  EXPECT_EQ(r.domain, std::nullopt);
  EXPECT_EQ(r.scene, model::Scene::Document);
  EXPECT_EQ(r.style, std::nullopt);
  EXPECT_EQ(r.app_name, "unknown");
  EXPECT_EQ(r.app_executable, "unknown");
  EXPECT_EQ(r.window_title, "");
  // A stored -5 has no unsigned value. It reads as absent instead of wrapping round to
  // 18446744073709551611.
  EXPECT_EQ(r.duration_ms, std::nullopt);
  EXPECT_EQ(r.output_chars, std::nullopt);
  EXPECT_EQ(r.status, model::TaskOutcome::Success);
  EXPECT_EQ(r.created_at, std::nullopt);
}

TEST_F(HistoryStoreTest, ListsNewestFirstAndDeletes) {
  for (const char* id : {"a", "b", "c"}) insert(task(id));
  struct Case {
    std::uint32_t limit;
    std::vector<std::string> traces;
  };
  // The rows a, b and c get the ids 1, 2 and 3. A limit of 0 means no rows, not an unlimited list,
  // and a limit of 9 simply stops at the three that exist.
  for (const Case& c : {Case{0, {}}, Case{2, {"c", "b"}}, Case{9, {"c", "b", "a"}}}) {
    std::vector<std::string> traces;
    for (const HistoryRecord& r : list(c.limit)) traces.push_back(r.trace_id);
    EXPECT_EQ(traces, c.traces) << "limit " << c.limit;
  }

  ASSERT_TRUE(delete_history_row(db(), 2).ok());
  ASSERT_TRUE(delete_history_row(db(), 2).ok());  // already gone: still a success
  auto gone = get_history_record(db(), 2);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "查询历史记录 id=2 失败: Query returned no rows");
  // Reading the text of a missing row is an error with the same message as reading the record. A
  // row that exists without text is not an error.
  auto text = load_history_text(db(), 2);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), gone.error());

  auto deleted = delete_all_history_rows(db());
  ASSERT_TRUE(deleted.ok());
  // Row 2 went earlier, so the count covers the rows 1 and 3 only.
  EXPECT_EQ(*deleted, 2);
  EXPECT_TRUE(list().empty());
}

TEST_F(HistoryStoreTest, AFailedStepEndsTheListingWithTheRowsReadSoFar) {
  for (const char* id : {"a", "b", "c"}) insert(task(id));
  // The rename frees the table's name for a view, so the listing's unchanged SQL reads through the
  // view below.
  testing::exec(db(), "ALTER TABLE history_records RENAME TO history_rows");
  // SQLite's abs() raises "integer overflow" for the smallest 64-bit integer, as its positive
  // value does not fit. Newest first, the listing reads row 3, fails on row 2 and never reaches
  // row 1. The view has to offer each column the listing selects, or the query would fail before
  // its first row.
  testing::exec(db(),
                "CREATE VIEW history_records AS SELECT id, CASE WHEN id = 2 THEN abs(-9223372036854775808) ELSE "
                "trace_id END AS trace_id, task_id, press_type, raw_asr, final_text, domain, scene, style, "
                "prompt_version, app_name, app_executable, window_title, duration_ms, output_chars, status, "
                "error_code, created_at FROM history_rows");
  base::CapturedLines lines;
  // list() also expects the call to succeed, so a failure in the middle shows only as a shorter
  // list and one log line.
  const auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trace_id, "c");
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[database] 解析历史记录行失败: integer overflow"});
}

TEST_F(HistoryStoreTest, LoadHistoryTextGivesNoTextForNullOrEmpty) {
  const std::int64_t with_text = insert(task("a"));
  const std::int64_t empty = insert(task("b", ""));
  const std::int64_t none = insert(task("c", std::nullopt));
  struct Case {
    std::int64_t id;
    std::optional<std::string> text;
  };
  // An empty stored text and a NULL one look the same to the caller: the load succeeds, the id is
  // right and the text is absent.
  for (const Case& c : {Case{with_text, "中文 a"}, Case{empty, std::nullopt}, Case{none, std::nullopt}}) {
    auto loaded = load_history_text(db(), c.id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->id, c.id);
    EXPECT_EQ(loaded->final_text, c.text) << "id " << c.id;
  }
}

TEST_F(HistoryStoreTest, PurgeRemovesTextsButKeepsRows) {
  insert(task("a"));
  insert(task("b", std::nullopt));
  auto changed = purge_history_text(db());
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 2);  // the second still had its raw text and title
  for (const HistoryRecord& r : list()) {
    EXPECT_EQ(r.raw_asr, std::nullopt);
    EXPECT_EQ(r.final_text, std::nullopt);
    EXPECT_EQ(r.window_title, "");
    // The count of row a was stored at insert and outlives its text. Row b never had a text and so
    // has no count to keep.
    EXPECT_EQ(r.output_chars.has_value(), r.trace_id == "a");
  }
  // The snapshot JSON repeats the window title, so clearing only the title column would leave the
  // title readable there.
  EXPECT_EQ(testing::query_int(db(), "SELECT count(*) FROM history_records WHERE focus_snapshot_json IS NOT NULL"), 0);
  // A second run finds nothing left to clear, so the result counts rows that really changed, not
  // rows in the table.
  changed = purge_history_text(db());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 0);
}

TEST_F(HistoryStoreTest, ExpiredTextsGoExactlyWhenTheirRetentionHasPassed) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The instant is 02:00:00.400 UTC on 15 December. That is 10:00:00.400 in Shanghai but
  // 21:00:00.400 on the 14th in New York, so comparing local dates as plain text would go wrong
  // across zones.
  const base::WallTime now{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{2} +
                           milliseconds{400}};
  // With the clock frozen, the cutoff stays at 01:00:00.400 UTC however long the test runs.
  // Differences of one millisecond could not be tested otherwise.
  base::FrozenWallClock clock(now);
  struct Case {
    std::chrono::nanoseconds age;
    bool purged;
  };
  // An age equal to the retention already counts as expired. The age of 3599.7 seconds means a
  // creation time of 01:00:00.700, in the same second as the cutoff but after it, so a comparison
  // that drops fractions would purge that row too early.
  const Case cases[] = {
      {seconds{3600} - milliseconds{1}, false},
      {seconds{3600}, true},
      {seconds{3600} + milliseconds{1}, true},
      {seconds{3599} + milliseconds{700}, false},  // same second as the cutoff, later fraction
      {seconds{86400}, true},
  };
  for (const char* zone : {"Asia/Shanghai", "UTC", "America/New_York"}) {
    ScopedTz tz(zone);
    for (const Case& c : cases) {
      // Each case must start from an empty table, or a row from the case before could add to the
      // changed count.
      testing::exec(db(), "DELETE FROM history_records");
      const std::int64_t id = insert(task("t"));
      testing::exec(db(), "UPDATE history_records SET created_at = '" + base::format_local_millis(now - c.age) +
                              "' WHERE id = " + std::to_string(id));
      auto changed = purge_expired_history_text(db(), 3600);
      ASSERT_TRUE(changed.ok()) << changed.error();
      EXPECT_EQ(*changed, c.purged ? 1 : 0) << zone << " age " << c.age.count();
      auto row = get_history_record(db(), id);
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(row->final_text.has_value(), !c.purged) << zone;
    }
  }
}

TEST_F(HistoryStoreTest, ExpiryKeepsRowsWithoutACreationTimeAndIgnoresRetentionsBelowOneSecond) {
  insert(task("old"));
  insert(task("no-time"));
  testing::exec(db(), "UPDATE history_records SET created_at = '2000-01-01T00:00:00.000+08:00' WHERE id = 1");
  // Without a creation time the age of the row is unknown, and the purge then keeps the text.
  testing::exec(db(), "UPDATE history_records SET created_at = NULL WHERE id = 2");
  auto changed = purge_expired_history_text(db(), 3600);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(testing::query_column(db(), "SELECT quote(final_text) FROM history_records ORDER BY id"),
            (std::vector<std::string>{"NULL", "'中文 a'"}));

  poison(db());
  // Below one second the lock is never taken, so even a poisoned one gives 0.
  for (std::int64_t retention : {0, -3600}) {
    auto none = purge_expired_history_text(db(), retention);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, 0);
  }
  // The same call succeeded before the poisoning. Its failure now proves that the lock really is
  // broken, so the zeros above were returned without touching it.
  auto failed = purge_expired_history_text(db(), 3600);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "数据库锁定失败: poisoned lock: another task failed inside");
}

// The SQL texts the connection ran while `body` ran, as written (parameters unexpanded).
std::vector<std::string> statements_run(DatabaseManager& db, const std::function<void()>& body) {
  std::vector<std::string> seen;
  sqlite3* raw = nullptr;
  {
    // The guard ends with this block because the purge run by the body needs the same lock.
    auto guard = db.lock();
    EXPECT_TRUE(guard.ok());
    if (!guard) return seen;
    raw = (*guard)->raw();
  }
  // SQLite takes a plain function pointer, so the lambda captures nothing and gets the vector
  // through the context argument. For this kind of event the last argument is the statement's SQL
  // text.
  auto record = [](unsigned, void* context, void*, void* sql) {
    const char* text = static_cast<const char*>(sql);
    if (text != nullptr) static_cast<std::vector<std::string>*>(context)->emplace_back(text);
    return 0;
  };
  sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, record, &seen);
  body();
  // Tracing has to end before the function returns, since the callback's context points to the
  // local vector.
  sqlite3_trace_v2(raw, 0, nullptr, nullptr);
  return seen;
}

// The detail lines of the statement's query plan.
std::vector<std::string> query_plan(DatabaseManager& db, const std::string& sql) {
  std::vector<std::string> details;
  auto guard = db.lock();
  EXPECT_TRUE(guard.ok());
  if (!guard) return details;
  // EXPLAIN QUERY PLAN only describes the statement and changes no rows. Its parameters can stay
  // unbound.
  auto plan = (*guard)->prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(plan.ok()) << plan.error();
  if (!plan) return details;
  // The loop ends on the last row and also on an error. Column 3 holds the readable detail text of
  // a plan row.
  for (auto step = plan->step(); step && *step == StepResult::Row; step = plan->step()) {
    details.push_back(plan->column_text(3).value_or(""));
  }
  return details;
}

TEST_F(HistoryStoreTest, ExpiryPurgeFindsItsRowsThroughAnIndexNotAScan) {
  insert(task("t"));
  // Taking the SQL from the running purge, not from a copy in the test, keeps this check tied to
  // the statement in use. The size check makes sure the first entry is the only one.
  const auto ran = statements_run(db(), [&] { ASSERT_TRUE(purge_expired_history_text(db(), 3600).ok()); });
  ASSERT_EQ(ran.size(), 1u);
  // SEARCH means that SQLite seeks in the index; a full pass would read SCAN. <expr> says the
  // index is built on an expression, so the purge's condition has to use that same expression or
  // the index is no longer chosen.
  EXPECT_EQ(query_plan(db(), ran.front()),
            std::vector<std::string>{"SEARCH history_records USING INDEX idx_history_records_text_expiry (<expr><?)"});
}

TEST_F(HistoryStoreTest, UpdateFinalTextChangesEveryRowOfTheTraceAndReturnsTheNewest) {
  model::TaskRecord first = task("shared", std::nullopt);
  // Only this row lacks a raw text. The update below fills it with "heard", while the second row
  // keeps its own.
  first.raw_asr.reset();
  insert(first);
  insert(task("shared", std::nullopt));
  insert(task("other", std::nullopt));
  testing::exec(db(),
                "INSERT INTO perf_traces (trace_id, task_id, press_type, llm_provider) VALUES "
                "('shared', 'k', 'short', NULL), ('shared', 'k', 'short', 'kept')");

  // Text and provider are trimmed before they are stored. "最终 text" has 2 + 1 + 4 = 7 characters,
  // so the new count shows that it is taken after trimming.
  auto result = update_history_final_text(db(), "shared", "  最终 text \n", "heard", " qwen ");
  ASSERT_EQ(result.kind, HistoryUpdateResult::Kind::Updated) << result.error;
  ASSERT_TRUE(result.record.has_value());
  EXPECT_EQ(result.record->id, 2);
  EXPECT_EQ(result.record->final_text, "最终 text");
  EXPECT_EQ(result.record->output_chars, 7u);
  EXPECT_EQ(
      testing::query_column(db(),
                            "SELECT quote(final_text) || '|' || quote(raw_asr) || '|' || "
                            "quote(output_chars) FROM history_records ORDER BY id"),
      (std::vector<std::string>{"'最终 text'|'heard'|7", "'最终 text'|'zhong wen a'|7", "NULL|'zhong wen a'|NULL"}));
  // The provider fills the trace row that had none and does not replace the one already set.
  EXPECT_EQ(testing::query_column(db(), "SELECT llm_provider FROM perf_traces ORDER BY id"),
            (std::vector<std::string>{"qwen", "kept"}));

  // A count given directly replaces the 7 although the text stays the same. Of the two rows
  // sharing the trace, the one with the higher id is returned.
  auto counted = update_history_output_chars(db(), "shared", 99, std::nullopt);
  ASSERT_EQ(counted.kind, HistoryUpdateResult::Kind::Updated) << counted.error;
  EXPECT_EQ(counted.record->output_chars, 99u);
  EXPECT_EQ(counted.record->id, 2);
}

TEST_F(HistoryStoreTest, UpdatesThatFindNothingOrFail) {
  insert(task("t"));
  struct Case {
    std::string name;
    std::string trace_id;
    std::optional<std::string> text;
  };
  // The third text includes U+3000, the ideographic space, which must count as white space too.
  // The first three cases name an existing trace, so their NotFound comes from the blank text.
  const Case cases[] = {
      {"absent text", "t", std::nullopt},
      {"empty text", "t", ""},
      {"white space only", "t", " \n\t\u3000"},
      {"no row of the trace", "missing", "text"},
  };
  for (const Case& c : cases) {
    auto result = update_history_final_text(db(), c.trace_id, c.text, std::nullopt, std::nullopt);
    EXPECT_EQ(result.kind, HistoryUpdateResult::Kind::NotFound) << c.name;
  }
  EXPECT_EQ(update_history_output_chars(db(), "missing", 3, std::nullopt).kind, HistoryUpdateResult::Kind::NotFound);
  EXPECT_EQ(testing::query_text(db(), "SELECT final_text FROM history_records"), "中文 a");

  // One past the signed range gives Failed with a message, which callers can tell apart from
  // NotFound.
  auto too_big = update_history_output_chars(db(), "t", 9223372036854775808u, std::nullopt);
  EXPECT_EQ(too_big.kind, HistoryUpdateResult::Kind::Failed);
  EXPECT_EQ(too_big.error, "更新历史字数失败: integer 9223372036854775808 is out of range for a 64-bit signed column");

  poison(db());
  // A blank text never reaches the lock.
  EXPECT_EQ(update_history_final_text(db(), "t", " ", std::nullopt, std::nullopt).kind,
            HistoryUpdateResult::Kind::NotFound);
  auto failed = update_history_final_text(db(), "t", "x", std::nullopt, std::nullopt);
  EXPECT_EQ(failed.kind, HistoryUpdateResult::Kind::Failed);
  EXPECT_EQ(failed.error, "数据库锁定失败: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace voxella::storage
