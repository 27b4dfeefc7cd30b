/*
 * Runs the handler for a failed ask on the simulated desktop and checks where its fallback text
 * ends up. A test creates a task for the bench's target window, sends a failure with the same id
 * and then reads the field, the sent events, the task and the pending insert. Short text is pasted
 * when the target is in front; text that is too long, is about a selection or can't be pasted goes
 * to the result card. The replace guard is shared through the runtime state, keyed by task id, and
 * is gone from there after each failure.
 */
#include "app/runtime/help_me_do/help_me_do_delivery.h"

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

// Counts in units, not bytes, so `chars` in the table below is the length the handler compares
// with its limit.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class HelpMeDoFailedTest : public ::testing::Test {
 protected:
  // A task started in the target window; on selected text when `selected`, with its guard.
  std::string create_task(bool selected) {
    // Diagnostics are present in both variants; the primary material is what marks the task as one
    // on selected text.
    std::optional<model::IntentDiagnostics> diagnostics = model::IntentDiagnostics{};
    if (selected) diagnostics->primary_material = "selected_text";
    const core::CreatedHelpMeDoTask created = tasks().create_help_me_do_task(
        "trace-h", core::AgentTaskKind::Text, "帮我回复", selected ? core::ContextSource::SelectedText
                                                                   : core::ContextSource::ClipboardText,
        d.target, diagnostics);
    const std::string id = created.task.task_id;
    // Keyed by the task's id, as the handler looks it up. No dispatch runs in these tests, so the
    // entry is made here.
    if (selected) d.state().replace_guards.emplace(id, new_replace_guard(id, "trace-h", d.target, "原来的选区"));
    return id;
  }
  core::HelpMeDoTaskManager& tasks() { return *d.state().help_me_do_tasks; }
  void fail(const std::string& id, std::string text) {
    // The message "超时了" is 3 characters in 9 bytes; the log line's `message_len=3` therefore
    // counts characters.
    d.run(handle_help_me_do_failed(d.state(), worker::HelpMeDoFailed{id, std::move(text), "ERR_AGENT_TIMEOUT", "超时了"}));
  }
  std::vector<testing::Emitted> upserts() const { return d.bench.app->of("help_me_do_task_upsert"); }
  std::vector<testing::Emitted> cards() const { return d.bench.app->of("result_card_show"); }
  std::size_t recent_results() const { return d.bench.app->of("recent_text_result_added").size(); }

  DesktopBench d;
};

// 300 characters is the longest text still pasted. The failure is reported first with the task
// unread; the successful paste then marks it read, which gives the second upsert. The status stays
// Failed even though the user got a text.
TEST_F(HelpMeDoFailedTest, ShortFallbackWithTheTargetInFrontIsPastedAndSeen) {
  const std::string id = create_task(false);
  const std::string text = repeat("好", 300);
  const base::CapturedLines lines;
  fail(id, text);
  EXPECT_TRUE(lines.contains("[runtime] HelpMeDoFailed: task=" + id + ", code=ERR_AGENT_TIMEOUT, message_len=3"));
  EXPECT_TRUE(lines.contains("[runtime] HelpMeDo failed fallback focus matched; try direct injection"));
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), text);
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(recent_results(), 1u);
  ASSERT_EQ(upserts().size(), 2u);
  EXPECT_NE(upserts()[0].payload.find("\"unread\":true"), std::string::npos);
  EXPECT_NE(upserts()[1].payload.find("\"unread\":false"), std::string::npos);
  const auto task = tasks().get_help_me_do_task(id);
  EXPECT_EQ(task->status, core::AgentTaskStatus::Failed);
  EXPECT_EQ(task->result_text, text);
  EXPECT_EQ(task->provider, "fallback");
  // Characters again: the same text is 900 bytes long.
  EXPECT_EQ(d.state().post_insert_window->post_insert_char_count(), 300u);
}

