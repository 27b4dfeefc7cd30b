/*
 * Runs the actions available after text has been inserted, undo and send, and the direct injection
 * of an answer, against a simulated desktop. A test opens the post-insert window for a target,
 * sets what the simulated reader returns, and then drives the action to its end with d.run. The
 * window lasts less than five seconds on the bench clock and ties the action to the target that
 * received the text. Results are read from the field text, the submissions, the notices and the
 * captured log lines. Sending also hands edited insertions to dictionary learning, which the
 * fixture replaces with a recorder.
 */
#include "app/runtime/delivery/undo_send.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_handlers.h"
#include "app/runtime/desktop_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using testing::DesktopBench;

const std::string kUndoNotice = error_notice_payload("ERR_UNDO_001", "内容已变化，未撤销");
const std::string kSendNotice = error_notice_payload("ERR_SND_001", "发送失败，可重试或撤销");

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(UndoLastInsert, Table) {
  // 10 + 19 + 1 = 30 characters. The distinct head and tail let a case change the first ten while
  // the end still matches.
  const std::string thirty = "abcdefghij" + repeat("k", 19) + "z";
  struct Case {
    std::string name;
    std::string inserted;
    std::string field;                  // the target's text, the insertion at its end
    std::optional<std::string> before;  // what the caret read finds before the caret
    // Time from opening the window to the undo, whereas read_takes is added while the caret is
    // being read.
    std::chrono::milliseconds pressed_at{0};
    std::chrono::milliseconds read_takes{0};
    bool other_window_in_front = false;
    std::string field_after;
    std::string line;  // "" when none of the undo's own lines is expected
    bool notice = false;
    // Blocked, failed and skipped undos leave the window open for another try; a finished or
    // expired one does not.
    bool window_kept = false;
  };
  // The caret text is set apart from the field, so the cases show what the match tolerates:
  // trailing whitespace, no text at all, or a changed beginning. The number of characters erased
  // comes from the inserted text, so an extra space in the caret text does not add a backspace. A
  // changed ending blocks the undo and is the one outcome here that raises a notice.
  const std::vector<Case> cases = {
      {"inserted text then a space", "你好世界", "前文你好世界", "前文你好世界 ", {}, {}, false, "前文",
       "[post_insert] 撤销完成: 4 字符 (trace=trace-1)"},
      {"inserted text then a line break", "你好世界", "你好世界", "你好世界\n", {}, {}, false, "",
       "[post_insert] 撤销完成: 4 字符 (trace=trace-1)"},
      {"empty text before the caret", "你好", "你好", "", {}, {}, false, "", "[post_insert] 撤销完成: 2 字符 (trace=trace-1)"},
      {"no text pattern", "你好", "你好", std::nullopt, {}, {}, false, "",
       "[post_insert] 撤销完成: 2 字符 (trace=trace-1)"},
      {"first 10 of 30 edited", thirty, thirty, "XXXXXXXXXX" + thirty.substr(10), {}, {}, false, "",
       "[post_insert] 撤销完成: 30 字符 (trace=trace-1)"},
      {"last character changed", "你好世界", "你好世界", "你好世间", {}, {}, false, "你好世界",
       "[runtime] undo blocked: cursor context no longer ends with injected text", true, true},
      {"1201 characters", repeat("a", 1201), repeat("a", 1201), repeat("a", 1201), {}, {}, false, repeat("a", 1201),
       "[runtime] undo failed: backspace injection failed", false, true},
      {"4.9 s with a 0.2 s read", "你好", "你好", "你好", std::chrono::milliseconds{4900},
       std::chrono::milliseconds{200}, false, "你好", ""},
      {"another window in front", "你好", "你好", "你好", {}, {}, true, "你好",
       "[runtime] undo skipped: no matching post-insert snapshot", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each case keeps windows, notices and read counts from carrying over.
    DesktopBench d;
    d.desktop.set_field_text(d.target_hwnd, c.field);
    d.state().post_insert_window->open_post_insert_window("trace-1", c.inserted, d.target);
    d.reader->cursor_before = c.before;
    // Moves the clock in the middle of the read. Pressed at 4.9 s with a read of 0.2 s, the undo
    // starts inside the window but has its answer at 5.1 s, so the expiry has to be checked again
    // after the read.
    d.reader->before_read = [&] { d.bench.clock.advance(c.read_takes); };
    if (c.other_window_in_front) d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
    d.bench.clock.advance(c.pressed_at);
    // Capturing starts after the setup, so lines logged while opening the window cannot satisfy or
    // spoil the checks.
    const base::CapturedLines lines;
    d.run(undo_last_insert(d.state()));

    EXPECT_EQ(d.desktop.field_text(d.target_hwnd), c.field_after);
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.contains(c.line)) << c.line;
    }
    EXPECT_EQ(d.notices(), c.notice ? std::vector<std::string>{kUndoNotice} : std::vector<std::string>{});
    // One caret read shows that the undo got past its first checks and stopped only once the read
    // had used up the time.
    if (c.line.empty()) {
      EXPECT_FALSE(lines.contains_fragment("undo"));  // stops silently
      EXPECT_EQ(d.reader->cursor_reads, 1);
    }
    // No caret read at all: the window in front is compared with the target before anything is
    // read from it.
    if (c.other_window_in_front) {
      EXPECT_EQ(d.reader->cursor_reads, 0);
    }
    // The character count has a value only while the window is open, which makes it the probe for
    // that.
    EXPECT_EQ(d.state().post_insert_window->post_insert_char_count().has_value(), c.window_kept);
  }
}

