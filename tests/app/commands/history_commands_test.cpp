/*
 * Runs the history, trace and status commands over a real database in a temporary folder and
 * compares their answers with the rows stored there. Rows are written by plain SQL with creation
 * times counted back from a frozen clock, so retention limits can be tested to the second. Two
 * preferences shape the answers: the saving switch hides text without touching the row, while the
 * retention makes listing erase old text for good. Other tests swap services for ones without a
 * database, or poison a lock, to fix the error texts. A test sets rows and preferences first, then
 * calls outcome() for the raw text or answer() for parsed JSON.
 */
#include "app/commands/history_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/storage/history_store.h"
#include "adapters/storage/preferences_store.h"
#include "adapters/storage/telemetry_service.h"
#include "app/commands/command_fixture.h"
#include "app/runtime/loop/app_status.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/time.h"
#include "support/app_db_fixture.h"
#include "support/temp_folder.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace json = base::json;
using namespace std::chrono_literals;

// The whole answer of the history commands when the services hold no history service.
constexpr std::string_view kDegraded = "历史服务不可用（降级模式）";

// A wall instant the rows' creation times are written against: 2026-12-16T10:00:00Z.
const base::WallTime kNow = base::WallTime{std::chrono::seconds{1797415200}};

// n counts units, not bytes. A Chinese character takes three bytes in UTF-8, so 201 of them make a
// string whose size() is 603.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Makes an SQL literal: a missing value becomes a bare NULL, and a quote inside the text is
// doubled, so it's becomes 'it''s'. Tests can then tell NULL from a stored string.
std::string sql_text(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  std::string quoted = "'";
  for (char c : *value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// The commands over a real app.db in a temp folder, the wall clock pinned.
class HistoryCommandsTest : public testing::CommandFixture {
 protected:
  // The clock is frozen for the fixture's whole life, so the age given to a row is still its exact
  // age when a command runs.
  HistoryCommandsTest() : clock_(kNow) {}

  // The three services share one database handle, so text written by exec() is what the commands
  // read and a lock poisoned through db_ hits them too. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    auto db = test_support::start_app_db(temp_.file("data"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    services_->history = std::make_shared<storage::HistoryService>(db_);
    services_->preferences = std::make_shared<storage::PreferencesStore>(db_);
    services_->telemetry = std::make_shared<storage::TelemetryService>(temp_.path() / "telemetry", db_);
    services_->app_status = runtime::default_app_status();
  }

  // Its assertions end only this helper. A test whose SQL failed carries on and will usually fail
  // again further down.
  void exec(const std::string& sql) {
    auto conn = db_->lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec(sql).ok()) << sql;
  }

  // One row created `age` before the pinned now; returns its id.
  std::int64_t add_row(const std::optional<std::string>& final_text, std::chrono::seconds age = 60s,
                       std::string_view status = "success", std::optional<std::uint64_t> chars = std::nullopt) {
    // With the default age of 60 seconds the row is stamped 09:59:00.000 UTC, one minute before
    // the frozen now.
    const std::string created = base::format_utc_millis(kNow - age);
    // Unless a count is given, output_chars is the text's size in bytes, and 0 for a row without
    // text.
    const std::uint64_t output = chars ? *chars : (final_text ? final_text->size() : 0);
    // The text is used twice, as raw_asr and as final_text. The counter goes up before it is used,
    // so the first row is tr-1.
    exec(fmt::format(
        "INSERT INTO history_records (trace_id, task_id, press_type, raw_asr, final_text, output_chars, status, "
        "created_at) VALUES ('tr-{0}', 'task-{0}', 'short', {1}, {1}, {2}, '{3}', '{4}')",
        ++rows_, sql_text(final_text), output, status, created));
    // The counter doubles as the row id. That holds because the table starts empty and ids count
    // up from 1, so a test must not mix its own inserts into history_records with add_row().
    return rows_;
  }

  // Tests that never call this run with saving off, which is how the preference acts when it is
  // unset.
  void set_saving(bool on) {
    ASSERT_TRUE(services_->preferences->set_preference("save_history_text_enabled", on ? "true" : "false").ok());
  }
  void set_retention(std::string_view value) {
    ASSERT_TRUE(services_->preferences->set_preference("history_text_retention", value).ok());
  }

  // The answer's JSON value; a failed command fails the test.
  json::Value answer(std::string_view command, std::string_view args) {
    const std::string got = outcome(command, args);
    EXPECT_TRUE(got.starts_with("ok:")) << command << " " << args << " -> " << got;
    // The expectation above does not stop the test, so a failed command yields a default value
    // here instead of parsing an error text as JSON.
    if (!got.starts_with("ok:")) return {};
    auto value = json::parse(std::string_view(got).substr(3));
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : json::Value{};
  }

  // Reads the row directly and so sees past the masking the commands apply. An empty result means
  // the column is NULL; a missing row fails the expectation on the step. Parameters count from 1
  // and columns from 0, as in SQLite.
  std::optional<std::string> stored_text(std::int64_t id) {
    auto conn = db_->lock();
    auto stmt = (*conn)->prepare("SELECT final_text FROM history_records WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, id).ok());
    auto step = stmt->step();
    EXPECT_TRUE(step.ok() && *step == storage::StepResult::Row);
    return stmt->column_text(0);
  }

  base::FrozenWallClock clock_;
  test_support::TempFolder temp_{"voxella-history-commands-"};
  storage::SharedDatabase db_;
  // Number of rows made by add_row(), and therefore the id of the latest one.
  std::int64_t rows_ = 0;
};

TEST_F(HistoryCommandsTest, ListCutsPreviewsAtTwoHundredScalarsAndMasksThemWhileSavingIsOff) {
  // 200 characters are 600 bytes, so a limit counted in bytes would cut this text as well.
  // Together with the 201 character row it pins the limit from both sides.
  const auto whole = add_row(repeat("语", 200));
  const auto cut = add_row(repeat("音", 201));
  const auto none = add_row(std::nullopt, 60s, "failed", 0);
  set_saving(true);

  json::Value list = answer("get_recent_history", R"({"limit":50})");
  ASSERT_EQ(list.as_array().size(), 3u);
  // Newest (highest id) first.
  const auto& first = list.as_array()[0];
  // All three rows have the same creation time, so only the id can decide their order here.
  EXPECT_EQ(first.find("id")->as_int(), none);
  EXPECT_FALSE(first.find("has_text")->as_bool());
  EXPECT_TRUE(first.find("text_preview")->is_null());
  EXPECT_EQ(list.as_array()[1].find("id")->as_int(), cut);
  // The ellipsis comes on top of the 200 characters kept, and the text of exactly 200 gets none.
  EXPECT_EQ(list.as_array()[1].find("text_preview")->as_string(), repeat("音", 200) + "…");
  EXPECT_EQ(list.as_array()[2].find("id")->as_int(), whole);
  EXPECT_EQ(list.as_array()[2].find("text_preview")->as_string(), repeat("语", 200));
  EXPECT_TRUE(list.as_array()[2].find("has_text")->as_bool());

  set_saving(false);
  // Replaces the parsed list, so references into the old one, such as first, must not be used from
  // here on.
  list = answer("get_recent_history", R"({"limit":50})");
  ASSERT_EQ(list.as_array().size(), 3u);
  for (const auto& item : list.as_array()) {
    EXPECT_FALSE(item.find("has_text")->as_bool());
    EXPECT_TRUE(item.find("text_preview")->is_null());
  }
  // The size of what was produced still shows.
  EXPECT_EQ(list.as_array()[1].find("output_chars")->as_uint(), repeat("音", 201).size());
  // The row itself keeps its text: masking is the answer's, not the store's.
  EXPECT_EQ(stored_text(cut), repeat("音", 201));

  EXPECT_EQ(outcome("get_recent_history", R"({"limit":0})"), "ok:[]");
  // The limit keeps the newest rows: of three, the one without text and the cut one remain, and
  // the oldest drops out.
  list = answer("get_recent_history", R"({"limit":2})");
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.as_array()[1].find("id")->as_int(), cut);
}

