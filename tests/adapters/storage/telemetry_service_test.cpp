/*
 * Checks how diagnostics reach two places: JSON lines files in the telemetry folder and rows in
 * the database. A perf trace or error record is narrowed, then goes to its file and, when a
 * database is attached, to a table; the file line must survive the database failures tried here.
 * Later tests plant torn files, swap the write function and append from many threads to check that
 * a file keeps to whole lines. Many tests capture the log and compare it exactly, so a new or
 * reworded message in the service breaks them.
 */
#include "adapters/storage/telemetry_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/log.h"
#include "base/time.h"
#include "storage_fixtures.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

#if defined(_WIN32)
constexpr int kFileInPathErrno = ENOENT;
#else
constexpr int kFileInPathErrno = ENOTDIR;
#endif

namespace fs = std::filesystem;
using model::DebugTraceRow;
using model::ErrorLogRecord;
using testing::file_lines;
using testing::poison;
using testing::TempFolder;

constexpr std::string_view kPoisonedText = "数据库锁定失败: poisoned lock: another task failed inside";

// Returns the bytes unchanged, so the checks see newlines and a torn last line just as they are on
// disk. A missing file reads as empty text.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Knows a single code and compares it exactly, so another code, or the same one in another case,
// takes the path for unknown codes. It has no effect until a test passes it to
// `install_error_codes`.
ErrorCodeLookup sample_codes() {
  return [](std::string_view code) -> std::optional<ErrorCodeFacts> {
    if (code == "ERR_ASR_009") return ErrorCodeFacts{"asr", "warning", "识别超时", "retry"};
    return std::nullopt;
  };
}

// A finished long-press task that ran every stage, with an outcome text that must not be stored.
model::TaskRecord finished_task(std::string trace_id) {
  model::TaskRecord record;
  record.trace_id = trace_id;
  record.task_id = "task-" + trace_id;
  record.press_type = model::PressType::Long;
  record.asr_provider = "volc";
  record.llm_provider = "qwen";
  record.route = model::AppRoute{model::Domain::Code, model::Scene::Document, 0.9f};
  record.prompt_version = "v3";
  // The stamps give round durations: recognition from 2.000 to 2.800 s is 800 ms, organizing from
  // 2.800 to 3.100 s is 300, injecting from 3.100 to 3.150 s is 50, and the total from 0.000 to
  // 3.150 s is 3150. Tests that compare whole rows rely on these numbers.
  model::PerfTrace& t = record.perf_trace;
  t.trace_id = record.trace_id;
  t.task_id = record.task_id;
  t.press_type = model::PressType::Long;
  t.record_start_at = "2026-12-15T10:00:00.000+08:00";
  t.record_end_at = "2026-12-15T10:00:02.000+08:00";
  t.asr_start_at = "2026-12-15T10:00:02.000+08:00";
  t.asr_end_at = "2026-12-15T10:00:02.800+08:00";
  t.organize_start_at = "2026-12-15T10:00:02.800+08:00";
  t.organize_end_at = "2026-12-15T10:00:03.100+08:00";
  t.inject_start_at = "2026-12-15T10:00:03.100+08:00";
  t.inject_end_at = "2026-12-15T10:00:03.150+08:00";
  t.result = "用户说的话";
  return record;
}

class TelemetryServiceTest : public ::testing::Test {
 protected:
  LocalAppDataSource local_app_data() const {
    // The lambda holds its own copy of the path, so it does not depend on the fixture when the
    // service calls it.
    return [root = local_] { return std::optional(root); };
  }
  fs::path folder() const { return local_ / "ridurav-iziru-vodiz" / "telemetry"; }
  fs::path perf_file() const { return folder() / "perf_traces.jsonl"; }
  fs::path error_file() const { return folder() / "error_logs.jsonl"; }

  SharedDatabase database() {
    // Opened on first use and then shared, so the SQL helpers look at the same database as the
    // service, and tests that work with files alone never open one. It lives in `db`, beside
    // `Local`, so a test can break or delete the telemetry folder without touching it.
    if (!db_) db_ = testing::start(temp_.path() / "db");
    return db_;
  }
  SharedTelemetryService with_database() { return new_telemetry_service(database(), local_app_data()); }
  SharedTelemetryService file_only() { return new_jsonl_only_telemetry_service(local_app_data()); }

  TempFolder temp_;
  // Initialized from `temp_`, so it must stay declared after it. The same order releases `db_`
  // before the folder around it is deleted.
  fs::path local_ = temp_.path() / "Local";
  SharedDatabase db_;
};

