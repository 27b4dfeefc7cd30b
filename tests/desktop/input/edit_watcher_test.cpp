// The edit watcher on the simulated desktop with a frozen clock: its classification, the typing
// throttle, the sensitive-window filter, the never-waiting send, the program's own marked keys,
// and that every key reaches the application.

#include "desktop/input/edit_watcher.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"
#include "desktop/input/keyboard_trigger.h"
#include "model/input_bindings.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;
using platform::testing::TempDir;
namespace user = model::runtime::user;

// lines() keeps only log lines with this prefix, so output from other parts does not disturb exact
// comparisons.
constexpr std::string_view kTag = "[auto_dict_kbd]";
// Windows virtual-key codes of letters equal their upper-case ASCII codes, so tests can also pass
// 'B' or 'A' + i directly.
constexpr std::uint8_t kVkA = 'A';
constexpr std::uint8_t kVkV = 'V';
constexpr std::uint8_t kVkZ = 'Z';
constexpr std::uint8_t kVkF5 = 0x74;

// Gives a command as short text, such as "Edit(Delete) Notes.exe" or "Send(ctrl) Notes.exe". Other
// commands come out as their kind label, which lets the full-channel test recognise its filler.
std::string describe(const model::runtime::RuntimeCommand& command) {
  // Indexed by the number of the edit kind, so the order of the names must follow that
  // enumeration.
  static constexpr std::array<std::string_view, 6> kKinds{"Delete", "Paste", "Typing", "Enter", "CtrlEnter", "Ignored"};
  if (const auto* edit = command.get_if<user::AutoDictEditMutation>()) {
    return fmt::format("Edit({}) {}", kKinds[static_cast<std::size_t>(edit->kind)], edit->window.app_name);
  }
  if (const auto* send = command.get_if<user::AutoDictSendIntent>()) {
    return fmt::format("Send({}) {}", send->with_ctrl ? "ctrl" : "plain", send->window.app_name);
  }
  return std::string(model::runtime::kind_label(command));
}

// Each test gets its own simulated desktop, channel and focused application window. No watcher
// runs until the test calls start().
class WatcherFixture : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: root_ before desktop_, which takes its
  // path, and desktop_ before ports_, which come from it.
  WatcherFixture() : root_("edit-watcher"), desktop_(platform::sim::DesktopOptions{root_.path()}), ports_(desktop_.ports()) {
    auto [sender, receiver] = model::runtime::make_runtime_channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    app_ = desktop_.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
  }
  // The watcher goes first, while the ports and the sender it was started with still exist. The
  // flush then hands over pending log lines while captured_ is still alive.
  ~WatcherFixture() override {
    watcher_.reset();
    base::flush_realtime_lines();
  }

  // If the start fails, the error text goes into the test message and watcher_ stays null.
  void start(bool enabled = true) {
    auto started = start_auto_dict_keyboard_watcher({ports_.input, ports_.windows}, *sender_, enabled);
    ASSERT_TRUE(started) << started.error();
    watcher_ = std::move(*started);
  }

  // The commands sent since the last call.
  std::vector<std::string> commands() {
    // try_recv does not wait, so the tests count on a command being in the channel by the time the
    // key call returns. Reading also empties the channel, which is why each check covers only the
    // keys since the previous one.
    std::vector<std::string> out;
    while (auto command = receiver_->try_recv()) out.push_back(describe(*command));
    return out;
  }

  // Realtime log lines are buffered, so they must be flushed before the captured lines are read.
  std::vector<std::string> lines() {
    base::flush_realtime_lines();
    std::vector<std::string> out;
    for (auto& line : captured_.lines()) {
      if (line.starts_with(kTag)) out.push_back(line);
    }
    return out;
  }

  // Goes through the input port instead of desktop_.tap() because the marker has to travel with
  // the event. send_input returns the number of events it accepted, here 1.
  void inject(std::uint16_t vk, bool up, std::uint64_t marker) {
    const std::array<platform::os::Input, 1> one{platform::os::keyboard_input(vk, up ? platform::os::kKeyeventfKeyUp : 0u, marker)};
    ASSERT_EQ(ports_.input.send_input(one), 1U);
  }
  void inject_tap(std::uint16_t vk, std::uint64_t marker) {
    inject(vk, false, marker);
    inject(vk, true, marker);
  }

  // The log capture and the frozen clock come first, so they are in place before the desktop is
  // built and outlive it.
  base::CapturedLines captured_;
  base::FrozenClock clock_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
  std::optional<model::runtime::RuntimeSender> sender_;
  std::optional<model::runtime::RuntimeReceiver> receiver_;
  platform::os::Hwnd app_ = 0;
  // Declared last, so that it would also be destroyed before the members above it.
  std::unique_ptr<AutoDictKeyboardWatcher> watcher_;
};