TEST_F(HistoryCommandsTest, ListItemsCarryTheFifteenKeysInOrder) {
  // Inserted by hand to fill columns that add_row() leaves out. The time carries a +08:00 offset
  // and equals 09:59 UTC; the answer must give it back as written, not converted.
  exec(
      "INSERT INTO history_records (trace_id, task_id, press_type, final_text, domain, scene, style, "
      "prompt_version, duration_ms, output_chars, status, error_code, created_at) VALUES ('tr', 'tk', "
      "'help_me_do', 'hi', 'general', 'chat_reply', 'standard', 'v3', 1200, 2, 'success', NULL, "
      "'2026-12-16T17:59:00.000+08:00')");
  set_saving(true);
  // Comparing the whole text, not parsed fields, is what fixes the key order and shows that a
  // missing error code is written as null instead of being left out.
  EXPECT_EQ(outcome("get_recent_history", R"({"limit":1})"),
            R"(ok:[{"id":1,"trace_id":"tr","task_id":"tk","press_type":"help_me_do","domain":"general",)"
            R"("scene":"chat_reply","style":"standard","prompt_version":"v3","duration_ms":1200,"output_chars":2,)"
            R"("status":"success","error_code":null,"created_at":"2026-12-16T17:59:00.000+08:00",)"
            R"("has_text":true,"text_preview":"hi"}])");
}