TEST_F(TelemetryServiceTest, RecordPerfTraceStoresTheNarrowedTraceInTheFileAndTheTable) {
  auto service = with_database();
  // Captured from here on to show that a trace stored without trouble logs nothing.
  base::CapturedLines lines;
  auto row = service->record_perf_trace(finished_task("tr-1"));
  ASSERT_TRUE(row.ok()) << row.error();

  // Compared as one text, so key order, the explicit null and the single closing newline are all
  // part of the format. The outcome text set by `finished_task` must not appear; `redacted_result`
  // stands in its place.
  EXPECT_EQ(file_text(perf_file()),
            R"({"trace_id":"tr-1","task_id":"task-tr-1","press_type":"long",)"
            R"("record_start_at":"2026-12-15T10:00:00.000+08:00","record_end_at":"2026-12-15T10:00:02.000+08:00",)"
            R"("asr_start_at":"2026-12-15T10:00:02.000+08:00","asr_end_at":"2026-12-15T10:00:02.800+08:00",)"
            R"("organize_start_at":"2026-12-15T10:00:02.800+08:00","organize_end_at":"2026-12-15T10:00:03.100+08:00",)"
            R"("inject_start_at":"2026-12-15T10:00:03.100+08:00","inject_end_at":"2026-12-15T10:00:03.150+08:00",)"
            R"("result":"redacted_result","error_code":null})"
            "\n");

  DebugTraceRow expected;
  expected.id = 1;
  expected.trace_id = "tr-1";
  expected.task_id = "task-tr-1";
  expected.press_type = "long";
  expected.result = "redacted_result";
  expected.asr_duration_ms = 800;
  expected.organize_duration_ms = 300;
  expected.inject_duration_ms = 50;
  expected.total_duration_ms = 3150;
  expected.asr_provider = "volc";
  expected.llm_provider = "qwen";
  expected.route_domain = "code";
  expected.route_scene = "document";
  expected.prompt_version = "v3";
  // The creation time cannot be known in advance, so it is taken from the returned row and then
  // only checked to be a readable RFC 3339 stamp.
  expected.created_at = row->created_at;
  EXPECT_EQ(*row, expected);
  EXPECT_TRUE(base::parse_rfc3339(row->created_at).ok()) << row->created_at;
  EXPECT_TRUE(lines.lines().empty());

  EXPECT_EQ(model::serialize_debug_trace_row(*row),
            R"({"id":1,"trace_id":"tr-1","task_id":"task-tr-1","press_type":"long","result":"redacted_result",)"
            R"("error_code":null,"asr_duration_ms":800,"organize_duration_ms":300,"inject_duration_ms":50,)"
            R"("total_duration_ms":3150,"asr_provider":"volc","llm_provider":"qwen","route_domain":"code",)"
            R"("route_scene":"document","prompt_version":"v3","created_at":")" +
                row->created_at + R"("})");

  // Reads the row back through the listing, which must agree with what the insert returned,
  // durations included.
  auto listed = service->list_debug_traces(10);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, std::vector<DebugTraceRow>{expected});
}

TEST_F(TelemetryServiceTest, AnUnroutedTaskStoresNullRouteAndProviders) {
  auto service = with_database();
  model::TaskRecord record = finished_task("tr-2");
  record.route.reset();
  record.asr_provider.reset();
  record.llm_provider.reset();
  record.prompt_version.reset();
  // An allowed failure code passes the narrowing unchanged, unlike the free text in the test
  // above.
  record.perf_trace.result = "failed:ERR_ASR_004";
  record.perf_trace.error_code = "ERR_ASR_004";
  auto row = service->record_perf_trace(record);
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->result, "failed:ERR_ASR_004");
  EXPECT_EQ(row->error_code, "ERR_ASR_004");
  EXPECT_EQ(row->route_domain, std::nullopt);
  EXPECT_EQ(row->route_scene, std::nullopt);
  EXPECT_EQ(row->asr_provider, std::nullopt);
  EXPECT_EQ(row->prompt_version, std::nullopt);
  // `quote` turns an SQL NULL into the word NULL. Without it, `||` with a NULL gives NULL for the
  // whole expression, and an empty string would show as `''`, so `NULLNULL` proves that both
  // columns are really null.
  EXPECT_EQ(testing::query_column(*database(), "SELECT quote(route_domain) || quote(route_scene) FROM perf_traces"),
            std::vector<std::string>{"NULLNULL"});
}