// Each row gives a key code, its class without Ctrl and its class with Ctrl. Ctrl turns Typing
// into Ignored, except for 0x56, which becomes Paste, and turns Enter into CtrlEnter; Delete and
// Ignored stay as they are. Many rows sit in pairs on the border of a range, such as 0x1F and 0x20
// or 0x6F and 0x70, so a bound that is off by one fails here.
TEST(EditKeyClasses, FollowTheTableWithTheCtrlState) {
  struct Case {
    std::uint32_t vk;
    EditKeyKind up;
    EditKeyKind ctrl;
  };
  using K = EditKeyKind;
  const std::vector<Case> cases = {
      {0x08, K::Delete, K::Delete},   {0x2E, K::Delete, K::Delete},   {0x0D, K::Enter, K::CtrlEnter},
      {0x56, K::Typing, K::Paste},    {'A', K::Typing, K::Ignored},   {'Z', K::Typing, K::Ignored},
      {'0', K::Typing, K::Ignored},   {0x20, K::Typing, K::Ignored},  {0x09, K::Typing, K::Ignored},
      {0x60, K::Typing, K::Ignored},  {0x6F, K::Typing, K::Ignored},  {0xA6, K::Typing, K::Ignored},
      {0xBA, K::Typing, K::Ignored},  {0xFC, K::Typing, K::Ignored},  {0x10, K::Ignored, K::Ignored},
      {0x12, K::Ignored, K::Ignored}, {0x14, K::Ignored, K::Ignored}, {0x15, K::Ignored, K::Ignored},
      {0x1B, K::Ignored, K::Ignored}, {0x1F, K::Ignored, K::Ignored}, {0x21, K::Ignored, K::Ignored},
      {0x24, K::Ignored, K::Ignored}, {0x25, K::Ignored, K::Ignored}, {0x28, K::Ignored, K::Ignored},
      {0x2D, K::Ignored, K::Ignored}, {0x2F, K::Ignored, K::Ignored}, {0x5B, K::Ignored, K::Ignored},
      {0x5D, K::Ignored, K::Ignored}, {0x5F, K::Ignored, K::Ignored}, {0x70, K::Ignored, K::Ignored},
      {0x87, K::Ignored, K::Ignored}, {0x88, K::Typing, K::Ignored},  {0x90, K::Ignored, K::Ignored},
      {0x9F, K::Ignored, K::Ignored}, {0xA5, K::Ignored, K::Ignored}, {0x2C, K::Ignored, K::Ignored},
  };
  for (const Case& c : cases) {
    // std::hex prints the failing code in the notation of most table rows.
    EXPECT_EQ(classify_edit_key(c.vk, false), c.up) << std::hex << c.vk;
    EXPECT_EQ(classify_edit_key(c.vk, true), c.ctrl) << std::hex << c.vk;
  }
}

// The lines are compared in order: the hook is installed before the thread reports its start.
// stop() must not return before the hook is gone, since the log and the hook count are read right
// after it.
TEST_F(WatcherFixture, StartsInstallsAndStopsWithItsLines) {
  start();
  EXPECT_TRUE(watcher_->enabled());
  watcher_->stop();
  EXPECT_EQ(lines(), (std::vector<std::string>{"[auto_dict_kbd] WH_KEYBOARD_LL 钩子已安装",
                                               "[auto_dict_kbd] 钩子线程已启动 enabled=true",
                                               "[auto_dict_kbd] 钩子已卸载，线程退出"}));
  EXPECT_EQ(desktop_.hook_count(), 0U);
}

