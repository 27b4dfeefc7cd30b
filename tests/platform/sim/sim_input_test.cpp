// Simulated desktop only: how its fields react to keys, and the input pipeline's own rules.

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

using sim::SimDesktop;

// The clock is declared before the desktop, so time stands still for the desktop's whole life and
// moves only when a test advances it.
class SimInput : public ::testing::Test {
 protected:
  SimInput() : root_("sim-input"), desktop_(sim::DesktopOptions{root_.path()}) {}
  base::FrozenClock clock_;
  TempDir root_;
  SimDesktop desktop_;
};

TEST_F(SimInput, UserKeysEditTheFocusedField) {
  // Equal selection bounds are a plain caret; otherwise the range is selected, as 4 to 7 in "one
  // two" selects "two", which typing "2" turns into "one 2".
  struct Case {
    const char* name;
    std::string start;
    std::size_t sel_start, sel_end;
    std::function<void(SimDesktop&)> keys;
    std::string expected;
    std::vector<std::string> submitted;
  };
  const std::vector<Case> cases = {
      {"printable and shifted", "", 0, 0, [](SimDesktop& d) { d.type_text("Hi, A+b!"); }, "Hi, A+b!", {}},
      {"non-ASCII as packets", "", 0, 0, [](SimDesktop& d) { d.type_text("你好😀"); }, "你好😀", {}},
      {"backspace removes a whole pair", "a😀", 2, 2, [](SimDesktop& d) { d.tap(os::kVkBack); }, "a", {}},
      {"typing replaces the selection", "one two", 4, 7, [](SimDesktop& d) { d.type_text("2"); }, "one 2", {}},
      {"delete after the caret", "abc", 1, 1, [](SimDesktop& d) { d.tap(os::kVkDelete); }, "ac", {}},
      {"enter submits and clears", "send me", 7, 7, [](SimDesktop& d) { d.tap(os::kVkReturn); }, "", {"send me"}},
      {"ctrl+a then type", "old", 3, 3, [](SimDesktop& d) { d.chord({os::kVkLControl, 'A'}); d.type_text("new"); }, "new", {}},
      {"alt combinations type nothing", "", 0, 0, [](SimDesktop& d) { d.chord({os::kVkLMenu, 'F'}); }, "", {}},
  };
  for (const auto& c : cases) {
    // Each case opens a window of its own, which takes the focus, so text and submissions left by
    // an earlier case cannot mix with this one.
    os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", c.name);
    desktop_.set_field_text(hwnd, c.start);
    desktop_.select(hwnd, c.sel_start, c.sel_end);
    c.keys(desktop_);
    EXPECT_EQ(desktop_.field_text(hwnd), c.expected) << c.name;
    // Compared for every case, so a key that submits by mistake fails even where the text comes
    // out right.
    EXPECT_EQ(desktop_.submissions(hwnd), c.submitted) << c.name;
  }
}

TEST_F(SimInput, CtrlEnterFieldsSubmitOnlyOnCtrlEnter) {
  sim::FieldOptions options;
  options.submit = sim::SubmitKey::CtrlEnter;
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\chat.exe", "Chat", options);
  desktop_.type_text("a");
  // Plain Enter only adds a line break in such a field. The submission below is "a\n" with a
  // single break, so Ctrl+Enter sends the text without adding another.
  desktop_.tap(os::kVkReturn);
  EXPECT_EQ(desktop_.field_text(hwnd), "a\n");
  desktop_.chord({os::kVkLControl, os::kVkReturn});
  EXPECT_EQ(desktop_.submissions(hwnd), std::vector<std::string>{"a\n"});
}

TEST_F(SimInput, UserKeysReachHooksUninjectedAndSwallowedKeysLeaveNoKeyState) {
  auto ports = desktop_.ports();
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  // Swallows both the press and the release of the right Alt key. The hook still records them,
  // although they go no further.
  HookThread hooks(ports.input, {.swallow_key = [](const os::KbdLlHookStruct& e) { return e.vk_code == os::kVkRMenu; }});
  desktop_.press(os::kVkRMenu);
  // Key state is updated only for events that pass the hooks, so a swallowed press never shows as
  // down.
  EXPECT_FALSE(desktop_.key_is_down(os::kVkRMenu));
  desktop_.release(os::kVkRMenu);
  desktop_.press('Q');
  EXPECT_EQ(ports.input.get_async_key_state('Q'), os::kKeyStateDown);
  desktop_.release('Q');
  EXPECT_EQ(ports.input.get_async_key_state('Q'), 0);

  auto seen = hooks.keys();
  // Press and release of the right Alt key, then of Q, make four. Alt arrives as a system key
  // message, and its right-hand key carries the extended flag.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].event.vk_code, os::kVkRMenu);
  EXPECT_NE(seen[0].event.flags & os::kLlkhfExtended, 0u);
  EXPECT_EQ(seen[0].message, os::kWmSysKeyDown);
  // The desktop's own key calls stand for a real keyboard, so no event carries the injected flag
  // that marks send_input.
  for (const auto& key : seen) EXPECT_EQ(key.event.flags & os::kLlkhfInjected, 0u);
  EXPECT_EQ(desktop_.field_text(hwnd), "q");
}

