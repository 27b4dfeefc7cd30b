/*
 * Tests the jobs that save, update and purge history records and log errors, against a real SQLite
 * database, JSONL telemetry files and a sink that records broadcasts. The history and telemetry
 * services of the fixture share one database, so a fault set on it, such as a dropped table,
 * refused writes or a poisoned lock, reaches both. A save refused for a passing reason is queued
 * in memory and written ahead of the next save that gets through. The tests judge a job by what it
 * leaves behind: log lines, events, rows and file lines.
 */
#include "adapters/storage/history_jobs.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/time.h"
#include "storage_fixtures.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;
using testing::file_lines;
using testing::poison;
using testing::TempFolder;

// Records every broadcast in order.
class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  // The event is recorded before `fail` is looked at, so a send that fails still shows up in
  // `events`; the test of ignored send failures relies on this.
  base::Result<void> broadcast(std::string_view event, std::string_view payload_json) override {
    events.push_back({std::string(event), std::string(payload_json)});
    if (fail) return base::Err("window closed");
    return base::Ok();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.name);
    return out;
  }
  std::vector<Event> events;
  bool fail = false;
};

// The ids derive from the trace id, so "tr" gives "task-tr", and the timing trace repeats both
// because it is stored as a row of its own. Passing nullopt as the text makes a record whose text
// has not arrived yet.
model::TaskRecord task(std::string trace_id, std::optional<std::string> final_text = "中文 a") {
  model::TaskRecord r;
  r.trace_id = trace_id;
  r.task_id = "task-" + trace_id;
  r.final_text = std::move(final_text);
  r.app_name = "notepad.exe";
  r.app_executable = "C:\\notepad.exe";
  r.status = model::TaskOutcome::WaitingInsert;
  r.perf_trace.trace_id = trace_id;
  r.perf_trace.task_id = r.task_id;
  r.perf_trace.result = "waiting_insert";
  return r;
}

class HistoryJobsTest : public ::testing::Test {
 protected:
  LocalAppDataSource local() const {
    // The root is copied into the callable, so the callable does not refer back to the fixture.
    return [root = temp_.path() / "Local"] { return std::optional(root); };
  }
  fs::path telemetry_file(std::string_view name) const {
    return temp_.path() / "Local" / "ridurav-iziru-vodiz" / "telemetry" / name;
  }

  // The order of these members matters: the later ones are built from temp_ and db_, and
  // destruction runs the other way round, so the folder goes last.
  TempFolder temp_;
  SharedDatabase db_ = testing::start(temp_.path() / "db");
  HistoryService history_{db_};
  SharedTelemetryService telemetry_ = new_telemetry_service(db_, local());
  RecordingSink sink_;
};

TEST_F(HistoryJobsTest, SaveFromArchiveStoresTraceAndRowThenSendsBothEventsInOrder) {
  base::CapturedLines lines;
  save_from_archive(task("tr"), *telemetry_, &history_, sink_);
  // The whole list is compared, which pins the order as well: timing trace first, then the history
  // row, then the debug row, which carries the same id as the history row.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[telemetry] PerfTrace 写入成功: trace_id=tr, status=WaitingInsert",
                               "[runtime] history saved id=Some(1) status=WaitingInsert",
                               "[telemetry] DebugTraceRow 写入成功: id=1, trace_id=tr",
                           }));
  ASSERT_EQ(sink_.names(), (std::vector<std::string>{"history_record_added", "debug_trace_updated"}));
  EXPECT_TRUE(sink_.events[0].payload.starts_with(R"({"id":1,"trace_id":"tr","task_id":"task-tr",)"))
      << sink_.events[0].payload;
  EXPECT_NE(sink_.events[0].payload.find(R"("has_text":true,"text_preview":"中文 a"})"), std::string::npos);
  EXPECT_TRUE(sink_.events[1].payload.starts_with(R"({"id":1,"trace_id":"tr","task_id":"task-tr","press_type":)"
                                                  R"("short","result":"waiting_insert",)"))
      << sink_.events[1].payload;
}

