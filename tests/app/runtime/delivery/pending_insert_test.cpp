/*
 * Runs resume_insert, prepare_agent_insert and dismiss_pending_insert on a simulated desktop and
 * checks the pending text, the events, the log lines and the archived records they leave.
 * store_pending plants a pending insert, a result card and a replace guard that belong together,
 * so a test can tell which of the three a path clears. Resuming runs under run_timed and the other
 * two under run, while one test goes through main key commands instead.
 */
#include "app/runtime/delivery/pending_insert.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/desktop_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using testing::DesktopBench;

// Expected once nothing is pending: there is no character count, and the surface is the feedback
// card again.
const std::string kNoPending = waiting_insert_changed_payload(false, std::nullopt, DisplaySurface::FeedbackCard);
// Expected both when there is nothing to resume and when the text has expired.
const std::string kIdleNoTrace = task_state_changed_payload("idle", "", std::nullopt, std::nullopt);

class PendingInsertTest : public ::testing::Test {
 protected:
  void store_pending(std::string text, FocusSnapshot target) {
    // The creation time comes from the clock the bench can advance, so a test ages the text by
    // moving that clock.
    d.state().waiting_insert.save_pending_insert(
        PendingInsert{"trace-p", std::move(text), std::move(target), base::Clock::now(), PressType::Short});
    d.state().pending_result_card = ResultCardPayload{};
    d.state().pending_result_card->task_id = "hmd-task-card";
    // Registered under the card's own task id, which is how a path that clears the card can find
    // the guard too.
    d.state().replace_guards.emplace("hmd-task-card", new_replace_guard("hmd-task-card", "t", d.target, "x"));
  }
  // Keeps the order of emission but drops the window, so comparisons made through this helper say
  // nothing of where an event went.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : d.bench.app->of(event)) out.push_back(e.payload);
    return out;
  }
  DesktopBench d;
};

TEST_F(PendingInsertTest, ResumeInsertRefusals) {
  {
    SCOPED_TRACE("while recording");
    store_pending("你好", d.target);
    // Any task in the coordinator blocks the resume. The text and the card must survive the
    // refusal so that the user can try again.
    d.state().coordinator.create_task(PressType::Short, d.target);
    const base::CapturedLines lines;
    d.run_timed(resume_insert(d.state()));
    EXPECT_TRUE(lines.contains("[runtime] ResumeInsert ignored: active task exists"));
    EXPECT_TRUE(d.state().waiting_insert.pending);
    EXPECT_TRUE(d.state().pending_result_card);
    // Without this the next blocks would stop at the same refusal and never reach the paths they
    // test.
    d.state().coordinator.remove_task();
  }
  {
    SCOPED_TRACE("nothing pending");
    // Only the text goes; the card and the guard of the first block are still in the state.
    d.state().waiting_insert.pending.reset();
    d.bench.app->sent.clear();
    d.run_timed(resume_insert(d.state()));
    EXPECT_EQ(payloads("task_state_changed"), std::vector<std::string>{kIdleNoTrace});
    // The count is 0 because there was no text to measure.
    EXPECT_EQ(payloads("result_card_insert_failed"), std::vector<std::string>{result_card_insert_failed_payload(0)});
  }
  {
    SCOPED_TRACE("301 s old");
    store_pending("你好", d.target);
    // The age counts from the time store_pending saved, so the text is now 301 s old and too old
    // to insert.
    d.bench.clock.advance(std::chrono::seconds{301});
    d.bench.app->sent.clear();
    const base::CapturedLines lines;
    d.run_timed(resume_insert(d.state()));
    EXPECT_TRUE(lines.contains("[runtime] ResumeInsert: pending insert expired"));
    EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "");
    // Expiry is not reported as a failed insertion. The user sees the pending mark vanish and the
    // state return to idle.
    EXPECT_TRUE(payloads("result_card_insert_failed").empty());
    EXPECT_EQ(payloads("waiting_insert_changed"), std::vector<std::string>{kNoPending});
    EXPECT_EQ(payloads("task_state_changed"), std::vector<std::string>{kIdleNoTrace});
    EXPECT_FALSE(d.state().waiting_insert.pending);
    EXPECT_FALSE(d.state().pending_result_card);
    EXPECT_TRUE(d.state().replace_guards.contains("hmd-task-card"));  // the expired path leaves it
  }
}