TEST_F(HistoryCommandsTest, HistoryTextIsNotSavedForAnyIdWhileSavingIsOffAndReadFromTheRowOtherwise) {
  const auto kept = add_row("全文");
  const auto empty = add_row("");
  const auto null = add_row(std::nullopt);

  // Id 99 has no row, yet it gets the same answer as a stored one: with saving off, the switch
  // decides before a missing row can matter.
  for (const auto id : {kept, std::int64_t{99}}) {
    EXPECT_EQ(outcome("get_history_text", fmt::format(R"({{"id":{}}})", id)),
              fmt::format(R"(ok:{{"id":{},"status":"not_saved","final_text":null}})", id));
  }

  set_saving(true);
  EXPECT_EQ(outcome("get_history_text", fmt::format(R"({{"id":{}}})", kept)),
            fmt::format(R"(ok:{{"id":{},"status":"available","final_text":"全文"}})", kept));
  // A row that exists but has no text to give is not an error. It answers not_saved, unlike an id
  // without a row, which fails below.
  for (const auto id : {empty, null}) {
    EXPECT_EQ(outcome("get_history_text", fmt::format(R"({{"id":{}}})", id)),
              fmt::format(R"(ok:{{"id":{},"status":"not_saved","final_text":null}})", id));
  }
  const std::string missing = outcome("get_history_text", R"({"id":99})");
  EXPECT_TRUE(missing.starts_with("查询历史记录 id=99 失败: ")) << missing;
  // The prefix alone would pass the check above, so the length shows that a cause is appended.
  EXPECT_GT(missing.size(), std::string_view("查询历史记录 id=99 失败: ").size()) << "the reason follows";

  // Not applied here: a text past its retention is still answered until a purge removes it.
  set_retention("1h");
  // Two hours old against a retention of one hour, so a listing would erase it; fetching by id
  // runs no purge.
  const auto old = add_row("旧", 7200s);
  EXPECT_EQ(outcome("get_history_text", fmt::format(R"({{"id":{}}})", old)),
            fmt::format(R"(ok:{{"id":{},"status":"available","final_text":"旧"}})", old));
}

TEST_F(HistoryCommandsTest, ListingPurgesTextsPastTheRetentionWhateverTheSavingSwitch) {
  // The pair brackets the limit of 3600 seconds: a text exactly that old is erased, one a second
  // younger stays.
  const auto due = add_row("due", 3600s);
  const auto kept = add_row("kept", 3599s);
  // Manual means no automatic purge, so listing must leave the text and log nothing under the
  // history tag.
  set_retention("manual");
  {
    // Captured in its own block so that these lines are not mixed with those of the purge that
    // follows.
    base::CapturedLines lines;
    answer("get_recent_history", R"({"limit":0})");
    EXPECT_FALSE(lines.contains_fragment("[history]"));
  }
  EXPECT_EQ(stored_text(due), "due");

  set_retention("1h");
  base::CapturedLines lines;
  // limit 0 answers nothing but still purges first.
  EXPECT_EQ(outcome("get_recent_history", R"({"limit":0})"), "ok:[]");
  // The purge empties the text column and leaves the row, so stored_text() still finds a row to
  // read.
  EXPECT_EQ(stored_text(due), std::nullopt);
  EXPECT_EQ(stored_text(kept), "kept");
  EXPECT_TRUE(lines.contains("[history] list 前懒清理过期正文 1 条（retention=3600s）"));

  // Saving was off during the purge, which shows that the switch does not hold it back. It is
  // turned on only now, so that not_saved comes from the erased text and not from the switch.
  set_saving(true);
  EXPECT_EQ(outcome("get_history_text", fmt::format(R"({{"id":{}}})", due)),
            fmt::format(R"(ok:{{"id":{},"status":"not_saved","final_text":null}})", due));
}

