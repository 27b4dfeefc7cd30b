// Text delivery by paste and the injector's keys on the simulated desktop, with a frozen clock
// whose pauses are recorded instead of slept.

#include "desktop/delivery/text_injector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using platform::testing::TempDir;

// Delivers text to a simulated window by clipboard and Ctrl+V, and checks the injector's
// backspace, submit and copy keys. A paste checks the target, backs up the clipboard, writes the
// text, sends the keys, waits, and puts the backup back; the tests break that chain at different
// points and check what is left behind. The injector's pauses go to a callback that records them
// and advances the frozen clock, so timing is exact and nothing sleeps. The input port is wrapped
// to record the size of each batch of key events.
constexpr std::string_view kNotes = "C:\\Apps\\Notes.exe";

// The input port with every SendInput call's size recorded.
class CountingInput final : public platform::testing::ForwardingInput {
 public:
  using ForwardingInput::ForwardingInput;
  // Records the number of events asked for, before forwarding, so a call that the simulation cuts
  // short still shows its full size. The return value is the simulation's own count, which the
  // injector compares with what it asked for.
  std::uint32_t send_input(std::span<const platform::os::Input> inputs) override {
    calls.push_back(inputs.size());
    return ForwardingInput::send_input(inputs);
  }
  std::vector<std::size_t> calls;
};

class InjectorFixture : public ::testing::Test {
 protected:
  // The pause callback captures this and uses clock_, pauses_ and after_pause_, which is why
  // injector_ is declared after them. It also keeps using input_, which therefore has to outlive
  // it.
  InjectorFixture()
      : root_("injector"),
        desktop_(platform::sim::DesktopOptions{root_.path()}),
        ports_(desktop_.ports()),
        input_(ports_.input),
        injector_(input_, ports_.clipboard, [this](milliseconds d) {
          // Recorded before after_pause_ runs, so a hook that looks at pauses_.size() counts the
          // current pause too.
          pauses_.push_back(d);
          // Time moves only here during a pause, which is what lets a simulated clipboard hold run
          // out.
          clock_.advance(d);
          // Calling an empty std::function throws, and most tests set no hook.
          if (after_pause_) after_pause_();
        }) {}

  // The new window comes to the front and replaces hwnd_, so after a second call the field checks
  // refer to the newer window.
  platform::os::Hwnd open(const std::string& title, platform::sim::FieldOptions field = {}) {
    hwnd_ = desktop_.open_app(std::string(kNotes), title, field);
    return hwnd_;
  }
  model::FocusSnapshot snapshot(const std::string& title) { return {"Notes.exe", std::string(kNotes), title}; }
  // The target is fixed to "Draft - Notes" of this program. Tests vary the current snapshot,
  // passed separately to the paste call.
  InjectionRequest request(const std::string& text) { return InjectionRequest{text, snapshot("Draft - Notes")}; }

  base::FrozenClock clock_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
  CountingInput input_;
  std::vector<milliseconds> pauses_;
  std::function<void()> after_pause_;
  TextInjector injector_;
  platform::os::Hwnd hwnd_ = 0;
};