// The inserted text needs 3 + 1 + 3 = 7 backspaces. Counting CR and LF separately would send 8 and
// also erase "文" from the text that was there before.
TEST(UndoLastInsert, ALineBreakPastedAsCrLfIsOneBackspace) {
  DesktopBench d;
  d.desktop.set_field_text(d.target_hwnd, "前文第一行\r\n第二行");
  d.state().post_insert_window->open_post_insert_window("trace-1", "第一行\r\n第二行", d.target);
  d.reader->cursor_before = "前文第一行\r\n第二行";
  d.run(undo_last_insert(d.state()));
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "前文");
}

// Prepares a target field holding "大家好" and records learning runs instead of carrying them out.
// The window and the tracked insertion are opened by separate helpers because the send needs the
// first and learning the second, and tests combine them differently.
class SendActionTest : public ::testing::Test {
 public:
  // The field options are a parameter because the bench takes them at construction; a derived
  // fixture could not supply them later.
  explicit SendActionTest(platform::sim::FieldOptions field = {}) : d(field) {
    d.state().delivery.run_auto_dict_learning = [this](RuntimeState&, core::AutoDictLearningRun run) {
      learning.push_back(std::move(run));
    };
    d.desktop.set_field_text(d.target_hwnd, "大家好");
  }
  void open_window() { d.state().post_insert_window->open_post_insert_window("trace-7", "大家好", d.target); }
  // An insertion the user then edited: the one kind learning takes.
  void track_insertion() {
    d.state().insertion_tracker.record_inserted_text_for_learning("trace-7", d.target, "大家好", std::nullopt,
                                                                  std::nullopt);
    d.state().insertion_tracker.mark_insertions_edited(d.target);
  }
  std::vector<std::string> submissions() { return d.desktop.submissions(d.target_hwnd); }

  DesktopBench d;
  std::vector<core::AutoDictLearningRun> learning;
};