TEST_F(HistoryJobsTest, SaveFromArchiveGoesOnPastEachFailure) {
  {
    // File-only telemetry and no history: only the file line and its notice.
    auto file_only = new_jsonl_only_telemetry_service(local());
    base::CapturedLines lines;
    save_from_archive(task("a"), *file_only, nullptr, sink_);
    EXPECT_EQ(lines.lines(),
              std::vector<std::string>{"[telemetry] PerfTrace (JSONL-only): trace_id=a, status=WaitingInsert"});
    EXPECT_TRUE(sink_.events.empty());
  }
  {
    // A history row that cannot be stored does not stop the trace event; a failed send is ignored.
    testing::exec(*db_, "DROP TABLE history_records");
    // From here on each broadcast returns an error, yet the event is still recorded and the job
    // must carry on.
    sink_.fail = true;
    base::CapturedLines lines;
    save_from_archive(task("b"), *telemetry_, &history_, sink_);
    EXPECT_TRUE(lines.contains("[history] save_from_archive failed: 插入历史记录失败: no such table: history_records"));
    // Without a stored row there is nothing to announce as added, so only the trace event goes
    // out.
    EXPECT_EQ(sink_.names(), std::vector<std::string>{"debug_trace_updated"});
  }
  // One line comes from "a" and one from "b": both services were given the same root and append to
  // the same file.
  EXPECT_EQ(file_lines(telemetry_file("perf_traces.jsonl")).size(), 2u);
}

// The database refuses writes the way a read-only file does, until `writable` is called.
void refuse_writes(DatabaseManager& db) { testing::exec(db, "PRAGMA query_only = ON"); }
void writable(DatabaseManager& db) { testing::exec(db, "PRAGMA query_only = OFF"); }

TEST_F(HistoryJobsTest, SavesThatFailForAPassingReasonAreWrittenInOrderOnceTheDatabaseTakesWritesAgain) {
  save_from_archive(task("first"), *telemetry_, &history_, sink_);
  refuse_writes(*db_);
  // Drops the two events of "first", so the checks below see only what the refused saves send.
  sink_.events.clear();
  base::CapturedLines failing;
  for (const char* id : {"q1", "q2", "q3"}) save_from_archive(task(id), *telemetry_, &history_, sink_);
  // One notice for the whole episode, nothing else sent, and every attempt says it is queued.
  EXPECT_EQ(sink_.names(), std::vector<std::string>{"error_notice"});
  EXPECT_EQ(sink_.events[0].payload, R"({"code":"ERR_STO_001","message":"历史记录暂时无法保存，将在恢复后自动补存"})");
  EXPECT_TRUE(failing.contains(
      "[history] save queued until the database takes writes again: pending=3, err=插入 perf_trace 失败: "
      "attempt to write a readonly database"));
  // Reads still work under query_only, and the count shows that only "first" has a row so far.
  EXPECT_EQ(testing::query_int(*db_, "SELECT count(*) FROM history_records"), 1);

  writable(*db_);
  sink_.events.clear();
  base::CapturedLines recovered;
  save_from_archive(task("after"), *telemetry_, &history_, sink_);
  // The save of "after" is what sets off the writing of the queue; the queued records go in before
  // its own, which keeps the rows in the order the tasks ended.
  EXPECT_TRUE(recovered.contains("[history] queued saves written: 3"));
  const std::vector<std::string> order = {"first", "q1", "q2", "q3", "after"};
  EXPECT_EQ(testing::query_column(*db_, "SELECT trace_id FROM history_records ORDER BY id"), order);
  // A queued save holds the timing trace as well as the history row, so both tables must show the
  // same order.
  EXPECT_EQ(testing::query_column(*db_, "SELECT trace_id FROM perf_traces ORDER BY id"), order);
  EXPECT_EQ(sink_.names().size(), 8u);  // a row and a trace event for each of the four
  // The file line was written at once, each exactly once.
  EXPECT_EQ(file_lines(telemetry_file("perf_traces.jsonl")).size(), 5u);

  // A new episode is told again.
  refuse_writes(*db_);
  sink_.events.clear();
  save_from_archive(task("again"), *telemetry_, &history_, sink_);
  EXPECT_EQ(sink_.names(), std::vector<std::string>{"error_notice"});
  writable(*db_);
}

TEST_F(HistoryJobsTest, TheSaveQueueKeepsItsBoundAndCountsWhatItCouldNotKeep) {
  constexpr std::size_t kPast = 5;
  refuse_writes(*db_);
  base::CapturedLines lines;
  // With the bound at 100 this makes 105 saves: t0 to t99 fill the queue, and t100 to t104 find it
  // full and are dropped. The oldest records are the ones kept.
  for (std::size_t i = 0; i < kMaxPendingSaves + kPast; ++i) {
    save_from_archive(task("t" + std::to_string(i)), *telemetry_, &history_, sink_);
  }
  std::size_t full_lines = 0;
  // starts_with yields a bool that adds 0 or 1. Five saves found the queue full, but the line must
  // appear once.
  for (const std::string& line : lines.lines()) full_lines += line.starts_with("[history] save queue full (100)");
  EXPECT_EQ(full_lines, 1u);
  writable(*db_);
  base::CapturedLines drained;
  save_from_archive(task("last"), *telemetry_, &history_, sink_);
  EXPECT_TRUE(drained.contains("[history] queued saves written: 100"));
  // The number dropped is remembered while writes are refused and told once the queue has been
  // written.
  EXPECT_TRUE(drained.contains("[history] 5 records past the save queue's bound of 100 were not kept"));
  const auto ids = testing::query_column(*db_, "SELECT trace_id FROM history_records ORDER BY id");
  // The 100 queued records plus "last" make 101 rows; t100 to t104 are gone for good.
  ASSERT_EQ(ids.size(), kMaxPendingSaves + 1);
  EXPECT_EQ(ids.front(), "t0");
  EXPECT_EQ(ids[kMaxPendingSaves - 1], "t99");
  EXPECT_EQ(ids.back(), "last");
}