TEST(InjectionTargetMatches, FollowsTheInjectorsOwnRule) {
  using model::FocusSnapshot;
  struct Case {
    const char* name;
    FocusSnapshot target;
    FocusSnapshot current;
    bool expected;
  };
  // If either side is unknown, titles are compared exactly as they stand, so "* Chat" and "Chat"
  // differ, and an empty title matches nothing. With both programs known, the paths must agree to
  // the letter; an empty title on either side then passes, and otherwise normalised titles decide.
  // This is stricter than restoring the foreground, which accepts a path in other letter case.
  const Case cases[] = {
      {"unknown target, same title", {"unknown", "unknown", "Chat"}, {"a.exe", "C:\\a.exe", "Chat"}, true},
      {"unknown target, other title", {"unknown", "unknown", "Chat"}, {"a.exe", "C:\\a.exe", "Chat - A"}, false},
      {"unknown current, raw titles compared", {"a.exe", "C:\\a.exe", "* Chat"}, {"unknown", "unknown", "Chat"}, false},
      {"untitled unknown target never matches", {"unknown", "unknown", ""}, {"unknown", "unknown", ""}, false},
      {"same program, untitled target", {"a.exe", "C:\\a.exe", ""}, {"a.exe", "C:\\a.exe", "Doc - A"}, true},
      {"same program, untitled current", {"a.exe", "C:\\a.exe", "Doc - A"}, {"a.exe", "C:\\a.exe", ""}, true},
      {"letter case of the path refuses", {"a.exe", "C:\\A.exe", "Doc"}, {"a.exe", "C:\\a.exe", "Doc"}, false},
      {"other program", {"a.exe", "C:\\a.exe", "Doc"}, {"b.exe", "C:\\b.exe", "Doc"}, false},
      {"normalised titles equal", {"a.exe", "C:\\a.exe", "Doc - A"}, {"a.exe", "C:\\a.exe", "* Doc - A"}, true},
      {"normalised titles differ", {"a.exe", "C:\\a.exe", "Doc - A"}, {"a.exe", "C:\\a.exe", "Other - A"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(injection_target_matches(c.target, c.current), c.expected) << c.name;
}

TEST(BackspaceCount, CountsGraphemeClusters) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  // The count follows what one press of Backspace removes. "a\r\nb" has four code points but gives
  // 3, because CR LF is one cluster; the family is five code points joined into one cluster.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family: ZWJ sequence
      {"e\xCC\x81", 1},                                                                 // e + combining acute
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1},                                          // a flag
      {"你好", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(backspace_count(c.text), c.expected) << c.text;
}

TEST_F(InjectorFixture, PasteLandsInTheFieldWithItsPausesAndTheClipboardComesBack) {
  open("Draft - Notes");
  desktop_.set_field_text(hwnd_, "Hi ");
  desktop_.put_clipboard_text("user's own");
  base::CapturedLines lines;
  // The current title has a "* " in front that the target lacks. It still matches, since titles of
  // a known program are normalised first.
  auto result = injector_.paste_text_via_clipboard(request("there 😀"), snapshot("* Draft - Notes"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (InjectResult{7, InjectMethod::Paste}));  // the emoji counts once
  EXPECT_EQ(desktop_.field_text(hwnd_), "Hi there 😀");
  EXPECT_EQ(desktop_.clipboard_text(), "user's own");
  // 30 ms belong to sending the keys, and 200 ms give the target time to read the clipboard.
  // Restoring earlier could make it paste the user's old contents.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds{30}, milliseconds{200}}));
  // Compared as a whole list, so the order counts too: the backup comes before the keys, and the
  // clipboard is back before completion is reported.
  const std::vector<std::string> expected{"[injector] 剪贴板已备份", "[text_injector] Ctrl+V 已发送",
                                          "[injector] 剪贴板已恢复", "[injector] 注入完成: 7 字符 via Paste"};
  EXPECT_EQ(lines.lines(), expected);
}

TEST_F(InjectorFixture, WrongTargetLeavesTheClipboardUntouched) {
  open("Other - Notes");
  desktop_.put_clipboard_text("kept");
  // Read after the setup write, so any later write shows up as a change. Comparing the text alone
  // would miss a write that was undone.
  const std::uint32_t before = desktop_.clipboard_sequence();
  base::CapturedLines lines;
  // The decision rests on the snapshot passed in, here Chat.exe, and not on the window that is
  // actually in front.
  EXPECT_FALSE(injector_.paste_text_via_clipboard(request("x"), {"Chat.exe", "C:\\Chat.exe", "Chat"}).has_value());
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"[injector] 焦点不匹配: 期望=Notes.exe 当前=Chat.exe (ERR_INJ_001)"});
  EXPECT_EQ(desktop_.clipboard_sequence(), before);
  EXPECT_TRUE(input_.calls.empty());
}

TEST_F(InjectorFixture, RefusedClipboardWriteRestoresTheBackup) {
  open("Draft - Notes");
  const std::uint32_t rtf = *ports_.clipboard.register_clipboard_format(u"Rich Text Format");
  const std::vector<platform::sim::ClipItem> original{{rtf, {std::byte{'{'}, std::byte{'}'}}, false}};
  desktop_.put_clipboard(original);
  // Only Unicode text is refused, so writing the dictated text fails while the RTF backup can
  // still be put back.
  desktop_.refuse_clipboard_format(platform::os::kCfUnicodeText, platform::os::kErrorAccessDenied);
  base::CapturedLines lines;
  EXPECT_FALSE(injector_.paste_text_with_full_backup(request("x"), snapshot("Draft - Notes")).has_value());
  EXPECT_TRUE(lines.contains("[injector] 剪贴板写入失败 → WaitingInsert (ERR_INJ_002)"));
  EXPECT_TRUE(lines.contains("[injector] 剪贴板已恢复（写入失败后）"));
  ASSERT_EQ(desktop_.clipboard_contents().size(), 1u);
  EXPECT_EQ(desktop_.clipboard_contents()[0].bytes, original[0].bytes);
  // No key may go out after a failed write, or Ctrl+V would paste whatever the clipboard holds.
  EXPECT_TRUE(input_.calls.empty());
  EXPECT_EQ(desktop_.field_text(hwnd_), "");
}

TEST_F(InjectorFixture, PartlyInsertedPasteFailsAndRestoresTheClipboard) {
  open("Draft - Notes");
  desktop_.put_clipboard_text("kept");
  // Ctrl+V takes four events: two keys, each pressed and released. With three accepted the
  // injector must report failure, because it cannot tell that the paste went through.
  desktop_.set_send_input_cap(3);
  base::CapturedLines lines;
  EXPECT_FALSE(injector_.paste_text_via_clipboard(request("x"), snapshot("Draft - Notes")).has_value());
  EXPECT_TRUE(lines.contains("[text_injector] SendInput 返回 3 (期望 4)"));
  EXPECT_TRUE(lines.contains("[injector] 粘贴操作失败 → WaitingInsert (ERR_INJ_003)"));
  EXPECT_EQ(desktop_.clipboard_text(), "kept");
  EXPECT_EQ(pauses_, std::vector<milliseconds>{milliseconds{30}});  // no settle pause after a failure
}

TEST_F(InjectorFixture, EmptyTextPastesAndCountsZero) {
  open("Draft - Notes");
  auto result = injector_.paste_text_via_clipboard(request(""), snapshot("Draft - Notes"));
  // A result with a count of zero is a success, unlike the missing result of a failed paste.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->char_count, 0u);
  EXPECT_EQ(desktop_.field_text(hwnd_), "");
  EXPECT_TRUE(desktop_.clipboard_contents().empty());  // the empty clipboard is restored as it was
}

TEST_F(InjectorFixture, PictureOnlyClipboardHoldsItsPictureAgain) {
  open("Draft - Notes");
  const std::vector<std::byte> pixels{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  // The bitmap cannot be backed up as bytes, but the DIB that Windows derives from it can. The
  // simulation lists that form beside it, so the backup is possible although only a bitmap was put
  // on.
  desktop_.put_clipboard({{platform::os::kCfBitmap, pixels, true}});
  ASSERT_TRUE(injector_.paste_text_via_clipboard(request("dictated"), snapshot("Draft - Notes")).has_value());
  EXPECT_EQ(desktop_.field_text(hwnd_), "dictated");
  auto contents = desktop_.clipboard_contents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].format, platform::os::kCfDib);  // Windows offers the bitmap again from it
  EXPECT_EQ(contents[0].bytes, pixels);
  // The dictated text must not stay on the clipboard beside the restored picture.
  EXPECT_FALSE(desktop_.clipboard_text().has_value());
}

