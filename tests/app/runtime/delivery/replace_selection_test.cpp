/*
 * Tests replace_selection, which swaps the selected text in another window for a pending answer.
 * The fixture puts PasteHook between the runtime and the simulated desktop's delivery, so a test
 * can refuse the paste, act just before it or count copy shortcuts. A table covers the outcomes
 * from a blank task id to success, checking for each the result event, the field, the clipboard
 * and the pending store. A separate test covers a target routed as a command prompt.
 */
#include "app/runtime/delivery/replace_selection.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/runtime/loop/runtime_events.h"
#include "core/config/context_router.h"
#include "app/runtime/desktop_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using testing::DesktopBench;

// Windows' own format numbers for a bitmap and for UTF-16 text. Using both shows that more than
// plain text comes back after a replacement.
constexpr std::uint32_t kCfDib = 8;
constexpr std::uint32_t kCfUnicodeText = 13;
const std::string kOriginal = "原来的选区";  // 5 characters
const std::string kTaskId = "hmd-task-r";

// The running program's delivery with Ctrl+V refused, or a step of the test just before it.
class PasteHook : public TextDelivery {
 public:
  // Shares ownership of the wrapped delivery, because the state gives up its own pointer when the
  // hook takes its place.
  explicit PasteHook(std::shared_ptr<TextDelivery> inner) : inner_(std::move(inner)) {}
  FocusSnapshot capture_focus_snapshot() override { return inner_->capture_focus_snapshot(); }
  std::optional<std::uint64_t> paste_text_via_clipboard(std::string_view t, const std::string& x,
                                                        const FocusSnapshot& a, const FocusSnapshot& b) override {
    return inner_->paste_text_via_clipboard(t, x, a, b);
  }
  bool restore_foreground(const FocusSnapshot& target) override { return inner_->restore_foreground(target); }
  bool set_clipboard_text(std::string_view text) override { return inner_->set_clipboard_text(text); }
  base::Result<desktop::ClipboardFormatsBackup> backup_clipboard_formats() override {
    return inner_->backup_clipboard_formats();
  }
  bool restore_clipboard_formats(const desktop::ClipboardFormatsBackup& b) override {
    return inner_->restore_clipboard_formats(b);
  }
  std::uint32_t clipboard_sequence() override { return inner_->clipboard_sequence(); }
  std::optional<std::string> read_clipboard_text() override { return inner_->read_clipboard_text(); }
  bool send_copy_shortcut() override {
    // Counted before forwarding, so an attempt that fails is counted too.
    ++copies;
    return inner_->send_copy_shortcut();
  }
  bool send_paste_shortcut() override {
    // Runs even when the paste is then refused.
    if (before_paste) before_paste();
    // A refusal never reaches the desktop, so the field keeps its text.
    return refuse_paste ? false : inner_->send_paste_shortcut();
  }
  bool refuse_paste = false;
  std::function<void()> before_paste;
  int copies = 0;

 private:
  std::shared_ptr<TextDelivery> inner_;
};

class ReplaceSelectionTest : public ::testing::Test {
 public:
  ReplaceSelectionTest() {
    // The bench's delivery has to be wrapped before the next line overwrites the pointer to it.
    hook = std::make_shared<PasteHook>(d.state().delivery.delivery);
    d.state().delivery.delivery = hook;
    // Two runs of five characters: 0 to 5 is the original selection, and 5 to 10 is a different
    // text of equal length.
    d.desktop.set_field_text(d.target_hwnd, kOriginal + "其他的字词");
    d.desktop.select(d.target_hwnd, 0, 5);
    std::vector<std::byte> picture{std::byte{0x28}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{9}};
    std::vector<std::byte> text;  // "Hi" in UTF-16LE with its NUL
    // Low byte first: H and 0, i and 0, then two zero bytes for the end mark, six bytes in all.
    for (unsigned char b : {'H', '\0', 'i', '\0', '\0', '\0'}) text.push_back(std::byte{b});
    d.desktop.put_clipboard({platform::sim::ClipItem{kCfDib, picture, false},
                             platform::sim::ClipItem{kCfUnicodeText, text, false}});
    // Taken once the clipboard is filled; later comparisons are made against this copy.
    clipboard_before = d.desktop.clipboard_contents();
  }
  // The two ages are separate because guard and text can expire independently: 91 s and 10 s give
  // an old guard beside a fresh text.
  void store(base::Clock::duration guard_age = {}, base::Clock::duration pending_age = {}) {
    ReplaceGuard guard = new_replace_guard(kTaskId, "trace-r", d.target, kOriginal);
    guard.created_at -= guard_age;
    d.state().waiting_insert.save_pending_insert_guarded(
        PendingInsert{"trace-r", "新的答案", d.target, base::Clock::now() - pending_age, PressType::HelpMeDo},
        std::move(guard));
  }
  std::vector<testing::Emitted> results() const { return d.bench.app->of("replace_selection_result"); }
  void expect_clipboard_restored() {
    const auto after = d.desktop.clipboard_contents();
    // A mismatch leaves only this helper, not the calling test, and it does so before the loop
    // could index past the shorter list.
    ASSERT_EQ(after.size(), clipboard_before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].format, clipboard_before[i].format);
      EXPECT_EQ(after[i].bytes, clipboard_before[i].bytes);
    }
  }

  DesktopBench d;
  std::shared_ptr<PasteHook> hook;
  std::vector<platform::sim::ClipItem> clipboard_before;
};