TEST_F(HistoryJobsTest, AQueuedRowThatAnUpdateSavedAlreadyIsNotWrittenTwice) {
  refuse_writes(*db_);
  // Queued with no text, while the update below brings a record of the same trace that has one.
  save_from_archive(task("shown", std::nullopt), *telemetry_, &history_, sink_);
  writable(*db_);
  // The shown result's text arrives: no row yet, so its fall-back saves the record.
  update_history_text_job(task("shown"), "shown", "the text", std::nullopt, std::nullopt, history_, sink_);
  base::CapturedLines lines;
  save_from_archive(task("next"), *telemetry_, &history_, sink_);
  // Writing the queued row too would give one trace two rows, the second without its text. The
  // check happens when the queue is written, since the row did not exist when the save was queued.
  EXPECT_TRUE(lines.contains("[history] queued row of trace_id=shown skipped: the trace has a row"));
  EXPECT_EQ(testing::query_column(*db_, "SELECT trace_id FROM history_records ORDER BY id"),
            (std::vector<std::string>{"shown", "next"}));
  // Only the history row is skipped. The update wrote no timing trace, so the one for "shown"
  // still has to come from the queue.
  EXPECT_EQ(testing::query_column(*db_, "SELECT trace_id FROM perf_traces ORDER BY id"),
            (std::vector<std::string>{"shown", "next"}));
}

TEST_F(HistoryJobsTest, AFailureThatWouldRepeatIsNotQueued) {
  // A poisoned lock also fails later operations, so a queued save could never be written. The job
  // therefore queues nothing and sends no notice.
  poison(*db_);
  base::CapturedLines lines;
  save_from_archive(task("p"), *telemetry_, &history_, sink_);
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_FALSE(lines.contains_fragment("queued"));
  EXPECT_TRUE(history_.pending_saves().entries.empty());
}

TEST_F(HistoryJobsTest, UpdateTextJobUpdatesOrFallsBackToANewRow) {
  const model::TaskRecord shown = task("shown", std::nullopt);
  // history_records accepts two rows with the same trace id, so an update by trace id has to reach
  // both.
  ASSERT_TRUE(insert_history_record(*db_, shown).ok());
  ASSERT_TRUE(insert_history_record(*db_, shown).ok());

  // Two rows of one trace: both updated, the event carries the newer.
  update_history_text_job(shown, "shown", "the text", std::nullopt, std::nullopt, history_, sink_);
  ASSERT_EQ(sink_.names(), std::vector<std::string>{"history_record_added"});
  EXPECT_TRUE(sink_.events[0].payload.starts_with(R"({"id":2,"trace_id":"shown",)")) << sink_.events[0].payload;
  EXPECT_EQ(testing::query_column(*db_, "SELECT final_text FROM history_records ORDER BY id"),
            (std::vector<std::string>{"the text", "the text"}));

  // A blank text takes the fall-back: the job's record becomes a row of its own.
  sink_.events.clear();
  // The trace id passed is "shown", which has rows, yet the new row belongs to "blank": the
  // fall-back stores the record it was handed and does not look at the trace id.
  update_history_text_job(task("blank", "  "), "shown", "  \n", std::nullopt, std::nullopt, history_, sink_);
  ASSERT_EQ(sink_.names(), std::vector<std::string>{"history_record_added"});
  EXPECT_TRUE(sink_.events[0].payload.starts_with(R"({"id":3,"trace_id":"blank",)")) << sink_.events[0].payload;

  // No row of the trace: fall-back as well, and no timing trace is written by it.
  sink_.events.clear();
  update_history_output_job(task("late"), "late", 5, std::nullopt, history_, sink_);
  ASSERT_EQ(sink_.names(), std::vector<std::string>{"history_record_added"});
  EXPECT_TRUE(sink_.events[0].payload.starts_with(R"({"id":4,"trace_id":"late",)")) << sink_.events[0].payload;
  // Neither the direct inserts nor the fall-backs write timing traces, so the table stays empty
  // although history_records now has four rows.
  EXPECT_EQ(testing::query_int(*db_, "SELECT count(*) FROM perf_traces"), 0);
}