TEST_F(SendActionTest, SkipTable) {
  struct Case {
    std::string name;
    // Receives the fixture by reference so that a lambda without captures can change the bench.
    // This needs the fixture's members to be public: protected ones cannot be reached from a test
    // class through a reference to its base.
    std::function<void(SendActionTest&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a task active, before the window is looked at",
       [](SendActionTest& t) {
         // With the window open and the target in front, the active task is the only reason left
         // to skip.
         t.open_window();
         t.d.state().coordinator.create_task(PressType::Short, t.d.target);
       },
       "[send_action] active task exists; skip send action"},
      {"no snapshot", [](SendActionTest&) {}, "[send_action] no post-insert snapshot"},
      {"an expired snapshot",
       [](SendActionTest& t) {
         t.open_window();
         // Exactly five seconds already counts as expired, and the log line is the same as for a
         // window that was never opened.
         t.d.bench.clock.advance(std::chrono::seconds{5});
       },
       "[send_action] no post-insert snapshot"},
      {"another window in front",
       [](SendActionTest& t) {
         t.open_window();
         t.d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
       },
       "[send_action] focus mismatch: expected=notes.exe current=chat.exe"},
      {"send mode disabled",
       [](SendActionTest& t) {
         t.open_window();
         t.d.bench.prefs->prefs.send_action_mode = SendActionMode::Disabled;
       },
       "[send_action] send mode disabled; skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one bench, so the window, the task, the send mode and the focus are put back
    // before each one. Without this a disabled mode or a foreign window in front would leak into
    // the next case.
    d.state().post_insert_window->clear_post_insert_window();
    d.state().coordinator.remove_task();
    d.bench.prefs->prefs.send_action_mode = SendActionMode::Enter;
    d.desktop.focus(d.target_hwnd);
    // An edited insertion is waiting in every case, so an empty learning list means that the skip
    // came before learning and not that there was nothing to learn.
    track_insertion();
    c.arrange(*this);
    const base::CapturedLines lines;
    d.run(send_action(d.state()));
    EXPECT_TRUE(lines.contains(c.line));
    EXPECT_TRUE(submissions().empty());
    EXPECT_EQ(d.reader->field_reads, 0);
    EXPECT_TRUE(learning.empty());
  }
}

TEST_F(SendActionTest, EnterSendsOnceAndLearnsFromTheFieldText) {
  open_window();
  track_insertion();
  // The reader's text is separate from the simulated field, which still holds "大家好". The
  // submission below therefore shows the field's content, while learning gets the reader's version
  // with the added "呀".
  d.reader->field_text = "大家好呀";
  d.state().api_base_url = [] { return std::string("https://api.test"); };
  const base::CapturedLines lines;
  d.run(send_action(d.state()));
  EXPECT_EQ(submissions(), std::vector<std::string>{"大家好"});
  EXPECT_TRUE(lines.contains("[send_action] sent 3 chars (trace=trace-7)"));
  EXPECT_TRUE(lines.contains("[post_insert] 发送完成: 3 字符 (trace=trace-7)"));
  // A successful send closes the window, so the same insertion cannot be sent or undone
  // afterwards.
  EXPECT_FALSE(d.state().post_insert_window->post_insert_char_count());
  EXPECT_TRUE(lines.contains(
      "[auto_dict_track] reason=presend_snapshot stage=dispatch trigger=bellwick_send app=notes.exe candidate_count=1"));
  ASSERT_EQ(learning.size(), 1u);
  EXPECT_EQ(learning[0].current_text, "大家好呀");
  EXPECT_EQ(learning[0].trigger_label, "bellwick_send");
  EXPECT_EQ(learning[0].trigger, core::AutoDictTrigger::BellwickSendAction);
  EXPECT_EQ(learning[0].base_url, "https://api.test");
  EXPECT_EQ(learning[0].focus, d.target);
  // The candidate keeps the text as inserted; together with current_text it gives learning the
  // before and after of the user's edit.
  ASSERT_EQ(learning[0].candidates.size(), 1u);
  EXPECT_EQ(learning[0].candidates[0].inserted_text, "大家好");
}

TEST_F(SendActionTest, WithoutCandidatesOrFieldTextNothingIsLearned) {
  struct Case {
    std::string name;
    bool tracked;
    std::optional<std::string> field;
    bool skip_line;
  };
  const std::vector<Case> cases = {
      {"no tracked insertion", false, "大家好呀", true},
      {"blank field text", true, "  \n", false},
      {"field not readable", true, std::nullopt, false},
  };
  // Each pass reopens the window, since the send before it closed it, and ends by taking out the
  // target's tracked insertions so that none reaches the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_window();
    if (c.tracked) track_insertion();
    d.reader->field_text = c.field;
    const base::CapturedLines lines;
    d.run(send_action(d.state()));
    EXPECT_TRUE(lines.contains_fragment("[send_action] sent 3 chars"));
    // The skip line belongs to missing candidates alone. With a candidate but blank or unreadable
    // field text, the send goes through and learning stays empty without that line.
    EXPECT_EQ(lines.contains("[auto_dict_skip] reason=no_edited_candidates stage=dispatch trigger=bellwick_send "
                             "app=notes.exe"),
              c.skip_line);
    EXPECT_TRUE(learning.empty());
    (void)d.state().insertion_tracker.take_window_insertions(d.target);
  }
}

TEST_F(SendActionTest, RefusedKeysKeepTheWindowAndStillLearn) {
  open_window();
  track_insertion();
  d.reader->field_text = "大家好呀";
  // A cap of 0 makes the simulated desktop accept no injected keys, which is how the send is made
  // to fail.
  d.desktop.set_send_input_cap(0);
  const base::CapturedLines lines;
  d.run(send_action(d.state()));
  EXPECT_TRUE(submissions().empty());
  EXPECT_TRUE(lines.contains("[send_action] send failed (trace=trace-7); snapshot kept"));
  EXPECT_EQ(d.notices(), std::vector<std::string>{kSendNotice});
  // Learning does not depend on the keys being accepted: the run is recorded although nothing was
  // submitted.
  EXPECT_EQ(learning.size(), 1u);
  EXPECT_EQ(d.state().post_insert_window->post_insert_char_count(), 3u);

  d.desktop.set_send_input_cap(std::nullopt);
  // Four seconds after opening is still inside the window, so the retry can use the kept snapshot
  // without a new insertion.
  d.bench.clock.advance(std::chrono::seconds{4});
  d.run(send_action(d.state()));
  EXPECT_EQ(submissions(), std::vector<std::string>{"大家好"});
  EXPECT_FALSE(d.state().post_insert_window->post_insert_char_count());
}