TEST_F(SimInput, SendInputFromInsideAHookIsQueuedBehindTheCurrentEvent) {
  auto ports = desktop_.ports();
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> replayed{false};
  HookThread hooks(ports.input, {.swallow_key = [&](const os::KbdLlHookStruct& e) {
                                  // Only the first press of A sends the replay: the release is
                                  // filtered out, and the exchange lets a single press through.
                                  // The hook returns false, so A itself is not held back.
                                  if (e.vk_code == 'A' && !(e.flags & os::kLlkhfUp) && !replayed.exchange(true)) {
                                    std::vector<os::Input> b{os::keyboard_input('B', 0), os::keyboard_input('B', os::kKeyeventfKeyUp)};
                                    sent = ports.input.send_input(b);
                                  }
                                  return false;
                                }});
  desktop_.tap('A');
  // Both events count as sent although they wait behind A, so the return value does not mean that
  // they have been handled.
  EXPECT_EQ(sent.load(), 2u);
  EXPECT_EQ(desktop_.field_text(hwnd), "ab");  // the replay arrives after the key that caused it
}

TEST_F(SimInput, CappedSendInputInsertsOnlyTheFirstEvents) {
  auto ports = desktop_.ports();
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  // A cap of 3 lets in X down, X up and Y down and drops Y up. The text is still "xy" because a
  // character is typed on the press, not on the release.
  desktop_.set_send_input_cap(3);
  std::vector<os::Input> inputs;
  for (std::uint16_t vk : {'X', 'Y'}) {
    inputs.push_back(os::keyboard_input(vk, 0));
    inputs.push_back(os::keyboard_input(vk, os::kKeyeventfKeyUp));
  }
  EXPECT_EQ(ports.input.send_input(inputs), 3u);
  EXPECT_EQ(desktop_.field_text(hwnd), "xy");
  EXPECT_TRUE(desktop_.key_is_down('Y'));  // its release was refused
  desktop_.set_send_input_cap(std::nullopt);
}

TEST_F(SimInput, AHookWhoseThreadDoesNotPumpIsPassedByAfterTheTimeout) {
  auto ports = desktop_.ports();
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  desktop_.set_hook_timeout(std::chrono::milliseconds{20});
  // The hook returns 1, which swallows each key it gets to see. A key that shows up in the field
  // has therefore gone past it.
  auto hook = ports.input.set_keyboard_hook([](int, os::WParam, const os::KbdLlHookStruct&) -> os::LResult { return 1; });
  ASSERT_TRUE(hook.ok());
  // The tap must come from another thread. This one is blocked in join() meanwhile and cannot
  // serve its hook, so the desktop gives up after the timeout and lets the key through.
  std::thread([&] { desktop_.tap('Z'); }).join();  // this thread installed the hook but never pumps
  EXPECT_EQ(desktop_.field_text(hwnd), "z");
  desktop_.tap('W');  // on the installing thread itself the hook runs and swallows
  EXPECT_EQ(desktop_.field_text(hwnd), "z");
  EXPECT_TRUE(ports.input.unhook_windows_hook_ex(*hook).ok());
}

TEST_F(SimInput, MissedTimerPeriodsCollapseIntoOneMessage) {
  auto ports = desktop_.ports();
  std::atomic<os::TimerId> id{0};
  HookThread thread(ports.input, {.keyboard = false, .on_start = [&] { id = *ports.input.set_timer(0, 100); }});
  // 1000 ms cover ten periods of the 100 ms timer, yet a single message is expected, as timer
  // messages do not pile up. The next 100 ms bring exactly one more.
  desktop_.advance(std::chrono::milliseconds{1000});
  // The count is read only after the thread has gone idle; before that, a message could still be
  // on its way.
  ASSERT_TRUE(desktop_.wait_thread_idle(thread.thread_id()));
  EXPECT_EQ(thread.timers().size(), 1u);
  desktop_.advance(std::chrono::milliseconds{100});
  ASSERT_TRUE(desktop_.wait_thread_idle(thread.thread_id()));
  EXPECT_EQ(thread.timers().size(), 2u);
}

// Run under TSan: hooks on their own thread while two other threads type at once.
TEST_F(SimInput, ConcurrentTypingThroughHooksKeepsEveryKey) {
  auto ports = desktop_.ports();
  os::Hwnd hwnd = desktop_.open_app("C:\\Apps\\editor.exe", "Doc");
  // Z is swallowed, so it must be missing from the text while still counting among the keys that
  // the hook has seen.
  HookThread hooks(ports.input, {.swallow_key = [](const os::KbdLlHookStruct& e) { return e.vk_code == 'Z'; }});
  constexpr int kRounds = 50;
  auto typist = [&](std::uint8_t vk) {
    for (int i = 0; i < kRounds; ++i) {
      desktop_.tap(vk);
      desktop_.tap('Z');
    }
  };
  std::thread a(typist, 'A');
  // Injects its keys with send_input while the other thread types as the user, so both ways into
  // the input pipeline run at the same time.
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<os::Input> in{os::keyboard_input('B', 0), os::keyboard_input('B', os::kKeyeventfKeyUp)};
      (void)ports.input.send_input(in);
    }
  });
  // Both threads must have finished before the text and the recorded keys are counted.
  a.join();
  b.join();
  std::string text = desktop_.field_text(hwnd);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'a'), kRounds);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'b'), kRounds);
  EXPECT_EQ(text.find('z'), std::string::npos);
  // Each round makes six events: press and release of A, of Z and of B. Fifty rounds give 300,
  // with the swallowed Z included.
  EXPECT_EQ(hooks.keys().size(), static_cast<std::size_t>(kRounds * 6));
}

}  // namespace
}  // namespace voxella::platform::testing