TEST_F(PendingInsertTest, ResumeInsertIntoAClosedWindowCopiesTheTextAndFails) {
  store_pending("你好世界", d.target);
  // With its window gone the target cannot be brought back to the front, so the paste is not
  // possible and the clipboard becomes the fallback.
  d.desktop.close_window(d.target_hwnd);
  const base::CapturedLines lines;
  d.run_timed(resume_insert(d.state()));
  EXPECT_TRUE(lines.contains("[runtime] ResumeInsert: focus restore failed"));
  EXPECT_EQ(d.desktop.clipboard_text(), "你好世界");
  // The count is in characters: 你好世界 gives 4, although it takes 12 bytes in UTF-8.
  EXPECT_EQ(payloads("result_card_insert_failed"), std::vector<std::string>{result_card_insert_failed_payload(4)});
  ASSERT_EQ(d.bench.telemetry->archived.size(), 1u);
  const TaskRecord& record = d.bench.telemetry->archived[0];
  EXPECT_EQ(record.status, TaskOutcome::Failed);
  // The result tells a failure with the text left on the clipboard apart from other failures,
  // while the status stays Failed.
  EXPECT_EQ(record.perf_trace.result, "resume_inject_failed_copied");
  EXPECT_EQ(record.error_code, "ERR_INJ_001");
  EXPECT_FALSE(d.state().coordinator.task());
  // Unlike expiry, a failed insertion does remove the guard.
  EXPECT_FALSE(d.state().replace_guards.contains("hmd-task-card"));
}

TEST_F(PendingInsertTest, ResumeInsertPastesAndCompletes) {
  store_pending("你好世界", d.target);
  d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");  // the card's click left another window in front
  d.run_timed(resume_insert(d.state()));
  // The text lands in the stored target and not in the window that was in front, so the foreground
  // was restored before the paste.
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "你好世界");
  EXPECT_EQ(payloads("waiting_insert_changed"), std::vector<std::string>{kNoPending});
  ASSERT_EQ(d.bench.telemetry->archived.size(), 1u);
  EXPECT_EQ(d.bench.telemetry->archived[0].status, TaskOutcome::Success);
  // The archived record carries the trace of the pending insert, so the resumed task can be
  // matched with the one that produced the text.
  EXPECT_EQ(d.bench.telemetry->archived[0].trace_id, "trace-p");
  EXPECT_FALSE(d.state().coordinator.task());
  // A successful resume also opens the post-insert window, here for the 4 characters just pasted.
  EXPECT_EQ(d.state().post_insert_window->post_insert_char_count(), 4u);
  EXPECT_FALSE((**d.bench.status->read()).has_pending_insert);
}

// The main key has two meanings while a text is pending: with the target in front it inserts, and
// with another window in front it records as usual.
TEST_F(PendingInsertTest, MainKeyResumesInTheTargetWindowOnly) {
  d.bench.start();
  store_pending("你好", d.target);
  d.bench.handle(RuntimeCommand(user::MainKeyDown{}));
  // The release must be swallowed, since the press began no recording that it could end.
  d.bench.handle(RuntimeCommand(user::MainKeyUp{}));
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "你好");
  EXPECT_TRUE(d.bench.lines.contains("[runtime] resume pending insert trace=trace-p, text_len=2"));
  EXPECT_TRUE(d.bench.lines.contains("[runtime] main key up consumed after pending insert resume"));
  EXPECT_TRUE(d.bench.calls().empty());  // no recording
  EXPECT_FALSE(d.state().waiting_insert.pending);

  store_pending("再来", d.target);
  d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
  // Chat is in front now, so the press starts a recording and the pending text is kept for a later
  // try.
  d.bench.handle(RuntimeCommand(user::MainKeyDown{}));
  EXPECT_EQ(d.bench.calls(), std::vector<std::string>{"start_recording short main_key"});
  ASSERT_TRUE(d.state().waiting_insert.pending);
  EXPECT_EQ(d.state().waiting_insert.pending->text, "再来");
}