TEST_F(InjectorFixture, RestoreWaitsForATargetStillHoldingTheClipboard) {
  open("Draft - Notes");
  desktop_.put_clipboard_text("kept");
  // After the 200 ms pause the clipboard is still held. Two retries of 10 ms bring the clock to
  // 220 ms, and the restore then succeeds, which gives the last two pauses below.
  desktop_.hold_clipboard_after_paste(milliseconds{220});  // 20 ms past the paste's own pause
  ASSERT_TRUE(injector_.paste_text_via_clipboard(request("x"), snapshot("Draft - Notes")).has_value());
  EXPECT_EQ(desktop_.clipboard_text(), "kept");
  EXPECT_EQ(pauses_,
            (std::vector<milliseconds>{milliseconds{30}, milliseconds{200}, milliseconds{10}, milliseconds{10}}));
}

TEST_F(InjectorFixture, BackspacesGoInBatchesAndTheLimitIsNeverShortened) {
  open("Draft - Notes");
  base::CapturedLines lines;
  // Zero presses count as done, without an empty call to the input port.
  EXPECT_TRUE(injector_.send_backspaces(0));
  EXPECT_TRUE(input_.calls.empty());

  desktop_.set_field_text(hwnd_, std::string(1300, 'a'));
  EXPECT_TRUE(injector_.send_backspaces(1200));
  EXPECT_EQ(desktop_.field_text(hwnd_), std::string(100, 'a'));
  // 1200 presses go in 24 batches of 50, and a press is two events, so each call carries 100.
  EXPECT_EQ(input_.calls, std::vector<std::size_t>(24, 100));
  // The pauses lie between batches, so 24 batches need 23, with none after the last.
  EXPECT_EQ(pauses_, std::vector<milliseconds>(23, milliseconds{5}));
  EXPECT_TRUE(lines.contains("[text_injector] Backspace ×1200 完成 (1200 成功, 分块批量)"));

  input_.calls.clear();
  // One over the limit is refused before any key is sent. Erasing 1200 and reporting success would
  // leave text behind unnoticed.
  EXPECT_FALSE(injector_.send_backspaces(1201));
  EXPECT_TRUE(input_.calls.empty());
  EXPECT_TRUE(lines.contains("[text_injector] 撤销拒绝：char_count=1201 超出上限 1200（不截断假成功）"));

  desktop_.set_send_input_cap(61);  // 30 whole presses of the first batch of 50, all 10 of the second
  // The short first batch does not stop the second: 30 whole presses and then 10 make the 40 in
  // the log. Since that is fewer than 60, the result is false.
  EXPECT_FALSE(injector_.send_backspaces(60));
  EXPECT_TRUE(lines.contains("[text_injector] Backspace ×60 完成 (40 成功, 分块批量)"));
}