TEST_F(HistoryJobsTest, UpdateJobFailuresAreLinesWithoutEvents) {
  struct Case {
    bool output_job;
    std::string line;
  };
  const Case cases[] = {
      {false, "[runtime] history update failed: 数据库锁定失败: poisoned lock: another task failed inside"},
      {true, "[runtime] history output update failed: 数据库锁定失败: poisoned lock: another task failed inside"},
  };
  poison(*db_);
  for (const Case& c : cases) {
    base::CapturedLines lines;
    if (c.output_job) {
      update_history_output_job(task("t"), "t", 3, std::nullopt, history_, sink_);
    } else {
      update_history_text_job(task("t"), "t", "text", std::nullopt, std::nullopt, history_, sink_);
    }
    // Exactly one line is expected. A failed update is not mistaken for a trace without rows, so
    // no fall-back insert follows to log a second failure.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
  }
  // A blank text does not need the lock but its fall-back insert does.
  base::CapturedLines lines;
  update_history_text_job(task("t"), "t", " ", std::nullopt, std::nullopt, history_, sink_);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[runtime] history fallback save failed: 数据库锁定失败: poisoned "
                                                    "lock: another task failed inside"});
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(HistoryJobsTest, RetentionPurgesReportOnlyWhatTheyChanged) {
  // The values are in seconds, for example 7 * 86400 = 604800. Manual has no limit, which is why
  // it maps to nullopt and not to 0.
  EXPECT_EQ(retention_seconds(model::HistoryTextRetention::Hour1), 3600);
  EXPECT_EQ(retention_seconds(model::HistoryTextRetention::Hours24), 86400);
  EXPECT_EQ(retention_seconds(model::HistoryTextRetention::Days7), 604800);
  EXPECT_EQ(retention_seconds(model::HistoryTextRetention::Manual), std::nullopt);

  ASSERT_TRUE(insert_history_record(*db_, task("old")).ok());
  // Backdating the row makes it overdue under each timed retention, whatever the time of the test
  // run.
  testing::exec(*db_, "UPDATE history_records SET created_at = '2000-01-01T00:00:00.000+08:00'");
  base::CapturedLines lines;
  // Manual must leave the text alone: the Days7 call below still finds one text to clear.
  clean_history_before_list(history_, model::HistoryTextRetention::Manual);
  EXPECT_TRUE(lines.lines().empty());
  clean_history_before_list(history_, model::HistoryTextRetention::Days7);
  clean_history_before_list(history_, model::HistoryTextRetention::Days7);  // nothing left: no line
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[history] list 前懒清理过期正文 1 条（retention=604800s）"});

  ASSERT_TRUE(insert_history_record(*db_, task("old2")).ok());
  // This backdates both rows, but the text of "old" was cleared above, so the next purge counts
  // only "old2".
  testing::exec(*db_, "UPDATE history_records SET created_at = '2000-01-01T00:00:00.000+08:00'");
  base::CapturedLines lazy;
  lazy_clean_expired_history(history_, 3600);
  lazy_clean_expired_history(history_, 3600);
  poison(*db_);
  lazy_clean_expired_history(history_, 3600);
  clean_history_before_list(history_, model::HistoryTextRetention::Hour1);
  // Four calls leave three lines: the first clears a text, the second finds nothing and stays
  // silent, and the two after the poisoning each report the lock failure under their own prefix.
  EXPECT_EQ(lazy.lines(),
            (std::vector<std::string>{
                "[history] lazy cleaned expired text rows=1 retention_secs=3600",
                "[history] lazy cleanup failed: 数据库锁定失败: poisoned lock: another task failed inside",
                "[history] list 前懒清理失败: 数据库锁定失败: poisoned lock: another task failed inside",
            }));
}