TEST_F(ReplaceSelectionTest, CodeTable) {
  // The field replaced says what the target shows afterwards, which is not the same as success:
  // the row whose store changes meanwhile has replaced the text and still reports an error code.
  struct Case {
    std::string name;
    std::string task_id;
    std::function<void(ReplaceSelectionTest&)> arrange;
    std::function<void(ReplaceSelectionTest&)> on_tick;
    std::string code;
    std::string message;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"blank id", "  ", [](ReplaceSelectionTest& t) { t.store(); }, {}, "invalid_task",
       "无法确认要替换的任务，请重新打开结果卡", false},
      {"nothing pending", kTaskId, [](ReplaceSelectionTest&) {}, {}, "no_pending",
       "Replacement result expired. Please retry.", false},
      {"a pending text without a guard", kTaskId,
       [](ReplaceSelectionTest& t) {
         // Saved without a guard, so there is no record of the original selection to check
         // against.
         t.d.state().waiting_insert.save_pending_insert(
             PendingInsert{"trace-r", "新的答案", t.d.target, base::Clock::now(), PressType::HelpMeDo});
       },
       {}, "not_replaceable", "This result cannot replace the selection. You can copy or insert it.", false},
      {"the guard of another task", "hmd-task-other", [](ReplaceSelectionTest& t) { t.store(); }, {},
       "pending_mismatch", "Replacement context changed. Please retry.", false},
      {"guard 91 s old, text 10 s old", kTaskId,
       [](ReplaceSelectionTest& t) { t.store(std::chrono::seconds{91}, std::chrono::seconds{10}); }, {}, "expired",
       "Replacement confirmation expired. Please reselect text and retry.", false},
      {"foreground refused", kTaskId,
       [](ReplaceSelectionTest& t) {
         // Chat is brought to the front first and the foreground then locked, so the target cannot
         // be brought back.
         t.store();
         t.d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
         t.d.desktop.set_foreground_refused(true);
       },
       {}, "focus_restore_failed", "无法回到原来的窗口，请确认目标窗口仍然打开", false},
      {"another window after 200 ms", kTaskId, [](ReplaceSelectionTest& t) { t.store(); },
       [](ReplaceSelectionTest& t) {
         // Takes the foreground away while the replacement is under way. Once Chat is in front the
         // condition is false, so it is not opened again on each tick.
         if (t.d.desktop.ports().windows.get_foreground_window() == t.d.target_hwnd) {
           t.d.desktop.open_app("C:\\Apps\\chat.exe", "Chat");
         }
       },
       "focus_mismatch", "当前焦点已变化，请回到原选区后重试", false},
      {"clicked elsewhere, nothing selected", kTaskId,
       [](ReplaceSelectionTest& t) {
         t.store();
         // An empty range is a bare caret, so there is no selected text to compare with the
         // original.
         t.d.desktop.select(t.d.target_hwnd, 7, 7);
       },
       {}, "selection_unavailable", "没有读到当前选区，请确认仍选中了原文", false},
      {"another selection of the same length", kTaskId,
       [](ReplaceSelectionTest& t) {
         t.store();
         // Selects 其他的字词, five characters like the original, so only a comparison of the content
         // can tell them apart.
         t.d.desktop.select(t.d.target_hwnd, 5, 10);
       },
       {}, "selection_mismatch", "当前选区和原选区不一致，请重新选择后再试", false},
      {"Ctrl+V refused", kTaskId,
       [](ReplaceSelectionTest& t) {
         t.store();
         t.hook->refuse_paste = true;
       },
       {}, "paste_failed", "替换未确认完成，请检查目标应用后再决定是否重试", false},
      {"the store replaced meanwhile", kTaskId,
       [](ReplaceSelectionTest& t) {
         t.store();
         // The checks have passed by now and the paste goes through, but the store holds trace-n
         // when the old text is to be consumed. The new text must not be taken in its place.
         t.hook->before_paste = [&t] {
           t.d.state().waiting_insert.save_pending_insert(
               PendingInsert{"trace-n", "更新的", t.d.target, base::Clock::now(), PressType::Short});
         };
       },
       {}, "pending_consumed", "替换结果已失效，请重新触发语音命令", true},
      {"success", kTaskId, [](ReplaceSelectionTest& t) { t.store(); }, {}, "ok", "已替换原选区", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceSelectionTest& t = *this;
    // The rows share one desktop and one state, so whatever an earlier row changed is put back
    // before the next is arranged.
    t.d.bench.app->sent.clear();
    // Lifted before the target is focused, since the row before may have left the foreground
    // locked.
    t.d.desktop.set_foreground_refused(false);
    t.d.desktop.focus(t.d.target_hwnd);
    t.d.desktop.set_field_text(t.d.target_hwnd, kOriginal + "其他的字词");
    t.d.desktop.select(t.d.target_hwnd, 0, 5);
    t.hook->refuse_paste = false;
    t.hook->before_paste = {};
    t.d.state().waiting_insert.pending.reset();
    t.d.state().waiting_insert.replace_guard.reset();
    c.arrange(t);
    // A copy, taken after the row is arranged and before the run, so that it still shows the old
    // store afterwards.
    const std::optional<PendingInsert> pending_before = t.d.state().waiting_insert.pending;
    // A row without a tick passes an empty function. Wrapping it in the lambda regardless would
    // call an empty std::function, which throws.
    t.d.run_timed(replace_selection(t.d.state(), {c.task_id}), c.on_tick ? std::function<void()>([&] { c.on_tick(t); })
                                                                         : std::function<void()>());
    // Each request is answered exactly once, refusals included.
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0].window, "result-card");
    EXPECT_EQ(results()[0].payload,
              replace_selection_result_payload(c.task_id, c.code == "ok", c.code, c.message));
    // On replacement the first five characters give way to the four of the answer, and the rest of
    // the field stays.
    EXPECT_EQ(t.d.desktop.field_text(t.d.target_hwnd), c.replaced ? "新的答案其他的字词" : kOriginal + "其他的字词");
    // Holds for failures as well: the user's clipboard must come back however the replacement
    // ended.
    expect_clipboard_restored();
    if (c.code == "ok") {
      EXPECT_FALSE(t.d.state().waiting_insert.pending);
      EXPECT_EQ(t.d.bench.app->of("waiting_insert_changed").at(0).payload,
                waiting_insert_changed_payload(false, std::nullopt, DisplaySurface::FeedbackCard));
      const AppStatus status = **t.d.bench.status->read();
      EXPECT_EQ(status.current_state, "idle");
      EXPECT_FALSE(status.has_pending_insert);
    } else if (!c.replaced) {
      // The row whose store was replaced meanwhile enters neither branch, as its pending text is
      // rightly no longer the one saved at the start.
      const std::optional<PendingInsert>& pending = t.d.state().waiting_insert.pending;
      EXPECT_EQ(pending.has_value(), pending_before.has_value());  // the store as it was
      if (pending && pending_before) {
        EXPECT_EQ(pending->text, pending_before->text);
      }
      EXPECT_TRUE(t.d.bench.app->of("waiting_insert_changed").empty());
    }
  }
}