TEST_F(SendActionTest, ASensitiveWindowGetsTheKeyButIsNotRead) {
  d.desktop.open_app("C:\\Tools\\KeePass.exe", "Database");
  // Opening the app put it in front, so this snapshot describes it and the focus check of the send
  // will pass.
  const FocusSnapshot vault = d.state().delivery.delivery->capture_focus_snapshot();
  d.state().post_insert_window->open_post_insert_window("trace-7", "x", vault);
  d.state().insertion_tracker.record_inserted_text_for_learning("trace-7", vault, "x", std::nullopt, std::nullopt);
  // An edited insertion and readable text are both in place, so neither can be the reason why the
  // field is not read.
  d.state().insertion_tracker.mark_insertions_edited(vault);
  d.reader->field_text = "secret";
  const base::CapturedLines lines;
  d.run(send_action(d.state()));
  EXPECT_TRUE(lines.contains("[send_action] sent 1 chars (trace=trace-7)"));
  EXPECT_EQ(d.reader->field_reads, 0);
  EXPECT_TRUE(learning.empty());
  // Learning is left out without a word: neither the dispatch line nor the skip line appears.
  EXPECT_FALSE(lines.contains_fragment("[auto_dict_"));
}

class CtrlEnterSendTest : public SendActionTest {
 protected:
  CtrlEnterSendTest() : SendActionTest(ctrl_enter_field()) {}
  // Static because it runs while the base class is still waiting to be constructed, when no member
  // of the object may be used.
  static platform::sim::FieldOptions ctrl_enter_field() {
    platform::sim::FieldOptions field;
    field.submit = platform::sim::SubmitKey::CtrlEnter;
    return field;
  }
};

TEST_F(CtrlEnterSendTest, CtrlEnterModeSubmitsAFieldThatWantsIt) {
  // The preference picks the key that is sent, and the field decides which key submits. A
  // submission is recorded when the two agree.
  d.bench.prefs->prefs.send_action_mode = SendActionMode::CtrlEnter;
  open_window();
  d.run(send_action(d.state()));
  EXPECT_EQ(submissions(), std::vector<std::string>{"大家好"});
}

TEST(InjectHelpMeDoResult, PastedAnswerOpensTheWindowAndUndoErasesIt) {
  DesktopBench d;
  d.desktop.set_field_text(d.target_hwnd, "问：");
  const base::CapturedLines lines;
  // The count in the log lines is in characters, 4 here, and leaves out the "问：" already in the
  // field. The trace stays empty because this path is given no trace id.
  EXPECT_TRUE(d.run(inject_help_me_do_result(d.state(), "这是答案", d.target)));
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "问：这是答案");
  EXPECT_TRUE(lines.contains("[runtime] HelpMeDo 独立注入完成: 4 字符"));
  EXPECT_TRUE(lines.contains("[post_insert] 动作窗口已开启: 4 字符, 5 秒内可发送/撤销 (trace=)"));

  // The reader does not follow the simulated field, so the pasted text has to be set by hand
  // before the undo can match it.
  d.reader->cursor_before = "问：这是答案";
  d.run(undo_last_insert(d.state()));
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "问：");
  EXPECT_TRUE(lines.contains("[post_insert] 撤销完成: 4 字符 (trace=)"));
}

TEST(InjectHelpMeDoResult, AnotherWindowInFrontIsRefusedAndNothingOpens) {
  DesktopBench d;
  d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
  const base::CapturedLines lines;
  EXPECT_FALSE(d.run(inject_help_me_do_result(d.state(), "这是答案", d.target)));
  EXPECT_TRUE(lines.contains("[runtime] HelpMeDo direct injection failed: text_len=4, use result-card fallback"));
  EXPECT_EQ(d.desktop.field_text(d.target_hwnd), "");
  // A refused injection must not open the window, or an undo would erase characters that were
  // never inserted.
  EXPECT_FALSE(d.state().post_insert_window->post_insert_char_count());
}

}  // namespace
}  // namespace voxella::app::runtime