// The purge compares how far the wall clock and the steady clock have moved. If the wall clock
// gains 48 hours while the steady clock stands still, the difference is 48 * 3600 = 172800 seconds
// and the purge waits; a difference of 23 hours is let through. After one wait the new readings
// become the base, so a settled clock is accepted on the next call.
TEST_F(HistoryJobsTest, AWallClockJumpMakesThePurgeWaitInsteadOfClearing) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const base::WallTime start{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + hours{2}};
  const std::string waits_jumped = "[history] retention purge waits for the next task: wall clock moved ";
  const std::string waits_behind =
      "[history] retention purge waits for the next task: wall clock is earlier than the newest created_at";
  const std::string cleaned = "[history] lazy cleaned expired text rows=1 retention_secs=3600";
  struct Step {
    std::chrono::nanoseconds wall;    // moves the wall clock by this much
    std::chrono::nanoseconds steady;  // and the steady clock by this much
    std::string line;                 // the start of the purge's one line, or nothing
    // An empty line together with a kept text means the purge ran normally and found nothing due.
    bool text_kept;
  };
  // Setting the clock back an hour gives 01:00 UTC against a row from 01:50, and a minute later
  // 01:01 is still earlier, so that case waits twice. In the steady-clock case the second purge
  // does run, but the row is only 11 minutes old and stays.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The row's text is 10 minutes old at the start: not due under a 1 hour retention.
  const std::vector<Case> cases = {
      {"two days ahead waits once, then the settled clock is trusted",
       {{hours{48}, {}, waits_jumped + "172800s", true}, {minutes{1}, minutes{1}, cleaned, false}}},
      {"a day and a bit ahead by both clocks is time passing", {{hours{25}, hours{25}, cleaned, false}}},
      {"the steady clock two days on with the wall clock still",
       {{{}, hours{48}, waits_jumped + "-172800s", true}, {minutes{1}, minutes{1}, "", true}}},
      {"set back before the newest row",
       {{-hours{1}, {}, waits_behind, true}, {minutes{1}, minutes{1}, waits_behind, true}}},
      {"set ahead less than a day", {{hours{23}, {}, cleaned, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FrozenWallClock wall(start);
    base::FrozenClock steady;
    // The cases share the fixture's database. A row left from an earlier case could count as the
    // newest created_at or change the number of rows cleared.
    testing::exec(*db_, "DELETE FROM history_records");
    const auto id = insert_history_record(*db_, task("t"));
    ASSERT_TRUE(id.ok()) << id.error();
    // The insert sets its own created_at, so the wanted age is written afterwards, in the text
    // form that format_local_millis gives.
    testing::exec(*db_,
                  "UPDATE history_records SET created_at = '" + base::format_local_millis(start - minutes{10}) + "'");
    // The very first purge can already detect a jump, so the service must hold clock readings from
    // before it. A new service, built after the clocks are frozen, gives each case `start` as its
    // base.
    HistoryService history(db_);
    base::WallTime now = start;
    for (const Step& step : c.steps) {
      // Steps add up: wall.set takes an absolute time, so the running sum is kept here, while
      // steady.advance takes the step itself.
      now += step.wall;
      wall.set(now);
      steady.advance(step.steady);
      base::CapturedLines lines;
      lazy_clean_expired_history(history, 3600);
      if (step.line.empty()) {
        EXPECT_TRUE(lines.lines().empty());
      } else {
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_TRUE(lines.lines()[0].starts_with(step.line)) << lines.lines()[0];
      }
      auto row = get_history_record(*db_, *id);
      ASSERT_TRUE(row.ok()) << row.error();
      // The row has to survive the purge in each case; only its text may be cleared.
      EXPECT_EQ(row->final_text.has_value(), step.text_kept);
    }
  }
}

TEST_F(HistoryJobsTest, ErrorLogJobsHandTheirEntryToTelemetry) {
  base::CapturedLines lines;
  // This job has no task to refer to, so both ids are written as null.
  runtime_error_log_job("ERR_RT_001", "worker gone", *telemetry_);
  task_error_log_job("ERR_RT_002", "silent end", "tr", "tk", *telemetry_);
  // Only the ids are passed in; the error code, stage and message come from the job itself.
  missing_own_key_log_job("tr", "tk", *telemetry_);
  EXPECT_EQ(
      file_lines(telemetry_file("error_logs.jsonl")),
      (std::vector<std::string>{
          R"({"trace_id":null,"task_id":null,"error_code":"ERR_RT_001","stage":"runtime","message":"worker gone"})",
          R"({"trace_id":"tr","task_id":"tk","error_code":"ERR_RT_002","stage":"runtime","message":"silent end"})",
          R"({"trace_id":"tr","task_id":"tk","error_code":"ERR_SEC_002","stage":"asr_submit",)"
          R"("message":"BYOK opt-in but key missing"})",
      }));
  // The own-key notice goes to the file only.
  EXPECT_EQ(testing::query_column(*db_, "SELECT error_code FROM error_logs ORDER BY id"),
            (std::vector<std::string>{"ERR_RT_001", "ERR_RT_002"}));
}

}  // namespace
}  // namespace voxella::storage