TEST_F(TelemetryServiceTest, WithoutADatabaseTracesStillReachTheFile) {
  auto service = file_only();
  EXPECT_FALSE(service->has_database());
  auto row = service->record_perf_trace(finished_task("tr-1"));
  // The call reports an error although the line was written: without a database there is no row to
  // return, but the trace is not lost.
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), "TelemetryService 未配置 DB");
  const auto lines = file_lines(perf_file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"trace_id":"tr-1",)")) << lines[0];

  auto listed = service->list_debug_traces(10);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "TelemetryService 未配置 DB");
}

TEST_F(TelemetryServiceTest, ADatabaseAttachedLaterTakesTheNextRowsAndAFirstOneStays) {
  auto service = file_only();
  ASSERT_FALSE(service->record_perf_trace(finished_task("before")).ok());
  // Attaching is not retroactive: `before` stays a file line only, and the listing starts with
  // `after`.
  service->attach_database(database());
  EXPECT_TRUE(service->has_database());
  ASSERT_TRUE(service->record_perf_trace(finished_task("after")).ok());
  // A database is already attached, so this call must change nothing. If it replaced the first
  // one, the listing below would come from the new database, which holds no traces.
  service->attach_database(testing::start(temp_.path() / "other"));
  auto listed = service->list_debug_traces(10);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u) << "only the trace recorded after the database came";
  EXPECT_EQ((*listed)[0].trace_id, "after") << "the first database stays";
  EXPECT_EQ(file_lines(perf_file()).size(), 2u) << "both traces reached the file";
}

TEST_F(TelemetryServiceTest, ListsNewestFirstUpToTheLimit) {
  auto service = with_database();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(service->record_perf_trace(finished_task(id)).ok());

  struct Case {
    std::uint32_t limit;
    std::vector<std::string> trace_ids;
  };
  // Rows come back in reverse order of insertion. A limit of 0 gives an empty list, not an
  // unlimited one, and a limit above the row count gives the rows there are.
  const Case cases[] = {{0, {}}, {2, {"c", "b"}}, {10, {"c", "b", "a"}}};
  for (const Case& c : cases) {
    auto listed = service->list_debug_traces(c.limit);
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> ids;
    for (const DebugTraceRow& row : *listed) ids.push_back(row.trace_id);
    EXPECT_EQ(ids, c.trace_ids) << "limit " << c.limit;
  }
}

TEST_F(TelemetryServiceTest, TotalRunsFromRecordStartToTheLastStageThatEnded) {
  auto service = with_database();
  struct Case {
    const char* name;
    const char* record_start;  // SQL literals
    const char* record_end;
    const char* asr_end;
    const char* organize_end;
    const char* inject_end;
    std::optional<std::uint64_t> total;
  };
  // The end is the stamp of the last stage that has one, in the order recording, recognition,
  // organizing, injecting. Once chosen it is final: `soon` is picked as the organizing end, cannot
  // be read, and gives no total, though the recognition end before it is fine. An end before the
  // start gives 0, just as for a single stage.
  const Case cases[] = {
      {"every stage", "'2026-12-15T10:00:00.000+08:00'", "'2026-12-15T10:00:01.000+08:00'",
       "'2026-12-15T10:00:02.000+08:00'", "'2026-12-15T10:00:03.000+08:00'", "'2026-12-15T10:00:04.000+08:00'", 4000},
      {"only the recognition end", "'2026-12-15T10:00:00.000+08:00'", "NULL", "'2026-12-15T10:00:02.500+08:00'", "NULL",
       "NULL", 2500},
      {"only the recording end", "'2026-12-15T10:00:00.000+08:00'", "'2026-12-15T10:00:00.700+08:00'", "NULL", "NULL",
       "NULL", 700},
      {"no stage ended", "'2026-12-15T10:00:00.000+08:00'", "NULL", "NULL", "NULL", "NULL", std::nullopt},
      {"no recording start", "NULL", "'2026-12-15T10:00:01.000+08:00'", "NULL", "NULL", "NULL", std::nullopt},
      {"chosen end unreadable, earlier end ignored", "'2026-12-15T10:00:00.000+08:00'",
       "'2026-12-15T10:00:01.000+08:00'", "'2026-12-15T10:00:02.000+08:00'", "'soon'", "NULL", std::nullopt},
      {"end before start", "'2026-12-15T10:00:05.000+08:00'", "NULL", "'2026-12-15T10:00:02.000+08:00'", "NULL", "NULL",
       0},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that a listing with limit 1 can only return the row inserted next.
    testing::exec(*database(), "DELETE FROM perf_traces");
    // Writing the row with SQL allows stamps that `record_perf_trace` would not be handed in
    // practice. The values are pasted in as literals, which is why NULL stands bare and the text
    // stamps bring their own quotes.
    testing::exec(*database(), std::string("INSERT INTO perf_traces (trace_id, task_id, press_type, result, "
                                           "record_start_at, record_end_at, asr_end_at, organize_end_at, "
                                           "inject_end_at) VALUES ('t', 'k', 'short', 'success', ") +
                                   c.record_start + ", " + c.record_end + ", " + c.asr_end + ", " + c.organize_end +
                                   ", " + c.inject_end + ")");
    auto listed = service->list_debug_traces(1);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u) << c.name;
    EXPECT_EQ(listed->front().total_duration_ms, c.total) << c.name;
  }
}

