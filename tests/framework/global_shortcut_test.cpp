// The global-shortcut plugin and the shortcut manager on the simulated desktop, frozen clock:
// parsing and canonical texts, press and polled release, start-up registration with fallback,
// changes with rollback, suspension, and the send gesture's long press.

#include "framework/global_shortcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "platform/sim/desktop.h"
#include "desktop/input/hotkey_manager.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

namespace os = platform::os;
using desktop::HotkeySlot;
using std::chrono::milliseconds;

// Windows virtual-key codes for letters equal their upper-case ASCII codes, which is why the tests
// can also pass 'K' and 'U' directly.
constexpr std::uint8_t kVkZ = 'Z';
constexpr std::uint32_t kCtrlShift = os::kModControl | os::kModShift;

// ---------------------------------------------------------------- parsing

TEST(GlobalShortcutParse, CanonicalTextsAndErrors) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: an error
  };
  // Modifiers come out in the order ctrl, alt, shift, super whatever order they were typed in, so
  // "win+shift+alt+ctrl+1" becomes "ctrl+alt+shift+super+1". Case and surrounding blanks are
  // dropped, and aliases such as Control, win, Esc and arrowleft turn into one spelling. A lone
  // function key is enough, up to f24, while a repeated modifier, two keys, or modifiers without a
  // key are errors.
  const std::vector<Case> cases{
      {"Ctrl+Shift+Space", "ctrl+shift+space"},
      {"shift+ctrl+z", "ctrl+shift+z"},
      {"ctrl+shift+enter", "ctrl+shift+enter"},
      {"ctrl+shift+z", "ctrl+shift+z"},
      {"ctrl+shift+space", "ctrl+shift+space"},
      {" Control + Alt + F12 ", "ctrl+alt+f12"},
      {"win+shift+alt+ctrl+1", "ctrl+alt+shift+super+1"},
      {"super+PageDown", "super+pagedown"},
      {"alt+Esc", "alt+escape"},
      {"ctrl+/", "ctrl+/"},
      {"ctrl+arrowleft", "ctrl+left"},
      {"f24", "f24"},
      {"ctrl+", ""},
      {"ctrl+shift+foo", ""},
      {"ctrl+ctrl+a", ""},
      {"ctrl+shift", ""},
      {"ctrl+a+b", ""},
      {"", ""},
      {"ctrl+f25", ""},
      {"ctrl+f0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_shortcut(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_FALSE(parsed.error().empty());
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(shortcut_canonical_text(*parsed), c.canonical);
    auto again = parse_shortcut(shortcut_canonical_text(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed) << "the canonical text parses to the same shortcut";
  }
  EXPECT_EQ(parse_shortcut("ctrl+shift+foo").error(), "invalid shortcut \"ctrl+shift+foo\": unknown key \"foo\"");
}

// ---------------------------------------------------------------- the plugin and the manager

class ShortcutFixture : public ::testing::Test {
 protected:
  // Builds the plugin but no manager, so a test can use the plugin alone or occupy chords before
  // make_manager() runs.
  ShortcutFixture()
      : root_(std::filesystem::temp_directory_path() / "voxella-global-shortcut"),
        desktop_(platform::sim::DesktopOptions{root_}),
        ports_(desktop_.ports()),
        shortcuts_(std::make_unique<GlobalShortcuts>(app_, ports_.input, ports_.hotkeys)) {
    // One call yields both ends of the channel, so the members are optionals filled here rather
    // than in the initialiser list.
    auto [sender, receiver] = model::runtime::make_runtime_channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    field_ = desktop_.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
  }
  ~ShortcutFixture() override {
    // The manager was given a reference to the plugin, so it goes first. The last flush happens
    // while captured_ still exists, so lines queued by this test do not spill into the next one.
    manager_.reset();
    shortcuts_.reset();
    base::flush_realtime_lines();
  }

  // Hands the manager three outlets the tests can watch: the command channel, an emitter that
  // keeps only event names, and a spawner that records each long-press timer. Both callbacks lock
  // mutex_ because they may run off the test's thread.
  void make_manager() {
    manager_ = desktop::init_hotkey_manager(
        *shortcuts_, *sender_,
        [this](std::string_view event, base::json::Value) -> base::Result<void> {
          std::lock_guard lock(mutex_);
          emitted_.emplace_back(event);
          return base::Ok();
        },
        [this](boost::asio::awaitable<void> task) {
          std::lock_guard lock(mutex_);
          // The start time is stored beside the handle so that join_due_timers() can tell which
          // timers the frozen clock has already passed.
          timers_.emplace_back(base::Clock::now(), runtime_.spawn(std::move(task)));
        });
  }

  // Lets the plugin's thread handle what the desktop posted, then runs the executor.
  void settle() {
    // The order matters: the plugin's thread posts work to the app, running that work sends
    // commands, and only then can drain() collect them. A failed assertion here leaves settle()
    // only, not the calling test.
    ASSERT_TRUE(desktop_.wait_thread_idle(shortcuts_->thread_id()));
    app_.run_pending();
    drain();
  }
  void drain() {
    while (auto command = receiver_->try_recv()) commands_.emplace_back(model::runtime::kind_label(*command));
  }
  // Leaves all three keys held and the clock where it was, so a hold is measured from this call.
  void chord_down(std::uint8_t key) {
    desktop_.press(os::kVkLControl);
    desktop_.press(os::kVkLShift);
    desktop_.press(key);
    settle();
  }
  void chord_up(std::uint8_t key) {
    desktop_.release(key);
    desktop_.release(os::kVkLShift);
    desktop_.release(os::kVkLControl);
    // The release is found by polling, so the clock has to move one step before it is reported.
    // Each chord_up() therefore adds 15 ms to a test's timeline.
    advance(milliseconds{15});
  }
  // Moves the clock in 15 ms steps, so the release poll and the long-press timers see each one.
  void advance(milliseconds total) {
    for (milliseconds done{0}; done < total; done += milliseconds{15}) {
      // The last step is cut to what remains: 800 ms runs as 53 steps of 15 ms and one of 5 ms.
      desktop_.advance(std::min(milliseconds{15}, total - done));
      settle();
    }
    // Timers that fell due during the steps run on the runtime's threads. Joining them first makes
    // sure that whatever they posted or sent is there for the next two calls.
    join_due_timers();
    app_.run_pending();
    drain();
  }
  // Long-press timers whose 650 ms have passed have finished once joined.
  void join_due_timers() {
    // Due handles are moved out under the lock but joined after it is released. A timer task may
    // emit an event, and the emitter takes the same mutex, so joining with the lock held could
    // deadlock.
    std::vector<base::TaskHandle<void>> due;
    {
      std::lock_guard lock(mutex_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        // Compares with the frozen clock, so a timer that is not yet due is left alone; joining it
        // would block, as only the test moves the time.
        if (base::Clock::now() >= it->first + desktop::kSendLongPressDelay) {
          due.push_back(std::move(it->second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& task : due) (void)task.join();
  }
  std::vector<std::string> hotkey_lines() {
    // Some lines are queued and written later; without this flush they could be missing from the
    // result. Lines with other prefixes are left out, so the tests can compare counts and the last
    // entry.
    base::flush_realtime_lines();
    std::vector<std::string> out;
    for (const auto& line : captured_.lines()) {
      if (line.starts_with("[hotkey]") || line.starts_with("[trigger]")) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  // Members are built in declaration order and destroyed in reverse, so the clock is frozen before
  // the desktop, runtime and plugin exist and stays so until they are gone.
  base::FrozenClock clock_;
  // Exists for its side effect: lines still queued from earlier tests are flushed before captured_
  // begins to collect. The comma expression only supplies a value for the int.
  int flushed_ = (base::flush_realtime_lines(), 0);
  base::CapturedLines captured_;
  base::Runtime runtime_{1, 1};
  std::filesystem::path root_;
  platform::sim::SimDesktop desktop_;
  os::OsPorts ports_;
  // Has to stand before shortcuts_, which the constructor builds from app_ and ports_ and which
  // must be gone before either of them.
  App app_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::optional<model::runtime::RuntimeSender> sender_;
  std::optional<model::runtime::RuntimeReceiver> receiver_;
  std::shared_ptr<desktop::HotkeyManager> manager_;
  os::Hwnd field_ = 0;
  // Guards emitted_ and timers_. commands_ needs no lock, as only drain() fills it, on the test's
  // thread.
  std::mutex mutex_;
  std::vector<std::string> emitted_;
  std::vector<std::pair<base::Clock::time_point, base::TaskHandle<void>>> timers_;
  std::vector<std::string> commands_;
};

TEST_F(ShortcutFixture, AHeldPressGivesOnePressedThenOneReleasedOnceTheKeyIsUp) {
  std::vector<std::pair<std::string, ShortcutState>> events;
  auto parsed = parse_shortcut("ctrl+shift+z");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(shortcuts_->register_shortcuts({*parsed}, [&](const Shortcut& s, ShortcutState state) {
    events.emplace_back(shortcut_canonical_text(s), state);
  }));
  chord_down(kVkZ);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, ShortcutState::Pressed);
  // Far beyond the 650 ms of a long press, which is the manager's concern: the plugin itself knows
  // only pressed and released.
  advance(milliseconds{800});  // held: key repeat and the poll report nothing more
  EXPECT_EQ(events.size(), 1u);
  chord_up(kVkZ);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (std::pair<std::string, ShortcutState>{"ctrl+shift+z", ShortcutState::Released}));
  EXPECT_EQ(desktop_.field_text(field_), "") << "the chord never reached the field";

  // The same chord pressed and released again must leave the count at two.
  ASSERT_TRUE(shortcuts_->unregister_all());
  chord_down(kVkZ);
  chord_up(kVkZ);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ShortcutFixture, StoredBindingsThatDoNotParseFallBackToTheDefaults) {
  make_manager();
  // The order is main, send, undo. Only the send text is bad, yet the whole set is replaced by the
  // defaults, not just that entry.
  const model::HotkeyBindings stored{"ctrl+shift+space", "ctrl+shift+foo", "ctrl+shift+z"};
  auto in_force = manager_->register_startup_hotkeys(stored);
  ASSERT_TRUE(in_force) << in_force.error();
  EXPECT_EQ(*in_force, desktop::default_hotkey_bindings());
  EXPECT_EQ(manager_->get_hotkey_string(HotkeySlot::Send), "ctrl+shift+enter");
  // Three lines in a fixed order: the refusal with the stored set and its reason, the registration
  // of the defaults, and the fallback notice. The middle line lists send and undo only, since the
  // main key is handled by the keyboard hook or mouse instead.
  EXPECT_EQ(hotkey_lines(),
            (std::vector<std::string>{
                "[hotkey] ⚠ 持久化热键注册失败 (" + model::debug_text(stored) +
                    "): 发送键快捷键解析失败: invalid shortcut \"ctrl+shift+foo\": unknown key \"foo\"",
                "[hotkey] 已注册: ctrl+shift+enter (发送), ctrl+shift+z (撤销)；主键已退役（改走键盘钩子 / 鼠标）",
                "[hotkey] 已回退到默认热键: " + model::debug_text(desktop::default_hotkey_bindings()),
            }));
  chord_down(os::kVkReturn);
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.send_action_pressed"}));
}

TEST_F(ShortcutFixture, DefaultsHeldByAnotherProgramFailEverything) {
  // Takes the default send chord, while the default undo chord stays free.
  desktop_.hold_hotkey_elsewhere(kCtrlShift, os::kVkReturn);
  make_manager();
  auto in_force = manager_->register_startup_hotkeys(desktop::default_hotkey_bindings());
  ASSERT_FALSE(in_force);
  const std::string why = "[hotkey] 注册快捷键失败: failed to register shortcut ctrl+shift+enter: " +
                          os::system_error_text(os::kErrorHotkeyAlreadyRegistered);
  // The requested set already is the default one, so the fallback meets the same occupied chord.
  // The returned error and the last log line both carry that cause.
  EXPECT_EQ(in_force.error(), "热键注册全部失败: " + why);
  EXPECT_EQ(hotkey_lines().back(), "[hotkey] ⚠ 默认热键也注册失败: " + why);
  // Undo could have been registered on its own; that its chord does nothing shows the list
  // succeeds or fails as a whole.
  chord_down(kVkZ);
  EXPECT_TRUE(commands_.empty()) << "undo was rolled back with the failed list";
}

TEST_F(ShortcutFixture, ConflictsAreRefusedAndChangeNothing) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  struct Case {
    HotkeySlot slot;
    std::string text;
    std::string error;
  };
  // Conflicts are found on canonical texts, so "Ctrl+Shift+Enter" clashes with the send key
  // despite its capitals. The main key is compared too, although it is not registered here.
  const std::vector<Case> cases{
      {HotkeySlot::Send, "ctrl+shift+z", "发送键与撤销键 ctrl+shift+z 冲突"},
      {HotkeySlot::Main, "Ctrl+Shift+Enter", "主键与发送键 ctrl+shift+enter 冲突"},
      {HotkeySlot::Main, "ctrl+shift+z", "主键与撤销键 ctrl+shift+z 冲突"},
      {HotkeySlot::Undo, "ctrl+", "撤销键快捷键解析失败: invalid shortcut \"ctrl+\": empty part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Taken anew for each case, because the check below is that a refusal adds no log line.
    const std::size_t lines_before = hotkey_lines().size();
    auto changed = manager_->update_hotkey(c.slot, c.text);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), c.error);
    EXPECT_EQ(manager_->current_bindings(), desktop::default_hotkey_bindings());
    EXPECT_EQ(hotkey_lines().size(), lines_before) << "nothing was registered again";
  }
}

TEST_F(ShortcutFixture, UndoSetToItsCurrentTextIsRegisteredAgain) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  const std::size_t before = hotkey_lines().size();
  // Parses to the chord undo already has. This is neither a conflict with itself nor a reason to
  // skip the work: exactly one more registration line must appear.
  auto changed = manager_->update_hotkey(HotkeySlot::Undo, "Shift+Ctrl+Z");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, "ctrl+shift+z");
  const auto lines = hotkey_lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(),
            "[hotkey] 已注册: ctrl+shift+enter (发送), ctrl+shift+z (撤销)；主键已退役（改走键盘钩子 / 鼠标）");
  chord_down(kVkZ);
  chord_up(kVkZ);
  // Undo reports both edges of the key, unlike send, which yields a single command.
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.third_key_down", "user.third_key_up"}));
}