// The paste reports code points while Backspace removes clusters, so an undo has to take its
// number from backspace_count and not from the paste result.
TEST_F(InjectorFixture, PastedLineBreakIsUndoneByItsBackspaceCount) {
  open("Draft - Notes");
  desktop_.set_field_text(hwnd_, "before ");
  const std::string text = "a\r\nb";
  auto result = injector_.paste_text_via_clipboard(request(text), snapshot("Draft - Notes"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(desktop_.field_text(hwnd_), "before " + text);
  EXPECT_EQ(result->char_count, 4u);  // code points, as the paste reports them
  ASSERT_TRUE(injector_.send_backspaces(backspace_count(text)));
  EXPECT_EQ(desktop_.field_text(hwnd_), "before ");  // the code-point count would also erase the space
}

TEST_F(InjectorFixture, SubmitKeysFollowTheSendMode) {
  platform::sim::FieldOptions ctrl_enter;
  // This field submits on Ctrl+Enter, so an accepted submission proves that Ctrl was down when
  // Enter arrived.
  ctrl_enter.submit = platform::sim::SubmitKey::CtrlEnter;
  open("Chat", ctrl_enter);
  desktop_.set_field_text(hwnd_, "hello");
  base::CapturedLines lines;
  EXPECT_TRUE(injector_.send_submit_keys(model::SendActionMode::CtrlEnter));
  EXPECT_EQ(desktop_.submissions(hwnd_), std::vector<std::string>{"hello"});
  EXPECT_EQ(input_.calls, std::vector<std::size_t>{4});

  // Opens a second window with the default field, which submits on plain Enter. It is now in front
  // and receives the keys.
  open("Mail");
  desktop_.set_field_text(hwnd_, "hi");
  EXPECT_TRUE(injector_.send_submit_keys(model::SendActionMode::Enter));
  EXPECT_EQ(desktop_.submissions(hwnd_), std::vector<std::string>{"hi"});
  // The disabled mode returns false without sending or logging anything, so the calls stay at {4,
  // 2}: four events for Ctrl+Enter and two for Enter.
  EXPECT_FALSE(injector_.send_submit_keys(model::SendActionMode::Disabled));
  EXPECT_EQ(input_.calls, (std::vector<std::size_t>{4, 2}));
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"[text_injector] Ctrl+Enter 已发送", "[text_injector] Enter 已发送"}));

  // One event is fewer than either shortcut needs, so both modes have to fail.
  desktop_.set_send_input_cap(1);
  EXPECT_FALSE(injector_.send_submit_keys(model::SendActionMode::Enter));
  EXPECT_FALSE(injector_.send_submit_keys(model::SendActionMode::CtrlEnter));
  EXPECT_TRUE(lines.contains("[text_injector] Enter SendInput 失败"));
  EXPECT_TRUE(lines.contains("[text_injector] Ctrl+Enter SendInput 返回 1 (期望 4)"));
  // With no modifier held when the shortcuts were requested, there is nothing to wait for and no
  // delay is added.
  EXPECT_TRUE(pauses_.empty());
}