TEST_F(HistoryCommandsTest, AFailedPurgeIsLoggedAndTheListIsStillAnswered) {
  // 90000 seconds are 25 hours. No retention is set here, so the default one must already cover
  // this row for the purge to try it.
  add_row("old", 90000s);
  // A purge is an UPDATE of the row, so a trigger that aborts updates makes it fail while reads
  // still work. It is created after the insert and does not affect inserts.
  exec("CREATE TRIGGER refuse_purge BEFORE UPDATE ON history_records BEGIN SELECT RAISE(ABORT, 'refused'); END");
  set_saving(true);
  base::CapturedLines lines;
  json::Value list = answer("get_recent_history", R"({"limit":5})");
  ASSERT_EQ(list.as_array().size(), 1u);
  // The text past its retention is still shown, since the failed purge changed nothing.
  EXPECT_EQ(list.as_array()[0].find("text_preview")->as_string(), "old");
  EXPECT_TRUE(lines.contains_fragment("[history] list 前懒清理失败: 清理过期历史正文失败: ")) << lines.lines().size();
}

TEST_F(HistoryCommandsTest, DeletesAndTheTextClearAnswerWhatTheyChanged) {
  const auto a = add_row("a");
  add_row(std::nullopt);
  add_row("c");
  exec("INSERT INTO perf_traces (trace_id, press_type, result) VALUES ('tr-1', 'short', 'success')");

  // Deleting an id that does not exist succeeds with null, the same answer as a real deletion.
  EXPECT_EQ(outcome("delete_history_record", R"({"id":12345})"), "ok:null");
  // Counts only rows that had text: of three rows one is NULL, so 2. The second call finds none
  // left and answers 0.
  EXPECT_EQ(outcome("clear_history_text", "{}"), "ok:2");
  EXPECT_EQ(outcome("clear_history_text", "{}"), "ok:0");
  EXPECT_EQ(stored_text(a), std::nullopt);

  EXPECT_EQ(outcome("delete_history_record", fmt::format(R"({{"id":{}}})", a)), "ok:null");
  EXPECT_EQ(answer("get_recent_history", R"({"limit":9})").as_array().size(), 2u);
  // The single deletion left two of the three rows, and both are counted although their text is
  // already gone.
  EXPECT_EQ(outcome("delete_all_history_records", "{}"), "ok:2");
  EXPECT_EQ(outcome("delete_all_history_records", "{}"), "ok:0");
  EXPECT_EQ(outcome("get_recent_history", R"({"limit":9})"), "ok:[]");
  // Timing traces are not history rows.
  EXPECT_EQ(answer("get_debug_traces", R"({"limit":9})").as_array().size(), 1u);
}