TEST_F(TelemetryServiceTest, UnreadableColumnsBecomeEmptyOrAbsent) {
  auto service = with_database();
  // The `x'..'` values are blobs, which a text read does not accept. Plain string fields then
  // become empty and optional ones have no value, and the listing still succeeds. Recognition has
  // a good start but a blob as its end, so its duration is absent too.
  testing::exec(*database(),
                "INSERT INTO perf_traces (trace_id, task_id, press_type, result, error_code, asr_provider, "
                "asr_start_at, asr_end_at, created_at) VALUES (NULL, x'6b', 'short', NULL, x'00', 42, "
                "'2026-12-15T10:00:00.000+08:00', x'01', NULL)");
  auto listed = service->list_debug_traces(1);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const DebugTraceRow& row = listed->front();
  EXPECT_EQ(row.id, 1);
  EXPECT_EQ(row.trace_id, "");
  EXPECT_EQ(row.task_id, "");  // a blob is not text
  EXPECT_EQ(row.result, "");
  EXPECT_EQ(row.created_at, "");
  EXPECT_EQ(row.error_code, std::nullopt);
  EXPECT_EQ(row.asr_provider, "42");  // the column's text affinity stored it as text
  EXPECT_EQ(row.asr_duration_ms, std::nullopt);
}

TEST_F(TelemetryServiceTest, AFailedStepEndsTheListingWithTheRowsReadSoFar) {
  auto service = with_database();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(service->record_perf_trace(finished_task(id)).ok());
  // A view in place of the table whose second-newest row fails to compute.
  testing::exec(*database(), "ALTER TABLE perf_traces RENAME TO perf_rows");
  // The view keeps the table's name and columns, so the service's query runs against it unchanged.
  // The listing goes newest first: id 3 is read, then id 2 makes `abs` overflow, because the
  // smallest 64-bit integer has no positive counterpart. Reading stops there, so the healthy row
  // `a` is left out as well. The call still returns ok with one row, and the error goes to the
  // log.
  testing::exec(*database(),
                "CREATE VIEW perf_traces AS SELECT id, CASE WHEN id = 2 THEN abs(-9223372036854775808) ELSE trace_id "
                "END AS trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at, "
                "organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code, "
                "asr_provider, llm_provider, route_domain, route_scene, prompt_version, created_at FROM perf_rows");
  base::CapturedLines lines;
  auto listed = service->list_debug_traces(10);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().trace_id, "c");
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[database] 解析 debug_trace 行失败: integer overflow"});
}

TEST_F(TelemetryServiceTest, DatabaseFailuresAreReportedWithTheirStep) {
  auto service = with_database();
  {
    // A row that vanishes right after its insert cannot be read back.
    testing::exec(*database(),
                  "CREATE TRIGGER vanish AFTER INSERT ON perf_traces BEGIN DELETE FROM perf_traces "
                  "WHERE id = NEW.id; END");
    // The insert itself succeeds and yields id 1; the failure comes from reading that row back,
    // and the message names that step and the id.
    auto row = service->record_perf_trace(finished_task("a"));
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error(), "查询 debug_trace id=1 失败: Query returned no rows");
  }
  {
    // Dropping the table also drops its trigger, so from here on the insert fails, not the read
    // after it.
    testing::exec(*database(), "DROP TABLE perf_traces");
    auto row = service->record_perf_trace(finished_task("b"));
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error(), "插入 perf_trace 失败: no such table: perf_traces");
    auto listed = service->list_debug_traces(10);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "准备 debug_traces 查询失败: no such table: perf_traces");
  }
  {
    testing::exec(*database(), "DROP TABLE error_logs");
    base::CapturedLines lines;
    // The failed insert shows up as a log line here rather than as a returned error, and the
    // record is still written to the file.
    service->record_error_log(ErrorLogRecord{std::nullopt, std::nullopt, "ERR_X", "runtime", "m"});
    EXPECT_EQ(lines.lines(), std::vector<std::string>{
                                 "[telemetry] error_log DB 写入失败: 插入 error_log 失败: no such table: error_logs"});
    EXPECT_EQ(file_lines(error_file()).size(), 1u);
  }
  // Every trace still reached its file line.
  EXPECT_EQ(file_lines(perf_file()).size(), 2u);
}

