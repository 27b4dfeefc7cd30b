/*
 * Checks the shared status record through its JSON form, its setters and its lock. The setters
 * take a shared handle to a record behind a read-write lock and change it in place. A table runs
 * each one on its own copy of a filled record and compares the whole result, so a stray write
 * shows as well as a missing one. The last test poisons the lock and expects the setters to leave
 * the record alone.
 */
#include "app/runtime/loop/app_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/json/writer.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

// Compared as text, so field order, the version and the explicit nulls of unset fields are all
// pinned.
TEST(AppStatus, DefaultJsonIsFixed) {
  EXPECT_EQ(base::json::to_json(**default_app_status()->read()),
            R"({"current_state":"idle","last_task_trace_id":null,"last_task_result":null,)"
            R"("last_task_press_type":null,"last_task_duration_ms":null,"has_pending_insert":false,)"
            R"("pending_insert_text_chars":null,"last_error":null,"version":"0.2.8"})");
}

TEST(AppStatus, SettersChangeOnlyTheirFields) {
  // Every case starts from a record with all fields set, so a setter touching too much shows.
  AppStatus full;
  full.current_state = "organizing";
  full.last_task_trace_id = "trace-old";
  full.last_task_result = "success";
  full.last_task_press_type = "long";
  full.last_task_duration_ms = 99;
  full.has_pending_insert = true;
  full.pending_insert_text_chars = 7;
  full.last_error = "E: m";

  struct Case {
    std::string name;
    std::function<void(const SharedAppStatus&)> set;
    std::function<void(AppStatus&)> expect;
  };
  // Plain idle keeps the pending insert, while reset idle clears it. Both error setters join code
  // and message with a colon, but only failed also rewrites the last task result.
  const Case cases[] = {
      {"recording", [](auto& s) { set_status_recording(s, "trace-new"); },
       [](AppStatus& e) {
         e.current_state = "recording";
         e.last_task_trace_id = "trace-new";
       }},
      {"transcribing", [](auto& s) { set_status_transcribing(s); },
       [](AppStatus& e) { e.current_state = "transcribing"; }},
      {"organizing", [](auto& s) { set_status_organizing(s); }, [](AppStatus& e) { e.current_state = "organizing"; }},
      {"injecting", [](auto& s) { set_status_injecting(s); }, [](AppStatus& e) { e.current_state = "injecting"; }},
      {"idle", [](auto& s) { set_status_idle(s); }, [](AppStatus& e) { e.current_state = "idle"; }},
      {"reset idle", [](auto& s) { reset_status_idle(s); },
       [](AppStatus& e) {
         e.current_state = "idle";
         e.has_pending_insert = false;
         e.pending_insert_text_chars.reset();
       }},
      {"pending", [](auto& s) { set_status_pending_insert(s, 42); },
       [](AppStatus& e) {
         e.has_pending_insert = true;
         e.pending_insert_text_chars = 42;
       }},
      {"clear pending", [](auto& s) { clear_status_pending_insert(s); },
       [](AppStatus& e) {
         e.has_pending_insert = false;
         e.pending_insert_text_chars.reset();
       }},
      {"idle with error", [](auto& s) { set_status_idle_with_error(s, "ERR_TR_001", "翻译失败"); },
       [](AppStatus& e) {
         e.current_state = "idle";
         e.last_error = "ERR_TR_001: 翻译失败";
       }},
      {"failed", [](auto& s) { set_status_failed(s, "ERR_INJ_002", "clipboard busy"); },
       [](AppStatus& e) {
         e.current_state = "idle";
         e.last_error = "ERR_INJ_002: clipboard busy";
         e.last_task_result = "failed:ERR_INJ_002";
       }},
  };
  for (const auto& c : cases) {
    // A new lock and copy per case, so no setter sees what an earlier one wrote.
    auto status = std::make_shared<base::RwLock<AppStatus>>(full);
    c.set(status);
    AppStatus expected = full;
    c.expect(expected);
    EXPECT_EQ(**status->read(), expected) << c.name;
  }
}

TEST(AppStatus, PoisonedLockSkipsUpdates) {
  auto status = default_app_status();
  try {
    // The exception must leave while this guard is alive: its destruction during unwinding is what
    // poisons the lock.
    auto guard = status->write();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(status->is_poisoned());
  set_status_recording(status, "trace-1");
  set_status_failed(status, "E", "m");
  // An ordinary read would meet the poison, so both sides bypass it. Equality with a new default
  // shows that neither setter wrote.
  EXPECT_EQ(*status->read_ignoring_poison(), *default_app_status()->read_ignoring_poison());
}

}  // namespace
}  // namespace voxella::app::runtime