TEST_F(ShortcutFixture, ANewSendChordHeldElsewhereRollsBack) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  desktop_.hold_hotkey_elsewhere(kCtrlShift, 'K');
  auto changed = manager_->update_hotkey(HotkeySlot::Send, "ctrl+shift+k");
  ASSERT_FALSE(changed);
  const std::string why = "[hotkey] 注册快捷键失败: failed to register shortcut ctrl+shift+k: " +
                          os::system_error_text(os::kErrorHotkeyAlreadyRegistered);
  EXPECT_EQ(changed.error(), "热键注册失败: " + why + "（发送键已恢复为 ctrl+shift+enter）");
  const auto lines = hotkey_lines();
  // Searched for in the whole log, because restoring the old chords can add lines after it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[hotkey] 新热键注册失败: " + why + ", 尝试恢复旧热键"), lines.end());
  EXPECT_EQ(manager_->get_hotkey_string(HotkeySlot::Send), "ctrl+shift+enter");
  chord_down(os::kVkReturn);
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.send_action_pressed"})) << "the old chord still works";
}

TEST_F(ShortcutFixture, LosingTheOldChordToo) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  // Two occupied chords are needed: K makes the change fail, and Enter then makes the restore
  // fail.
  desktop_.hold_hotkey_elsewhere(kCtrlShift, 'K');
  desktop_.hold_hotkey_elsewhere(kCtrlShift, os::kVkReturn);  // taken the moment it is let go
  auto changed = manager_->update_hotkey(HotkeySlot::Send, "ctrl+shift+k");
  ASSERT_FALSE(changed);
  const std::string taken = os::system_error_text(os::kErrorHotkeyAlreadyRegistered);
  const std::string new_error = "[hotkey] 注册快捷键失败: failed to register shortcut ctrl+shift+k: " + taken;
  const std::string old_error = "[hotkey] 注册快捷键失败: failed to register shortcut ctrl+shift+enter: " + taken;
  // With neither chord available the message holds both causes, the new one first, and asks the
  // user to restart the program.
  EXPECT_EQ(changed.error(),
            "严重错误：热键注册失败(" + new_error + ") 且恢复旧热键也失败(" + old_error + ")，请重启应用");
  EXPECT_EQ(hotkey_lines().back(), "[hotkey] ⚠ 严重：旧热键恢复也失败: " + old_error);
}