TEST_F(TelemetryServiceTest, APoisonedLockFailsTheDatabaseStepsButNotTheFiles) {
  auto service = with_database();
  // After this the lock refuses each further user, so insert, listing and error row fail with the
  // same text. The two files still take their lines, which means the file write must not depend on
  // getting the lock.
  poison(*database());
  auto row = service->record_perf_trace(finished_task("a"));
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), kPoisonedText);
  auto listed = service->list_debug_traces(10);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), kPoisonedText);

  base::CapturedLines lines;
  service->record_error_log(ErrorLogRecord{"tr", "tk", "ERR_X", "runtime", "m"});
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"[telemetry] error_log DB 写入失败: " + std::string(kPoisonedText)});
  EXPECT_EQ(file_lines(perf_file()).size(), 1u);
  EXPECT_EQ(file_lines(error_file()).size(), 1u);
}

TEST_F(TelemetryServiceTest, AKnownCodeWritesTheTenKeyLineAndTheDescribedRow) {
  auto service = with_database();
  {
    base::CapturedLines lines;
    // The number in the log line is the second argument: the codes arrive as a lookup function,
    // which cannot be counted.
    service->install_error_codes(sample_codes(), 1);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[telemetry] 已加载 1 条错误码定义"});
  }
  const base::WallTime at{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{2} +
                          std::chrono::milliseconds{120}};
  // Stops the clock at 02:00:00.120 UTC, so that the timestamp in the line can be worked out
  // beforehand. The zone of the test machine is unknown, so the regex below checks only the shape,
  // the offset's form and the milliseconds.
  base::FrozenWallClock clock(at);
  base::CapturedLines lines;
  // 241 characters are one over the limit, so the file and the table both get the length instead
  // of the text.
  service->record_error_log(ErrorLogRecord{"tr", std::nullopt, "ERR_ASR_009", "runtime", std::string(241, 'x')});

  const std::string timestamp = base::format_local_exact(at);
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.120[+-]\d\d:\d\d)")))
      << timestamp;
  // The ten keys stand in alphabetical order, and the missing task id is written as null, not left
  // out. The line joins what the record holds with what the lookup knows about the code.
  EXPECT_EQ(file_lines(error_file()),
            std::vector<std::string>{
                R"({"category":"asr","code":"ERR_ASR_009","default_action":"retry",)"
                R"("message":"redacted_message len=241","severity":"warning","stage":"runtime","task_id":null,)"
                R"("timestamp":")" +
                timestamp + R"(","trace_id":"tr","user_message":"识别超时"})"});
  // The table has columns for stage, severity and message; the category, default action and user
  // message go into `details_json`. `quote` keeps the null task id from turning the whole joined
  // text into NULL.
  EXPECT_EQ(testing::query_column(*database(),
                                  "SELECT quote(trace_id) || '|' || quote(task_id) || '|' || error_code "
                                  "|| '|' || stage || '|' || severity || '|' || message || '|' || "
                                  "quote(details_json) FROM error_logs"),
            std::vector<std::string>{R"('tr'|NULL|ERR_ASR_009|runtime|warning|redacted_message len=241|)"
                                     R"('{"category":"asr","default_action":"retry","user_message":"识别超时"}')"});
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[telemetry] error_log 写入成功: id=1, code=ERR_ASR_009"});
}

TEST_F(TelemetryServiceTest, AnUnknownCodeWritesTheRecordsOwnFiveKeys) {
  auto service = with_database();
  base::CapturedLines lines;
  service->install_error_codes(sample_codes(), 1);
  // The lookup distinguishes case, so `ERR_asr_009` is unknown even though `ERR_ASR_009` is
  // installed. The line then has just the record's five keys, and the row gets the severity
  // `error` and no details. The empty message stays an empty string, which `quote` shows as `''`,
  // and does not become NULL.
  service->record_error_log(ErrorLogRecord{std::nullopt, "tk", "ERR_asr_009", "asr_submit", ""});
  // The capture also holds the line from installing the codes, so this looks for one line instead
  // of comparing the whole list.
  EXPECT_TRUE(lines.contains("[telemetry] error_log 写入成功: id=1, code=ERR_asr_009"));
  EXPECT_EQ(file_lines(error_file()),
            std::vector<std::string>{
                R"({"trace_id":null,"task_id":"tk","error_code":"ERR_asr_009","stage":"asr_submit","message":""})"});
  EXPECT_EQ(testing::query_column(*database(),
                                  "SELECT quote(trace_id) || '|' || task_id || '|' || severity || '|' "
                                  "|| quote(message) || '|' || quote(details_json) FROM error_logs"),
            std::vector<std::string>{"NULL|tk|error|''|NULL"});
}