// The send and undo shortcuts fire while their Ctrl and Shift are still down.
TEST_F(InjectorFixture, SubmitAndUndoKeysWaitForTheShortcutsModifiersToLift) {
  using platform::os::kVkLControl;
  using platform::os::kVkLShift;
  open("Chat");
  desktop_.set_field_text(hwnd_, "hello");
  desktop_.press(kVkLControl);
  desktop_.press(kVkLShift);
  // Lifts both keys during the third pause. The injector polls every 10 ms, so it notices right
  // after that and the wait is three pauses long.
  after_pause_ = [this] {
    if (pauses_.size() == 3) {
      desktop_.release(kVkLShift);
      desktop_.release(kVkLControl);
    }
  };
  ASSERT_TRUE(injector_.send_submit_keys(model::SendActionMode::Enter));
  EXPECT_EQ(desktop_.submissions(hwnd_), std::vector<std::string>{"hello"});  // not a line break
  EXPECT_EQ(pauses_, std::vector<milliseconds>(3, milliseconds{10}));

  // Clearing the list restarts the hook's count, so it fires again on the third pause of the next
  // wait.
  pauses_.clear();
  desktop_.set_field_text(hwnd_, "one two");
  desktop_.press(kVkLControl);
  // With Ctrl still down, each Backspace could erase a whole word instead of one character. Three
  // presses also fit in one batch, so no pause between batches appears below.
  ASSERT_TRUE(injector_.send_backspaces(3));
  EXPECT_EQ(desktop_.field_text(hwnd_), "one ");
  EXPECT_EQ(pauses_, std::vector<milliseconds>(3, milliseconds{10}));

  // A key held for good delays the keys by a second, not for ever.
  after_pause_ = nullptr;
  pauses_.clear();
  desktop_.press(kVkLShift);
  base::CapturedLines lines;
  ASSERT_TRUE(injector_.send_submit_keys(model::SendActionMode::Enter));
  // 100 polls of 10 ms make the 1000 ms limit. After that the keys are sent regardless and the
  // call still succeeds.
  EXPECT_EQ(pauses_, std::vector<milliseconds>(100, milliseconds{10}));
  EXPECT_TRUE(lines.contains("[text_injector] modifier keys still held after 1000 ms; sending anyway"));
}

TEST_F(InjectorFixture, CopyShortcutCapturesTheSelection) {
  open("Draft - Notes");
  desktop_.set_field_text(hwnd_, "pick this");
  // The range is half-open: positions 5 to 8 of "pick this" hold "this".
  desktop_.select(hwnd_, 5, 9);
  base::CapturedLines lines;
  ASSERT_TRUE(injector_.send_copy_shortcut());
  EXPECT_EQ(desktop_.clipboard_text(), "this");
  // The 150 ms after the keys leave the target time to fill the clipboard before the caller reads
  // it.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds{30}, milliseconds{150}}));
  EXPECT_TRUE(lines.contains("[text_injector] Ctrl+C 已发送（选区采集）"));

  desktop_.set_send_input_cap(2);
  pauses_.clear();
  EXPECT_FALSE(injector_.send_copy_shortcut());
  EXPECT_TRUE(lines.contains("[text_injector] Ctrl+C SendInput 返回 2 (期望 4)"));
  // After a short send there is no selection to wait for, so the second pause is skipped.
  EXPECT_EQ(pauses_, std::vector<milliseconds>{milliseconds{30}});
}

TEST_F(InjectorFixture, HooksSeeTheInjectorsMarkerOnEveryKey) {
  open("Draft - Notes");
  // Created before the first send, so that it sees all the keys of the three actions.
  platform::testing::HookThread hooks(ports_.input, {});
  ASSERT_TRUE(injector_.paste_text_via_clipboard(request("x"), snapshot("Draft - Notes")).has_value());
  ASSERT_TRUE(injector_.send_backspaces(1));
  ASSERT_TRUE(injector_.send_submit_keys(model::SendActionMode::Enter));
  const auto keys = hooks.keys();
  // Four events for Ctrl+V, two for one Backspace and two for Enter. An ASSERT, because the last
  // checks index into the list.
  ASSERT_EQ(keys.size(), 8u);
  for (const auto& seen : keys) {
    // The marker in the extra info lets a keyboard hook tell the injector's own keys from the
    // user's. One event without it would look like input from elsewhere.
    EXPECT_EQ(seen.event.extra_info, platform::os::kInjectorMarker);
    EXPECT_NE(seen.event.flags & platform::os::kLlkhfInjected, 0u);
  }
  // Ctrl must go down before V, or the field would receive a plain letter.
  EXPECT_EQ(keys[0].event.vk_code, platform::os::kVkLControl);
  EXPECT_EQ(keys[1].event.vk_code, static_cast<std::uint32_t>('V'));
}

}  // namespace
}  // namespace voxella::desktop