TEST_F(ShortcutFixture, SuspendTwiceRestoreOnce) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  ASSERT_TRUE(manager_->unregister_all_hotkeys());
  // Suspending while suspended succeeds without doing anything; the count of one below proves it.
  // The second restore is treated alike.
  ASSERT_TRUE(manager_->unregister_all_hotkeys());
  chord_down(kVkZ);
  chord_up(kVkZ);
  EXPECT_TRUE(commands_.empty());
  ASSERT_TRUE(manager_->reregister_hotkeys());
  ASSERT_TRUE(manager_->reregister_hotkeys());
  const auto lines = hotkey_lines();
  const std::string resumed = "[hotkey] 热键已恢复: " + model::debug_text(desktop::default_hotkey_bindings());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[hotkey] 所有热键已挂起"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), resumed), 1);
  chord_down(kVkZ);
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.third_key_down"}));
}

TEST_F(ShortcutFixture, AChangeWhileSuspendedEndsTheSuspension) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  ASSERT_TRUE(manager_->unregister_all_hotkeys());
  // The change registers the full set with the new undo chord, so no separate call to
  // reregister_hotkeys() is needed afterwards.
  ASSERT_TRUE(manager_->update_hotkey(HotkeySlot::Undo, "ctrl+shift+u"));
  EXPECT_FALSE(manager_->suspended());
  chord_down('U');
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.third_key_down"}));
  EXPECT_EQ(hotkey_lines().back(), "[trigger] Keyboard ThirdKeyDown -> third_key_down");
}