TEST_F(TelemetryServiceTest, AppendJsonlWritesTheLineOnly) {
  struct Case {
    bool install_codes;
    std::string code;
    std::string line_start;
  };
  const Case cases[] = {
      {false, "ERR_ASR_009", R"({"trace_id":"tr","task_id":"tk","error_code":"ERR_ASR_009",)"},
      {true, "ERR_ASR_009", R"({"category":"asr","code":"ERR_ASR_009",)"},
      {true, "ERR_SEC_002", R"({"trace_id":"tr","task_id":"tk","error_code":"ERR_SEC_002",)"},
  };
  for (const Case& c : cases) {
    // Each case starts without the file and with a new service. Otherwise earlier lines would add
    // to the count, and codes installed by one case would still be known in the next.
    fs::remove(error_file());
    auto fresh = new_telemetry_service(database(), local_app_data());
    base::CapturedLines lines;
    if (c.install_codes) fresh->install_error_codes(sample_codes(), 1);
    // 24 letters, then a run of 24 ideographs.
    const std::string message = std::string(24, 'a') + "一二三四五六七八九十一二三四五六七八九十一二三四";
    fresh->append_jsonl(ErrorLogRecord{"tr", "tk", c.code, "asr_submit", message});
    const auto written = file_lines(error_file());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].starts_with(c.line_start)) << written[0];
    EXPECT_NE(written[0].find(R"("message":"redacted_message len=48")"), std::string::npos) << written[0];
    EXPECT_EQ(lines.lines().size(), c.install_codes ? 1u : 0u);  // only the install line
  }
  // A database is attached, yet no row appears: unlike `record_error_log`, `append_jsonl` writes
  // to the file alone.
  EXPECT_EQ(testing::query_int(*database(), "SELECT count(*) FROM error_logs"), 0);
}

TEST_F(TelemetryServiceTest, AMissingFolderFailsEachAppendWithItsPath) {
  // A file where the data folder should be: the telemetry folder can never be created.
  fs::create_directories(temp_.path());
  std::ofstream(local_) << "not a folder";
  auto service = file_only();
  // Starts after the service is built, so only what the three appends log is compared.
  base::CapturedLines lines;
  (void)service->record_perf_trace(finished_task("a"));
  service->record_error_log(ErrorLogRecord{std::nullopt, std::nullopt, "ERR_X", "runtime", "m"});
  record_audio_pipeline_trace(local_app_data(), model::AudioPipelineTrace{});
  // The OS's own reason: Linux says ENOTDIR for a file in the path, Windows ENOENT.
  const std::string reason = std::strerror(kFileInPathErrno);
  // Three records are tried but two lines are expected: the audio trace fails without logging.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[telemetry] 写入 " + perf_file().string() + " 失败: " + reason,
                               "[telemetry] 写入 " + error_file().string() + " 失败: " + reason,
                           }));
}

TEST_F(TelemetryServiceTest, AudioPipelineTraceCreatesTheFolderAndAppendsEveryField) {
  model::AudioPipelineTrace trace;
  trace.trace_id = "tr";
  trace.prewarm = true;
  trace.capture_to_first_cb_ms = 1;
  trace.first_cb_samples = 2;
  trace.capture_to_preprocessor_in_ms = 3;
  trace.capture_to_preprocessor_chunk_ms = 4;
  trace.capture_to_ws_send_ms = 5;
  trace.capture_sr = 48000;
  trace.dsp_pre_rms_e6 = 6;
  trace.dsp_post_rms_e6 = 7;
  trace.dsp_avg_gain_e3 = 8;
  trace.dsp_noise_est_e6 = 9;
  trace.voiced_blocks_20ms = 10;
  trace.total_blocks_20ms = 11;
  trace.post_peak_e6 = 12;
  trace.dropped_frames = 13;
  trace.keydown_to_play_ms = 14;
  trace.parked_ms = 15;
  trace.stream_rebuilt = false;
  // This is 2^64 - 1, the largest unsigned 64-bit value. Passed through a double it would come out
  // as 18446744073709551616, so the number has to be written as an integer.
  trace.capture_peak_e6 = 18446744073709551615u;
  trace.capture_fmt = "i16";
  base::CapturedLines lines;
  // No service has been built, so the function must create the folder itself. The second call
  // shows that it adds a line and does not overwrite the first.
  record_audio_pipeline_trace(local_app_data(), trace);
  record_audio_pipeline_trace(local_app_data(), trace);
  const std::string line =
      R"({"trace_id":"tr","prewarm":true,"capture_to_first_cb_ms":1,"first_cb_samples":2,)"
      R"("capture_to_preprocessor_in_ms":3,"capture_to_preprocessor_chunk_ms":4,"capture_to_ws_send_ms":5,)"
      R"("capture_sr":48000,"dsp_pre_rms_e6":6,"dsp_post_rms_e6":7,"dsp_avg_gain_e3":8,"dsp_noise_est_e6":9,)"
      R"("voiced_blocks_20ms":10,"total_blocks_20ms":11,"post_peak_e6":12,"dropped_frames":13,)"
      R"("keydown_to_play_ms":14,"parked_ms":15,"stream_rebuilt":false,"capture_peak_e6":18446744073709551615,)"
      R"("capture_fmt":"i16"})";
  EXPECT_EQ(file_text(folder() / "audio_pipeline.jsonl"), line + "\n" + line + "\n");
  EXPECT_TRUE(lines.lines().empty());
}