TEST_F(WatcherFixture, ClassifiesKeysOnTheDesktopAndPassesEveryOneOn) {
  start();
  const std::string notes = "Notes.exe";
  // Alt or a Windows key held: nothing counts.
  desktop_.chord({platform::os::kVkLMenu, kVkA});
  desktop_.chord({platform::os::kVkLWin, platform::os::kVkBack});
  desktop_.chord({platform::os::kVkRWin, platform::os::kVkReturn});
  // Ctrl: V pastes, A and Z are nothing, Backspace and Enter keep their class.
  desktop_.chord({platform::os::kVkLControl, kVkA});
  desktop_.chord({platform::os::kVkLControl, kVkZ});
  // One check covers the five chords above, three with Alt or a Windows key and two with Ctrl and
  // a letter.
  EXPECT_TRUE(commands().empty());
  desktop_.chord({platform::os::kVkLControl, kVkV});
  desktop_.chord({platform::os::kVkLControl, platform::os::kVkBack});
  // The right Ctrl counts like the left one, and Enter becomes a send intent instead of an edit.
  desktop_.chord({platform::os::kVkRControl, platform::os::kVkReturn});
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Paste) " + notes, "Edit(Delete) " + notes,
                                                  "Send(ctrl) " + notes}));
  // Navigation, function keys, Esc, Caps Lock and lone modifiers are nothing; so are releases.
  for (std::uint8_t vk : {platform::os::kVkLeft, platform::os::kVkUp, platform::os::kVkHome, platform::os::kVkEnd, platform::os::kVkPrior, platform::os::kVkNext, kVkF5,
                          platform::os::kVkEscape, platform::os::kVkCapital, platform::os::kVkCapital, platform::os::kVkLShift, platform::os::kVkRControl,
                          platform::os::kVkLMenu}) {
    // Caps Lock is in the list twice, so its toggle ends where it began before letters are typed
    // further down.
    desktop_.tap(vk);
  }
  EXPECT_TRUE(commands().empty());
  desktop_.tap(platform::os::kVkBack);
  desktop_.tap(platform::os::kVkDelete);
  desktop_.tap(platform::os::kVkReturn);
  // Three taps give exactly three commands, so the releases add none.
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Delete) " + notes, "Edit(Delete) " + notes,
                                                  "Send(plain) " + notes}));

  // Nothing was swallowed: the field got the typing and the Enter.
  desktop_.set_field_text(app_, "");
  desktop_.tap(kVkA);
  desktop_.tap('B');
  desktop_.tap(platform::os::kVkBack);
  desktop_.tap('C');
  // The field goes through "a", "ab", "a" and "ac", which shows that the Backspace arrived as well
  // as the letters.
  EXPECT_EQ(desktop_.field_text(app_), "ac");
  desktop_.tap(platform::os::kVkReturn);
  EXPECT_FALSE(desktop_.submissions(app_).empty());
}

// The ten letters fall at 0, 40, up to 360 ms, and the loop ends at 400 ms. Only the first one
// passes.
TEST_F(WatcherFixture, TypingPassesOncePerFiveHundredMilliseconds) {
  start();
  for (int i = 0; i < 10; ++i) {
    desktop_.tap(static_cast<std::uint8_t>('A' + i));
    desktop_.advance(milliseconds{40});
  }
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Typing) Notes.exe"}));
  desktop_.advance(milliseconds{99});  // 499 ms after the letter that passed
  desktop_.tap(kVkA);
  // The letter refused at 499 ms must not restart the interval, otherwise the one at 500 ms would
  // be refused too. That one passes, so the limit itself is already outside the throttle.
  EXPECT_TRUE(commands().empty());
  desktop_.advance(milliseconds{1});
  desktop_.tap(kVkA);
  // Deletes, pastes and sends are never throttled.
  desktop_.tap(platform::os::kVkBack);
  desktop_.tap(platform::os::kVkBack);
  // The clock does not move between the two Backspaces, and still both are reported.
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Typing) Notes.exe", "Edit(Delete) Notes.exe",
                                                  "Edit(Delete) Notes.exe"}));
}

TEST_F(WatcherFixture, SensitiveWindowsAndAClearedFlagGiveNothing) {
  start();
  // The new window takes the focus, so the keys below go to it and not to app_.
  const platform::os::Hwnd vault = desktop_.open_app("C:\\Apps\\KeePass.exe", "Database - KeePass");
  desktop_.tap(platform::os::kVkBack);
  desktop_.tap(platform::os::kVkReturn);
  desktop_.tap(kVkA);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(desktop_.field_text(vault), "a") << "the key still reaches the window";

  // Without the change of focus the window filter would hide what the flag does.
  desktop_.focus(app_);
  watcher_->set_enabled(false);
  // Backspace is not throttled, so the silence here comes from the cleared flag. Setting the flag
  // again is enough to get commands back; no new start is needed.
  desktop_.tap(platform::os::kVkBack);
  EXPECT_TRUE(commands().empty());
  watcher_->set_enabled(true);
  desktop_.tap(platform::os::kVkBack);
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Delete) Notes.exe"}));
}