TEST_F(ReplaceSelectionTest, ATerminalIsNeverSentCtrlC) {
  // Routes cmd.exe to the command scene. Ctrl+C in a console can interrupt the running program, so
  // the selection must not be read that way.
  d.state().context_router = std::make_shared<const core::ContextRouter>(core::build_context_router(
      {core::ProcessMapEntry{{"cmd.exe"}, model::Domain::Code, model::Scene::Command, 0.9F, ""}}, {}));
  const auto console = d.desktop.open_app("C:\\Windows\\System32\\cmd.exe", "Prompt");
  d.desktop.set_field_text(console, kOriginal);
  // The selection matches the original in full, so a mismatch cannot be the reason for the
  // refusal.
  d.desktop.select(console, 0, 5);
  // Captured after the console opened, so the guard and the pending text both name the console as
  // their target.
  const FocusSnapshot prompt = d.state().delivery.delivery->capture_focus_snapshot();
  ReplaceGuard guard = new_replace_guard(kTaskId, "trace-r", prompt, kOriginal);
  d.state().waiting_insert.save_pending_insert_guarded(
      PendingInsert{"trace-r", "新的答案", prompt, base::Clock::now(), PressType::HelpMeDo}, std::move(guard));
  // An unchanged number shows that the clipboard was not written at all; a write followed by a
  // restore would have moved it.
  const std::uint32_t sequence = d.desktop.clipboard_sequence();
  d.run_timed(replace_selection(d.state(), {kTaskId}));
  ASSERT_EQ(results().size(), 1u);
  EXPECT_NE(results()[0].payload.find("\"code\":\"selection_unavailable\""), std::string::npos);
  EXPECT_EQ(hook->copies, 0);
  EXPECT_EQ(d.desktop.clipboard_sequence(), sequence);
  EXPECT_EQ(d.desktop.field_text(console), kOriginal);
}

}  // namespace
}  // namespace voxella::app::runtime