TEST_F(TelemetryServiceTest, ConcurrentAppendsNeverInterleaveInsideALine) {
  constexpr int kThreads = 16;
  constexpr int kAppendsPerThread = 1000;
  auto service = file_only();
  // Long lines make a torn write visible.
  const std::string stamp = "2026-12-15T10:00:00.000+08:00" + std::string(400, 'z');
  {
    // The threads are joined when this vector is destroyed at the end of the block, so the file is
    // read only after the last append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it; the objects taken by
      // reference outlive the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kAppendsPerThread; ++i) {
          model::PerfTrace trace;
          trace.trace_id = std::to_string(t) + "-" + std::to_string(i);
          trace.record_start_at = stamp;
          // Calls the append function directly, so the threads have only the target folder in
          // common.
          append_perf_trace_jsonl(service->folder(), trace);
        }
      });
    }
  }
  const auto lines = file_lines(perf_file());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kAppendsPerThread));
  // One slot per record: the id `3-17` maps to 3 * 1000 + 17 = 3017. Each slot must end at 1. The
  // total of 16000 alone would not show one lost line together with one doubled line.
  std::vector<int> seen(kThreads * kAppendsPerThread, 0);
  for (const std::string& line : lines) {
    auto value = base::json::parse(line);
    ASSERT_TRUE(value.ok()) << value.error() << " in " << line.substr(0, 80);
    const base::json::Value* id = value->find("trace_id");
    ASSERT_NE(id, nullptr);
    const std::string& text = id->as_string();
    const auto dash = text.find('-');
    ++seen[std::stoi(text.substr(0, dash)) * kAppendsPerThread + std::stoi(text.substr(dash + 1))];
    EXPECT_EQ(value->find("record_start_at")->as_string(), stamp);
  }
  for (int count : seen) ASSERT_EQ(count, 1);
}

// Every line of `file` reads as one JSON object.
void expect_every_line_parses(const fs::path& file) {
  // A missing or empty file passes, as it has no line to check, so callers also compare the
  // content or the number of lines.
  for (const std::string& line : file_lines(file)) {
    auto value = base::json::parse(line);
    EXPECT_TRUE(value.ok()) << value.error() << " in " << line.substr(0, 80);
  }
}