TEST_F(WatcherFixture, AFullChannelDropsTheCommandQuietlyAndTheKeyGoesOn) {
  start();
  // Fills the channel until a send is refused while kWatcherKeepFree places are kept free. The
  // loop ends at the first refusal.
  std::size_t queued = 0;
  while (sender_->try_send(user::CancelCurrentTask{}, model::runtime::kWatcherKeepFree).sent()) ++queued;
  // With nothing queued, the loop over the commands below would prove nothing.
  ASSERT_GT(queued, 0U);
  desktop_.set_field_text(app_, "");
  desktop_.tap(kVkA);
  desktop_.tap(platform::os::kVkBack);
  desktop_.tap(kVkA);
  EXPECT_EQ(desktop_.field_text(app_), "a");
  // Only the filler comes out, so none of the three keys got a command in. Reading it also makes
  // room again, which the last check needs: a command for B would now be accepted.
  for (const auto& command : commands()) EXPECT_EQ(command, "user.cancel_current_task");
  EXPECT_EQ(lines().size(), 2U) << "only the start lines";
  // The refused Typing still set the throttle: the next letter within 500 ms does not pass.
  desktop_.tap('B');
  // The clock has not moved since the first letter, and the channel has room, so only the throttle
  // can have stopped B.
  EXPECT_TRUE(commands().empty());
}

// The marker alone does not decide. Keys with the injector marker are left out whatever they are,
// whereas with the trigger marker kVkNoName gives nothing and a letter counts as typing.
TEST_F(WatcherFixture, TheProgramsOwnMarkedKeysAreNotEdits) {
  start();
  // The injector's paste, undo and submit.
  inject(platform::os::kVkLControl, false, platform::os::kInjectorMarker);
  inject_tap(kVkV, platform::os::kInjectorMarker);
  inject(platform::os::kVkLControl, true, platform::os::kInjectorMarker);
  inject_tap(platform::os::kVkBack, platform::os::kInjectorMarker);
  inject_tap(platform::os::kVkReturn, platform::os::kInjectorMarker);
  // The keyboard trigger's IME guard.
  inject_tap(platform::os::kVkNoName, platform::os::kTriggerMarker);
  // Without their markers these keys would have given a paste, a delete and a send.
  EXPECT_TRUE(commands().empty());
  // The trigger's replay of a key it swallowed is the user's typing.
  inject_tap(kVkA, platform::os::kTriggerMarker);
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Typing) Notes.exe"}));
  // Unmarked injected keys are classified like the user's.
  inject_tap(platform::os::kVkBack, 0);
  EXPECT_EQ(commands(), (std::vector<std::string>{"Edit(Delete) Notes.exe"}));
}

// Two keyboard hooks share one desktop while a second thread types and this thread switches the
// flag, so key handling and set_enabled() overlap.
TEST_F(WatcherFixture, RunsBesideTheKeyboardTriggerAndStopsCleanly) {
  start();
  // The trigger gets a channel of its own, so commands() at the end reads the watcher's commands
  // alone.
  auto [sender, receiver] = model::runtime::make_runtime_channel();
  KeyboardTriggerPorts trigger_ports{ports_.input, ports_.windows, desktop_.self_process()};
  auto trigger = start_keyboard_input_trigger(
      trigger_ports, sender, VoiceTriggerMode::Hold,
      model::InputBindings{{{model::BindingInput::key(model::KeyName::F9), model::BindingRole::Speak}}},
      model::runtime::CaptureStateFlag{}, [](std::string_view) { return std::optional<std::string>{}; });
  ASSERT_TRUE(trigger) << trigger.error();
  // The thread uses desktop_ by reference and must be joined before the test returns. It types 200
  // letters and 20 Backspaces, one for each i divisible by 10.
  std::thread typist([&] {
    for (int i = 0; i < 200; ++i) {
      desktop_.tap(static_cast<std::uint8_t>('A' + i % 26));
      if (i % 10 == 0) desktop_.tap(platform::os::kVkBack);
    }
  });
  for (int i = 0; i < 50; ++i) watcher_->set_enabled(i % 2 == 1);  // ends enabled
  // Joined before either hook is stopped, so that no tap is under way when the hooks are removed.
  typist.join();
  (*trigger)->stop();
  watcher_->stop();
  EXPECT_EQ(desktop_.hook_count(), 0U);
  // How many keys meet a cleared flag depends on thread timing, so the check asks for at least one
  // command and not for a number.
  EXPECT_FALSE(commands().empty());
}

}  // namespace
}  // namespace voxella::desktop