// Each row spoils the direct paste in one way: one character over the limit, a selected-text task,
// another window in front, or refused input. The text must then be in the card and the pending
// insert, with the target field untouched.
TEST_F(HelpMeDoFailedTest, CardTable) {
  struct Case {
    std::string name;
    bool selected;
    std::size_t chars;
    std::function<void(DesktopBench&)> arrange;
    std::string line;
    bool can_replace;
    bool recent;
  };
  const std::vector<Case> cases = {
      {"301 characters", false, 301, [](DesktopBench&) {}, "", false, true},
      {"a selected-text task", true, 5, [](DesktopBench&) {},
       "[runtime] HelpMeDoFailed: selected-text fallback skips recent full-text storage, text_len=5", true, false},
      {"target no longer in front", false, 5,
       [](DesktopBench& b) { b.desktop.open_app("C:\\Apps\\chat.exe", "Chat"); },
       "[runtime] HelpMeDo failed fallback focus mismatch; show result card", false, true},
      {"the direct paste refused", false, 5, [](DesktopBench& b) { b.desktop.set_send_input_cap(0); },
       "[runtime] HelpMeDo failed fallback direct injection failed; show result card", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopBench& b = d;
    // The rows share one bench, so focus, input cap and sent events are put back before the next
    // task is made. The field needs no reset, as no row may write to it.
    b.desktop.focus(b.target_hwnd);
    b.desktop.set_send_input_cap(std::nullopt);
    b.bench.app->sent.clear();
    const std::string id = create_task(c.selected);
    const std::string text = repeat("答", c.chars);
    // Runs after the task exists, so a window opened here differs from the target the task already
    // holds.
    c.arrange(b);
    const base::CapturedLines lines;
    fail(id, text);
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.contains(c.line));
    }
    EXPECT_EQ(b.desktop.field_text(b.target_hwnd), "");
    ASSERT_EQ(cards().size(), 1u);
    EXPECT_EQ(cards()[0].window, "result-card");
    const std::string card = cards()[0].payload;
    EXPECT_NE(card.find("\"provider\":\"fallback\""), std::string::npos);
    EXPECT_NE(card.find("\"task_id\":\"" + id + "\""), std::string::npos);
    EXPECT_NE(card.find(c.can_replace ? "\"can_replace_selection\":true" : "\"can_replace_selection\":false"),
              std::string::npos);
    // Never lost: the card's text is the pending insert.
    ASSERT_TRUE(b.state().waiting_insert.pending);
    EXPECT_EQ(b.state().waiting_insert.pending->text, text);
    // The guard moves from the map to the waiting insert, so it is found in exactly one of the two
    // places, and only for a selected-text task.
    EXPECT_EQ(b.state().waiting_insert.replace_guard.has_value(), c.can_replace);
    EXPECT_FALSE(b.state().replace_guards.contains(id));
    EXPECT_EQ(recent_results(), c.recent ? 1u : 0u);
    const auto task = tasks().get_help_me_do_task(id);
    // Either the text or its length is stored, never both: the selected-text row leaves no text
    // and the number 5, the others leave the text and no number.
    EXPECT_EQ(task->result_text.has_value(), !c.selected);
    EXPECT_EQ(task->result_chars, c.selected ? std::optional<std::uint64_t>(c.chars) : std::nullopt);
    EXPECT_EQ(upserts().size(), 1u);
  }
}

// Both failures are dropped, but a cancelled task still gets its upsert while an unknown id gets
// none. The events aren't cleared in between, so the count of 1 further down shows that the second
// failure added nothing.
TEST_F(HelpMeDoFailedTest, CancelledAndUnknownTasksEndAfterTheirLine) {
  const std::string id = create_task(true);
  ASSERT_TRUE(tasks().abort_help_me_do_task(id));
  d.bench.app->sent.clear();
  const base::CapturedLines lines;
  fail(id, "答");
  EXPECT_TRUE(lines.contains("[runtime] HelpMeDo failed but task was cancelled; drop result"));
  EXPECT_EQ(upserts().size(), 1u);
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "");
  EXPECT_FALSE(d.state().waiting_insert.pending);
  EXPECT_FALSE(d.state().replace_guards.contains(id));
  EXPECT_EQ(tasks().get_help_me_do_task(id)->status, core::AgentTaskStatus::Cancelled);

  // A guard whose task the manager never had; it must go too, or it would stay in the map with no
  // event left to remove it.
  d.state().replace_guards.emplace("hmd-task-gone", new_replace_guard("hmd-task-gone", "t", d.target, "x"));
  fail("hmd-task-gone", "答");
  EXPECT_TRUE(lines.contains("[runtime] HelpMeDo failed task not found; drop result task_id=hmd-task-gone"));
  EXPECT_EQ(upserts().size(), 1u);
  EXPECT_FALSE(d.state().replace_guards.contains("hmd-task-gone"));
  EXPECT_TRUE(cards().empty());
}

}  // namespace
}  // namespace voxella::app::runtime