TEST_F(TelemetryServiceTest, ATornLastLineIsCutBackToTheLastWholeLineBeforeTheNextAppend) {
  const std::string whole = R"({"trace_id":"kept"})";
  const std::string long_torn = R"({"trace_id":")" + std::string(10000, 'x');  // longer than one scan step
  struct Case {
    std::string name;
    std::string before;  // the file as a crash left it
    std::string kept;    // what stays of it
    std::size_t cut;     // bytes reported as cut
  };
  // The cut counts the bytes after the last newline: `{"trace_i` is 9, and the long tail is 13 +
  // 10000 = 10013. With no newline at all, the 5 bytes of `{"tra` go and the file is left empty. A
  // file that ends in a newline, or has no bytes, loses nothing and logs nothing.
  const std::vector<Case> cases = {
      {"whole lines", whole + "\n", whole + "\n", 0},
      {"torn after whole lines", whole + "\n" + whole + "\n" + R"({"trace_i)", whole + "\n" + whole + "\n", 9},
      {"a long torn line", whole + "\n" + long_torn, whole + "\n", long_torn.size()},
      {"only a torn line", R"({"tra)", "", 5},
      {"empty", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    // Built before the file is planted, because building it creates the telemetry folder and
    // `std::ofstream` does not create folders.
    auto service = file_only();
    std::ofstream(perf_file(), std::ios::binary) << c.before;
    base::CapturedLines lines;
    (void)service->record_perf_trace(finished_task("new"));
    const std::string text = file_text(perf_file());
    ASSERT_EQ(text.substr(0, c.kept.size()), c.kept);
    // What follows the kept part must parse as one JSON value. A cut too short would leave torn
    // bytes in front of the new record, and a cut too long would already fail the comparison
    // above.
    const auto added = base::json::parse(std::string_view(text).substr(c.kept.size()));
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(added->find("trace_id")->as_string(), "new");
    EXPECT_TRUE(text.ends_with("}\n"));
    expect_every_line_parses(perf_file());
    std::vector<std::string> expected;
    if (c.cut > 0) {
      expected.push_back("[telemetry] " + perf_file().string() + " 末尾不完整的 " + std::to_string(c.cut) +
                         " 字节已截去");
    }
    EXPECT_EQ(lines.lines(), expected);
  }

  // The capture reports are mended the same way, without a line.
  std::ofstream(folder() / "audio_pipeline.jsonl", std::ios::binary) << whole << "\n{\"trace_id\":\"t";
  base::CapturedLines silent;
  record_audio_pipeline_trace(local_app_data(), model::AudioPipelineTrace{});
  expect_every_line_parses(folder() / "audio_pipeline.jsonl");
  EXPECT_EQ(file_lines(folder() / "audio_pipeline.jsonl").size(), 2u);
  EXPECT_TRUE(silent.lines().empty());
}

// Writes the first half of what it is given, then fails as a full disk does.
std::size_t half_then_disk_full(std::FILE* out, std::string_view bytes) {
  // Half of the bytes really go out, so that a torn line can reach the file. `errno` is set after
  // `fwrite`, which may change it, and the short count tells the caller that the write failed.
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size() / 2, out);
  errno = ENOSPC;
  return written;
}

std::size_t nothing_then_io_error(std::FILE*, std::string_view) {
  errno = EIO;
  return 0;
}

// Restores the real write when a test ends, even a failed one.
struct WriteFault {
  // `set_telemetry_write_for_tests` hands back the function it replaces, and the destructor puts
  // that one back. Declare this in the smallest block that should see the fault.
  explicit WriteFault(TelemetryWrite write) : previous(set_telemetry_write_for_tests(write)) {}
  ~WriteFault() { set_telemetry_write_for_tests(previous); }
  TelemetryWrite previous;
};

TEST_F(TelemetryServiceTest, AFailedWriteCostsOnlyItsOwnRecord) {
  struct Case {
    std::string name;
    TelemetryWrite write;
    int reason;
  };
  const std::vector<Case> cases = {
      {"half a line reached the disk", &half_then_disk_full, ENOSPC},
      {"nothing reached the disk", &nothing_then_io_error, EIO},
  };
  auto service = file_only();
  (void)service->record_perf_trace(finished_task("before"));
  service->record_error_log(ErrorLogRecord{std::nullopt, std::nullopt, "ERR_X", "runtime", "before"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string perf_before = file_text(perf_file());
    const std::string errors_before = file_text(error_file());
    base::CapturedLines lines;
    {
      // The block ends before the `after` record is written, so that one goes through the real
      // write again.
      WriteFault fault(c.write);
      (void)service->record_perf_trace(finished_task("lost"));
      service->record_error_log(ErrorLogRecord{std::nullopt, std::nullopt, "ERR_X", "runtime", "lost"});
    }
    // Both files must match their earlier bytes exactly, so a half-written line has to be removed
    // by the failing call itself and not left for the next append to mend.
    EXPECT_EQ(file_text(perf_file()), perf_before);
    EXPECT_EQ(file_text(error_file()), errors_before);
    const std::string reason = std::strerror(c.reason);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "[telemetry] 写入 " + perf_file().string() + " 失败: " + reason,
                                 "[telemetry] 写入 " + error_file().string() + " 失败: " + reason,
                             }));
    (void)service->record_perf_trace(finished_task("after"));
    EXPECT_TRUE(file_text(perf_file()).starts_with(perf_before));
    expect_every_line_parses(perf_file());
    expect_every_line_parses(error_file());
  }
  std::vector<std::string> ids;
  for (const std::string& line : file_lines(perf_file()))
    ids.push_back(base::json::parse(line)->find("trace_id")->as_string());
  // `before` was written once and `after` once for each of the two cases. `lost` appears in
  // neither, and no neighbouring record went with it.
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "after", "after"}));
}

}  // namespace
}  // namespace voxella::storage