TEST_F(PendingInsertTest, PrepareAgentInsert) {
  core::HelpMeDoTaskManager& tasks = *d.state().help_me_do_tasks;
  const std::string with_target =
      tasks.create_help_me_do_task("trace-a", core::AgentTaskKind::Text, "问", core::ContextSource::SelectedText,
                                   d.target, std::nullopt)
          .task.task_id;
  // Differs from the first task in having no focus snapshot, so there is no window an answer could
  // be inserted into.
  const std::string without_target = tasks.create_help_me_do_task("trace-b", core::AgentTaskKind::Text, "问",
                                                                  core::ContextSource::None, std::nullopt, std::nullopt)
                                         .task.task_id;
  const base::CapturedLines lines;
  // The task exists and has a target, so only the text, blank once trimmed, can cause this
  // refusal.
  d.run(prepare_agent_insert(d.state(), {with_target, " \n "}));
  EXPECT_TRUE(lines.contains("[runtime] prepare_agent_insert: empty text for task=" + with_target +
                             ", skipping prime"));
  d.run(prepare_agent_insert(d.state(), {"hmd-task-none", "答"}));
  EXPECT_TRUE(lines.contains("[runtime] prepare_agent_insert: task not found: hmd-task-none"));
  d.run(prepare_agent_insert(d.state(), {without_target, "答"}));
  EXPECT_TRUE(lines.contains("[runtime] prepare_agent_insert: task " + without_target +
                             " has no target_focus, skipping prime"));
  // None of the three refusals may leave a half-prepared insert behind.
  EXPECT_FALSE(d.state().waiting_insert.pending);

  // Registered before the first answer arrives; priming then moves it from the map into the
  // waiting insert.
  d.state().replace_guards.emplace(with_target, new_replace_guard(with_target, "trace-a", d.target, "原文"));
  d.run(prepare_agent_insert(d.state(), {with_target, "  第一版答案 "}));
  ASSERT_TRUE(d.state().waiting_insert.pending);
  // Stored without the outer spaces, which is why the announcement below counts 5 characters and
  // not 8.
  EXPECT_EQ(d.state().waiting_insert.pending->text, "第一版答案");
  EXPECT_EQ(d.state().waiting_insert.pending->press_type, PressType::HelpMeDo);
  ASSERT_TRUE(d.state().waiting_insert.replace_guard);
  EXPECT_FALSE(d.state().replace_guards.contains(with_target));
  // Replacing needs the text and a guard of the same task, and both are in the waiting insert now.
  EXPECT_TRUE(std::holds_alternative<ReplaceTarget>(d.state().waiting_insert.find_replace_target(with_target)));
  EXPECT_EQ(payloads("waiting_insert_changed").back(),
            waiting_insert_changed_payload(true, 5, DisplaySurface::ResultCard));
  EXPECT_TRUE(lines.contains("[runtime] prepare_agent_insert: primed waiting_insert_manager for task=" + with_target +
                             ", text_chars=5"));

  // A later answer replaces the stored text. The map has no guard left for this task, so the
  // second version can no longer replace the selection.
  d.run(prepare_agent_insert(d.state(), {with_target, "第二版"}));
  EXPECT_EQ(d.state().waiting_insert.pending->text, "第二版");
  EXPECT_FALSE(d.state().waiting_insert.replace_guard);  // the guard went with the first
}

TEST_F(PendingInsertTest, DismissPendingInsert) {
  const base::CapturedLines lines;
  d.run(dismiss_pending_insert(d.state()));
  EXPECT_TRUE(lines.contains("[runtime] DismissPendingInsert: no pending insert"));
  // Dismissing nothing is silent apart from the log line.
  EXPECT_TRUE(d.bench.app->all().empty());

  store_pending("你好", d.target);
  // One dismissal has to clear the text, the card and the guard of the card's task together.
  d.run(dismiss_pending_insert(d.state()));
  EXPECT_TRUE(lines.contains("[runtime] DismissPendingInsert: pending insert consumed"));
  EXPECT_EQ(payloads("waiting_insert_changed"), std::vector<std::string>{kNoPending});
  EXPECT_FALSE(d.state().waiting_insert.pending);
  EXPECT_FALSE(d.state().pending_result_card);
  EXPECT_FALSE(d.state().replace_guards.contains("hmd-task-card"));
}

}  // namespace
}  // namespace voxella::app::runtime