TEST_F(HistoryCommandsTest, StorageErrorsAreAnsweredUnchanged) {
  add_row("x");
  // Needed for get_history_text further down: with saving off it would answer not_saved and never
  // report the lock.
  set_saving(true);
  {
    // A poisoned connection lock: every history query names it.
    auto conn = db_->lock();
    ASSERT_TRUE(conn.ok());
    try {
      // The guard is moved into the try block so that the exception destroys it while unwinding. A
      // guard released that way poisons the lock, and later attempts to take it fail.
      auto held = std::move(*conn);
      throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
  }
  // Catches the log lines of the failing commands below; nothing is checked in them.
  base::CapturedLines quiet;
  const std::string locked = fmt::format("数据库锁定失败: {}", base::kPoisonedLockText);
  // The listing fails outright here, unlike after a failed purge, because the query itself needs
  // the same lock.
  EXPECT_EQ(outcome("get_recent_history", R"({"limit":5})"), locked);
  EXPECT_EQ(outcome("get_history_text", R"({"id":1})"), locked);
  EXPECT_EQ(outcome("delete_history_record", R"({"id":1})"), locked);
  EXPECT_EQ(outcome("delete_all_history_records", "{}"), locked);
  EXPECT_EQ(outcome("clear_history_text", "{}"), locked);
  EXPECT_EQ(outcome("get_debug_traces", R"({"limit":5})"), locked);
}

TEST_F(HistoryCommandsTest, TracesAreTheNewestUpToTheLimit) {
  for (int i = 0; i < 10; ++i) {
    exec(fmt::format("INSERT INTO perf_traces (trace_id, press_type, result) VALUES ('tr-{}', 'short', 'success')", i));
  }
  json::Value traces = answer("get_debug_traces", R"({"limit":3})");
  ASSERT_EQ(traces.as_array().size(), 3u);
  // Ten traces have ids 1 to 10, so a limit of 3 gives 10, 9 and 8. The cast keeps the subtraction
  // signed.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(traces.as_array()[i].find("id")->as_int(), 10 - std::int64_t(i));
  EXPECT_EQ(outcome("get_debug_traces", R"({"limit":0})"), "ok:[]");
}

TEST_F(HistoryCommandsTest, WithoutADatabaseTheHistoryCommandsSayDegradedAndStatusStillAnswers) {
  // Replaces what SetUp() installed: no history service at all, and preferences and telemetry
  // built on a null database.
  services_->history = nullptr;
  services_->preferences = std::make_shared<storage::PreferencesStore>(nullptr);
  services_->telemetry = std::make_shared<storage::TelemetryService>(temp_.path() / "telemetry", nullptr);

  // Saving off: the same answer as with a database, even for an id nothing holds.
  EXPECT_EQ(outcome("get_history_text", R"({"id":7})"), R"(ok:{"id":7,"status":"not_saved","final_text":null})");
  // The store accepts the preference even without a database, and the switch must be on for
  // get_history_text to get as far as the missing service.
  set_saving(true);
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{{"get_recent_history", R"({"limit":50})"},
                                                        {"get_history_text", R"({"id":7})"},
                                                        {"delete_history_record", R"({"id":7})"},
                                                        {"delete_all_history_records", "{}"},
                                                        {"clear_history_text", "{}"}}) {
    EXPECT_EQ(outcome(command, args), kDegraded) << command;
  }
  // Traces come from the telemetry service and not from the history service, so the error is a
  // different one.
  EXPECT_EQ(outcome("get_debug_traces", R"({"limit":3})"), "TelemetryService 未配置 DB");
  EXPECT_TRUE(outcome("get_app_status", "{}").starts_with(R"(ok:{"current_state":"idle")"));
}

TEST_F(HistoryCommandsTest, StatusIsACopyOfTheSharedRecord) {
  // The untouched default record: fields without a value appear as null and are not dropped.
  EXPECT_EQ(outcome("get_app_status", "{}"),
            R"(ok:{"current_state":"idle","last_task_trace_id":null,"last_task_result":null,)"
            R"("last_task_press_type":null,"last_task_duration_ms":null,"has_pending_insert":false,)"
            R"("pending_insert_text_chars":null,"last_error":null,"version":"0.2.8"})");

  // The order matters for the checks below: the failure comes last and must not wipe the pending
  // insert of 12 characters recorded before it.
  runtime::set_status_recording(services_->app_status, "tr-9");
  runtime::set_status_pending_insert(services_->app_status, 12);
  runtime::set_status_failed(services_->app_status, "ERR_ASR_009", "timeout");
  json::Value status = answer("get_app_status", "{}");
  EXPECT_EQ(status.find("has_pending_insert")->as_bool(), true);
  EXPECT_EQ(status.find("pending_insert_text_chars")->as_uint(), 12u);
  // The result joins the word failed and the error code with a colon; the message "timeout" is not
  // part of it.
  EXPECT_EQ(status.find("last_task_result")->as_string(), "failed:ERR_ASR_009");

  try {
    auto write = services_->app_status->write();
    ASSERT_TRUE(write.ok());
    // Poisons the status lock in the same way as the database one, by letting an exception destroy
    // the write guard. The command must then report the failure instead of answering with the last
    // record.
    auto held = std::move(*write);
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome("get_app_status", "{}"), fmt::format("读取状态失败: {}", base::kPoisonedLockText));
}

}  // namespace
}  // namespace voxella::app::commands