// ---------------------------------------------------------------- the send gesture

TEST_F(ShortcutFixture, DisabledLongPressSendsAtThePressOnly) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  chord_down(os::kVkReturn);
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.send_action_pressed"}));
  // No long-press action has been set, so passing 650 ms has no effect and the later release does
  // not send again.
  advance(milliseconds{800});
  chord_up(os::kVkReturn);
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_TRUE(emitted().empty());
}

TEST_F(ShortcutFixture, LongPressTimings) {
  make_manager();
  ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()));
  // With an action set, the press can no longer send at once: whether it was short or long is
  // known only at the release or at 650 ms.
  ASSERT_TRUE(manager_->set_send_long_press_action(model::SendLongPressAction::OpenCodeReviewPanel));
  EXPECT_EQ(hotkey_lines().back(), "[hotkey] send_long_press_action = OpenCodeReviewPanel");

  // 300 ms: a short press, sent at the release.
  chord_down(os::kVkReturn);
  advance(milliseconds{300});
  EXPECT_TRUE(commands_.empty());
  // The release is seen at 315 ms, well short of 650 ms.
  chord_up(os::kVkReturn);
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.send_action_pressed"}));
  // Brings the time since the press to 715 ms, so the timer of this short press is joined before
  // the check that it emitted nothing.
  advance(milliseconds{400});  // its timer ends void
  EXPECT_TRUE(emitted().empty());

  // 800 ms: the tasks tab at 650 ms, nothing at the release.
  commands_.clear();
  chord_down(os::kVkReturn);
  // 43 steps of 15 ms, which stops 5 ms short of the limit; the next step lands on 660 ms, the
  // first one past it.
  advance(milliseconds{645});
  EXPECT_TRUE(emitted().empty());
  advance(milliseconds{15});
  EXPECT_EQ(emitted(), (std::vector<std::string>{"switch_to_tasks_tab"}));
  {
    // The short press's own line is a real-time one and may land after this one.
    const auto lines = hotkey_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[trigger] Keyboard SendLongPress -> open_code_review_panel"), 1);
  }
  advance(milliseconds{150});
  // Seen at 825 ms, after the long press has fired, so the release must not send as well.
  chord_up(os::kVkReturn);
  EXPECT_TRUE(commands_.empty());

  // Two presses 400 ms apart: two short presses; the first timer does nothing.
  chord_down(os::kVkReturn);
  chord_up(os::kVkReturn);
  // The second press starts at 415 ms, counting the 15 ms of the first release. Its own release is
  // seen at 430 ms, and 700 ms more reach 1130 ms, past both timers at 650 and 1065 ms.
  advance(milliseconds{400});
  chord_down(os::kVkReturn);
  chord_up(os::kVkReturn);
  advance(milliseconds{700});
  EXPECT_EQ(commands_, (std::vector<std::string>{"user.send_action_pressed", "user.send_action_pressed"}));
  // emitted_ is not cleared between the parts, so the one entry is the long press from before.
  EXPECT_EQ(emitted().size(), 1u);
}

}  // namespace
}  // namespace voxella::framework
