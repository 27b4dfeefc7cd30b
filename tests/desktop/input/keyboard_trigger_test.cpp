// The keyboard trigger on the simulated desktop with a frozen clock: its hook thread, both
// listening paths, the leader, stuck-key and health timers, the environment switches, hot
// updates and the never-waiting send.

#include "desktop/input/keyboard_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "model/runtime/capture_state_flag.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "core/audio/process_instants.h"
#include "model/input_binding_rules.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"
#include "support/capture_state_flag_access.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using model::runtime::CaptureState;
using model::runtime::CaptureStateFlagTestAccess;
using model::BindingInput;
using model::BindingRole;
using model::InputBindings;
using model::KeyName;
using std::chrono::milliseconds;
using platform::testing::HookThread;
using platform::testing::TempDir;

// Prefix that lines() filters by, so log lines from other modules captured in the same test do not
// disturb exact comparisons.
constexpr std::string_view kTag = "[keyboard_input_trigger]";
constexpr std::uint8_t kVkA = 'A';
constexpr std::uint8_t kVkV = 'V';
constexpr std::uint8_t kVkF9 = 0x78;

// The input port, with GetAsyncKeyState optionally reporting every key up (the physical state
// of a key whose release never reached the hook).
class BlindableInput final : public platform::testing::ForwardingInput {
 public:
  using ForwardingInput::ForwardingInput;
  // A refusal returns before the forward, so nothing is registered with the desktop and the caller
  // sees a plain access-denied result.
  platform::os::OsResult<platform::os::Hhook> set_keyboard_hook(platform::os::KeyboardHookProc proc) override {
    if (refuse_hooks) return platform::os::os_error(platform::os::kErrorAccessDenied);
    return ForwardingInput::set_keyboard_hook(std::move(proc));
  }
  std::uint16_t get_async_key_state(int vk) override { return blind ? 0 : ForwardingInput::get_async_key_state(vk); }

  // Both switches are atomic because a test may flip them while the trigger's own thread is
  // running and calling into this port.
  std::atomic<bool> blind{false};
  std::atomic<bool> refuse_hooks{false};
};

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup owns its map, so it stays valid after the caller's values are gone. A missing name
// gives nullopt, which differs from a variable set to an empty string; the parsing tests rely on
// that difference.
core::EnvLookup env_of(Env values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

InputBindings speak_only(BindingInput input) { return InputBindings{{{std::move(input), BindingRole::Speak}}}; }

// Plays the runtime: after each step it reads the commands the trigger sent and, unless the flag
// is pinned, moves the capture flag as the coordinator would (Start records, Stop and Cancel end).
class TriggerFixture : public ::testing::Test {
 protected:
  // The initializers build on each other: the desktop takes the temporary root, the ports come
  // from the desktop, and the wrapped input comes from the ports. The member declarations must
  // keep that order.
  TriggerFixture()
      : root_("kbd-trigger"),
        desktop_(platform::sim::DesktopOptions{root_.path()}),
        ports_(desktop_.ports()),
        input_(ports_.input) {
    auto [sender, receiver] = model::runtime::make_runtime_channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    // The application in front; it sees what the trigger passes on.
    app_ = desktop_.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
  }
  // The trigger ends first, while the channel, flag and input it was given still exist. The flush
  // comes after it so that lines written on the way out land in this test's capture and not in the
  // next one.
  ~TriggerFixture() override {
    trigger_.reset();
    base::flush_realtime_lines();
  }

  // Starts the trigger with the observer already in place. To call it again within a test, reset
  // trigger_ and then observer_ first, as the looping tests do.
  void start(VoiceTriggerMode mode, InputBindings bindings, Env env = {}) {
    // The observer's hook goes in before the trigger's. Low-level hooks run newest first, so the
    // trigger decides on a key before the observer is asked, and a swallowed key never shows up in
    // passed().
    observer_.emplace(input_, HookThread::Options{});
    KeyboardTriggerPorts ports{input_, ports_.windows, desktop_.self_process()};
    auto started =
        start_keyboard_input_trigger(ports, *sender_, mode, std::move(bindings), flag_, env_of(std::move(env)));
    // A fatal assertion leaves this helper alone, not the calling test; after a failure trigger_
    // is still empty.
    ASSERT_TRUE(started) << started.error();
    trigger_ = std::move(*started);
  }

  void press(std::uint8_t vk) {
    step([&] { desktop_.press(vk); });
  }
  void release(std::uint8_t vk) {
    step([&] { desktop_.release(vk); });
  }
  void tap(std::uint8_t vk) {
    press(vk);
    release(vk);
  }
  // Moves the frozen clock and waits until the trigger's thread has gone idle, so that timer work
  // is finished before step() reads the channel. Without the wait a command sent from a timer
  // could be missed by the next expectation.
  void advance(milliseconds by) {
    step([&] {
      desktop_.advance(by);
      ASSERT_TRUE(desktop_.wait_thread_idle(trigger_->thread_id()));
    });
  }
  // Advances in steps of `tick`, so each step sees every timer that falls due.
  void advance_by_ticks(milliseconds total, milliseconds tick) {
    // The total is rounded up to whole ticks: 1000 ms by 250 ms is four steps, while 1100 ms would
    // be five and end at 1250 ms.
    for (milliseconds done{0}; done < total; done += tick) advance(tick);
  }

  // Runs the action, then empties the channel into commands_. The flag moves only here, after the
  // action, so everything the trigger does within one action sees the flag as it was before. If
  // one action sends both a start and a stop, the flag passes through Recording and ends at
  // NoTask.
  template <class F>
  void step(F&& act) {
    act();
    for (;;) {
      auto command = receiver_->try_recv();
      if (!command) break;
      commands_.push_back(describe(*command));
      // A pinned flag still lets commands be recorded, but they no longer change the state the
      // trigger reads.
      if (pinned_) continue;
      if (command->is<model::runtime::user::RoleCaptureStart>()) set_flag(CaptureState::Recording);
      if (command->is<model::runtime::user::RoleCaptureStop>() || command->is<model::runtime::user::RoleCaptureCancel>())
        set_flag(CaptureState::NoTask);
    }
  }

  // Turns a command into the short text the expectations compare. A kind with no case of its own
  // falls through to its general label, so an unexpected command still shows up in a failed
  // comparison.
  static std::string describe(const model::runtime::RuntimeCommand& command) {
    using namespace model::runtime::user;
    if (const auto* start = command.get_if<RoleCaptureStart>()) {
      // Indexed by the role's numeric value, so this order must match the enumerators: Speak 0,
      // Ask 1, Translate 2.
      static constexpr std::array<std::string_view, 3> kRoles{"Speak", "Ask", "Translate"};
      return fmt::format("Start({})", kRoles[static_cast<std::size_t>(start->role)]);
    }
    if (command.is<RoleCaptureStop>()) return "Stop";
    if (command.is<RoleCaptureCancel>()) return "Cancel";
    if (command.is<RoleCaptureBusyHint>()) return "BusyHint";
    return std::string(model::runtime::kind_label(command));
  }

  void set_flag(CaptureState state) { CaptureStateFlagTestAccess::store(flag_, state); }
  // Holds the flag at one state, as if something other than this trigger had put the runtime
  // there. The pin lasts until pinned_ is cleared.
  void pin_flag(CaptureState state) {
    pinned_ = true;
    set_flag(state);
  }

  // The trigger's own lines so far, in order.
  std::vector<std::string> lines() {
    // The trigger's lines are queued, not written at once; without this flush the capture could
    // lack the latest ones.
    base::flush_realtime_lines();
    std::vector<std::string> out;
    for (auto& line : captured_.lines()) {
      if (line.starts_with(kTag)) out.push_back(line);
    }
    return out;
  }
  // Counts whole lines that are equal to the text, not lines that contain it, so any change in a
  // message's wording makes the count 0.
  std::size_t count_lines(std::string_view line) {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  // Key events the application side received (downs and ups), as (vk, down) with their marker.
  struct Seen {
    std::uint32_t vk;
    bool down;
    std::uint64_t extra;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  // Converts the observer's record into comparable values. The list covers everything since the
  // observer was installed, not just the last action.
  std::vector<Seen> passed() {
    std::vector<Seen> out;
    for (const auto& key : observer_->keys()) {
      // A key pressed while Alt is down, and Alt itself, arrive as the system variant of key-down.
      // Testing for the plain message alone would report those presses as releases.
      const bool down = key.message == platform::os::kWmKeyDown || key.message == platform::os::kWmSysKeyDown;
      out.push_back({key.event.vk_code, down, key.event.extra_info});
    }
    return out;
  }
  // Searches the whole history since start(), so a false result proves the key never got through,
  // while a true one does not say when it did.
  bool app_saw(std::uint32_t vk, bool down) {
    for (const auto& s : passed()) {
      if (s.vk == vk && s.down == down) return true;
    }
    return false;
  }

  // Puts a window of the trigger's own process in front, which is the situation in which the
  // stuck-key poll is expected to act.
  void front_own_window() {
    platform::sim::WindowSetup card;
    card.process = desktop_.self_process();
    card.title = "agent card";
    desktop_.focus(desktop_.add_window(card));
  }

  // Declared first so that time is already frozen when the desktop and everything after it are
  // built.
  base::FrozenClock clock_;
  // The comma expression makes the flush run as part of member initialization. It must stay above
  // captured_, because once the capture exists the leftover lines would be recorded in it.
  int flushed_ = (base::flush_realtime_lines(), 0);  // an earlier test's lines stay out
  base::CapturedLines captured_;
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
  BlindableInput input_;
  platform::os::Hwnd app_ = 0;
  std::optional<model::runtime::RuntimeSender> sender_;
  std::optional<model::runtime::RuntimeReceiver> receiver_;
  model::runtime::CaptureStateFlag flag_;
  bool pinned_ = false;
  // Optional so that a test can drop the observer's hook and install a new one between runs on the
  // same desktop.
  std::optional<HookThread> observer_;
  std::unique_ptr<KeyboardInputTrigger> trigger_;
  std::vector<std::string> commands_;
};

// ---------------------------------------------------------------- the right-side path

// One scripted action: press, release, or advance the clock.
struct Act {
  enum Kind { Press, Release, Advance } kind;
  std::uint8_t vk = 0;
  int ms = 0;
};
Act down(std::uint8_t vk) { return {Act::Press, vk, 0}; }
Act up(std::uint8_t vk) { return {Act::Release, vk, 0}; }
Act wait(int ms) { return {Act::Advance, 0, ms}; }

// One row of the script table. An empty pinned value lets the flag follow the commands; a set one
// holds it for the whole script. Entry i of after is the full cumulative command list once act i
// is done, so both vectors need the same length.
struct ScriptCase {
  std::string name;
  VoiceTriggerMode mode;
  std::optional<CaptureState> pinned;
  std::vector<Act> acts;
  // Commands after each act, joined: the commands seen so far.
  std::vector<std::vector<std::string>> after;
};

class RightSidePath : public TriggerFixture {
 protected:
  void run(const ScriptCase& c) {
    // Pinned before the trigger starts, so the first key already meets that state.
    if (c.pinned) pin_flag(*c.pinned);
    start(c.mode, model::right_hand_profile());
    // Guards the indexing of after below; a row with a missing expectation stops here instead of
    // reading past the end.
    ASSERT_EQ(c.acts.size(), c.after.size()) << c.name;
    for (std::size_t i = 0; i < c.acts.size(); ++i) {
      const Act& a = c.acts[i];
      if (a.kind == Act::Press)
        press(a.vk);
      else if (a.kind == Act::Release)
        release(a.vk);
      else
        advance(milliseconds{a.ms});
      EXPECT_EQ(commands_, c.after[i]) << c.name << " after act " << i;
    }
  }
};

TEST_F(RightSidePath, StockProfileScripts) {
  using V = std::vector<std::string>;
  // The 219 ms and 1 ms waits straddle the 220 ms leader delay. Right Ctrl alone is undecided
  // until then: released at 219 ms it becomes ask at the release, giving start and stop together
  // in hold mode, but held to 219 + 1 ms the timer starts it. Right Shift at 100 ms settles it as
  // translate, and the 500 ms wait that follows shows the leader timer does not add an ask.
  const std::vector<ScriptCase> cases{
      {"right Alt, toggle: press starts, release is silent, next press stops",
       VoiceTriggerMode::Toggle,
       std::nullopt,
       {down(platform::os::kVkRMenu), up(platform::os::kVkRMenu), down(platform::os::kVkRMenu), up(platform::os::kVkRMenu)},
       {V{"Start(Speak)"}, V{"Start(Speak)"}, V{"Start(Speak)", "Stop"}, V{"Start(Speak)", "Stop"}}},
      {"right Alt, hold: press starts, release stops",
       VoiceTriggerMode::Hold,
       std::nullopt,
       {down(platform::os::kVkRMenu), up(platform::os::kVkRMenu)},
       {V{"Start(Speak)"}, V{"Start(Speak)", "Stop"}}},
      {"right Ctrl released at 219 ms, hold: ask starts and stops on the release",
       VoiceTriggerMode::Hold,
       std::nullopt,
       {down(platform::os::kVkRControl), wait(219), up(platform::os::kVkRControl)},
       {V{}, V{}, V{"Start(Ask)", "Stop"}}},
      {"right Ctrl released at 219 ms, toggle: only the start acts",
       VoiceTriggerMode::Toggle,
       std::nullopt,
       {down(platform::os::kVkRControl), wait(219), up(platform::os::kVkRControl)},
       {V{}, V{}, V{"Start(Ask)"}}},
      {"right Ctrl held to the 220 ms tick, hold: ask starts at the tick",
       VoiceTriggerMode::Hold,
       std::nullopt,
       {down(platform::os::kVkRControl), wait(219), wait(1), up(platform::os::kVkRControl)},
       {V{}, V{}, V{"Start(Ask)"}, V{"Start(Ask)", "Stop"}}},
      {"right Ctrl then right Shift, hold: translate, either release stops",
       VoiceTriggerMode::Hold,
       std::nullopt,
       {down(platform::os::kVkRControl), wait(100), down(platform::os::kVkRShift), wait(500), up(platform::os::kVkRShift), up(platform::os::kVkRControl)},
       {V{}, V{}, V{"Start(Translate)"}, V{"Start(Translate)"}, V{"Start(Translate)", "Stop"},
        V{"Start(Translate)", "Stop"}}},
      {"right Shift then right Ctrl: right Ctrl starts translate",
       VoiceTriggerMode::Hold,
       std::nullopt,
       {down(platform::os::kVkRShift), down(platform::os::kVkRControl), up(platform::os::kVkRControl)},
       {V{}, V{"Start(Translate)"}, V{"Start(Translate)", "Stop"}}},
      {"busy runtime: a role press only hints, the release sends nothing",
       VoiceTriggerMode::Hold,
       CaptureState::Busy,
       {down(platform::os::kVkRMenu), up(platform::os::kVkRMenu)},
       {V{"BusyHint"}, V{"BusyHint"}}},
      {"recording started by another trigger: a role press stops it",
       VoiceTriggerMode::Toggle,
       CaptureState::Recording,
       {down(platform::os::kVkRMenu), up(platform::os::kVkRMenu)},
       {V{"Stop"}, V{"Stop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one desktop and clock. The old trigger goes before the observer, and the pin
    // is cleared before the flag is reset, so a row begins with two fresh hooks, no commands and
    // an idle runtime.
    trigger_.reset();
    observer_.reset();
    commands_.clear();
    pinned_ = false;
    set_flag(CaptureState::NoTask);
    run(c);
  }
}

TEST_F(RightSidePath, LinesOfAToggleTapAndTheSwallowedKeys) {
  (void)core::process_start_instant();
  // The clock stands still unless moved. Putting 5 ms between the process start instant and the
  // key press keeps the stamp checked at the end apart from the zero stored below.
  clock_.advance(milliseconds{5});
  // This value is shared by the whole process, so an earlier test may have left a stamp in it;
  // clearing it makes the final check depend on this test's keys.
  core::last_key_down_us().store(0);
  start(VoiceTriggerMode::Toggle, model::right_hand_profile());
  tap(platform::os::kVkRMenu);
  tap(platform::os::kVkRMenu);
  // The comparison covers the complete log, so it also proves what is absent: the release of each
  // tap is logged as an edge but leads to no command line in toggle mode.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[keyboard_input_trigger] (实验) WH_KEYBOARD_LL 触发钩子已安装",
                         "[keyboard_input_trigger] (实验) role=Speak edge=Down",
                         "[keyboard_input_trigger] (实验) → RoleCaptureStart Speak",
                         "[keyboard_input_trigger] (实验) role=Speak edge=Up",
                         "[keyboard_input_trigger] (实验) role=Speak edge=Down",
                         "[keyboard_input_trigger] (实验) → RoleCaptureStop",
                         "[keyboard_input_trigger] (实验) role=Speak edge=Up",
                     }));
  EXPECT_FALSE(app_saw(platform::os::kVkRMenu, true));
  // The release must be withheld along with the press; otherwise the application would receive a
  // key-up for a key it never saw go down.
  EXPECT_FALSE(app_saw(platform::os::kVkRMenu, false));
  // Keys the path does not look at reach the application.
  tap(kVkA);
  EXPECT_TRUE(app_saw(kVkA, true));
  // The key-down of a trigger key is stamped for the audio side.
  EXPECT_GT(core::last_key_down_us().load(), 0u);
}

// Completing the chord makes the trigger inject a press and release of a neutral key that carries
// its own marker. Those two events are all that reaches the application, since both chord keys are
// swallowed in this order.
TEST_F(RightSidePath, TranslateChordInjectsTheMarkedGuardKeyFirst) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  press(platform::os::kVkRControl);
  press(platform::os::kVkRShift);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Translate)"}));
  const auto seen = passed();
  // Exactly two events: any leaked Ctrl or Shift event would raise the count. It is also a fatal
  // check because the next lines index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{platform::os::kVkNoName, true, platform::os::kTriggerMarker}));
  EXPECT_EQ(seen[1], (Seen{platform::os::kVkNoName, false, platform::os::kTriggerMarker}));
  EXPECT_FALSE(app_saw(platform::os::kVkRControl, true));
  EXPECT_FALSE(app_saw(platform::os::kVkRShift, true));

  // Right Shift first reaches the application; only right Ctrl completes the chord.
  release(platform::os::kVkRShift);
  release(platform::os::kVkRControl);
  // The releases above ended the first chord with a stop; clearing the list lets the emptiness
  // check below speak for the second press alone.
  commands_.clear();
  press(platform::os::kVkRShift);
  EXPECT_TRUE(app_saw(platform::os::kVkRShift, true));
  EXPECT_TRUE(commands_.empty());
}

TEST_F(RightSidePath, RefusedGuardKeyIsLoggedAndTheChordStillStarts) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  // The guard press and release are sent as a batch of two. With a cap of 1 the desktop accepts
  // one of them, which gives the returned 1 against the expected 2 in the warning.
  desktop_.set_send_input_cap(1);
  press(platform::os::kVkRControl);
  press(platform::os::kVkRShift);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Translate)"}));
  EXPECT_EQ(count_lines("[keyboard_input_trigger] ⚠ IME 防护注入 SendInput 返回 1（期望 2）"), 1u);
}

// ---------------------------------------------------------------- the generic-chord path

TEST_F(TriggerFixture, GenericPathLeftAltHoldAltTabCancels) {
  // In the left-hand profile left Alt is bound by itself yet still reaches the application,
  // because it may turn out to be the start of an ordinary shortcut such as Alt+Tab.
  start(VoiceTriggerMode::Hold, model::left_hand_profile());
  press(platform::os::kVkLMenu);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  EXPECT_TRUE(app_saw(platform::os::kVkLMenu, true));
  press(platform::os::kVkTab);
  // A further key while Alt is held shows the user meant a shortcut, so the recording already
  // started is cancelled, and Tab is passed on for the shortcut to work.
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Cancel"}));
  EXPECT_TRUE(app_saw(platform::os::kVkTab, true));
  release(platform::os::kVkTab);
  release(platform::os::kVkLMenu);
  // The cancel ended the role, so letting go of Alt afterwards must not add a stop, even in hold
  // mode.
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Cancel"}));
  const auto all = lines();
  EXPECT_NE(std::find(all.begin(), all.end(), "[keyboard_input_trigger] → RoleCaptureStart Speak"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "[keyboard_input_trigger] → RoleCaptureCancel（普通/三键组合接管）"),
            all.end());
}

// In toggle mode a chord acts when its first key is released, whichever that is, and the second
// release adds nothing. Both release orders are run because either key can come up first in real
// use.
TEST_F(TriggerFixture, GenericPathCtrlSpaceToggleStartsOnRelease) {
  for (const bool release_space_first : {true, false}) {
    SCOPED_TRACE(release_space_first ? "Space released first" : "Ctrl released first");
    trigger_.reset();
    observer_.reset();
    commands_.clear();
    set_flag(CaptureState::NoTask);
    start(VoiceTriggerMode::Toggle, speak_only(BindingInput::chord(KeyName::LeftCtrl, KeyName::Space)));
    press(platform::os::kVkLControl);
    press(platform::os::kVkSpace);
    EXPECT_TRUE(app_saw(platform::os::kVkLControl, true));
    // The modifier is passed on but the key that completes the chord is withheld, so the
    // application does not type a space or act on Ctrl+Space.
    EXPECT_FALSE(app_saw(platform::os::kVkSpace, true));
    EXPECT_TRUE(commands_.empty());
    release(release_space_first ? platform::os::kVkSpace : platform::os::kVkLControl);
    EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
    release(release_space_first ? platform::os::kVkLControl : platform::os::kVkSpace);
    EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  }
}

// A single non-modifier key cannot be part of a longer shortcut here, so it starts on the press in
// both modes, unlike the toggle chord above.
TEST_F(TriggerFixture, GenericPathF9IsSwallowedAndStartsInBothModes) {
  for (const auto mode : {VoiceTriggerMode::Hold, VoiceTriggerMode::Toggle}) {
    SCOPED_TRACE(model::debug_name(mode));
    trigger_.reset();
    observer_.reset();
    commands_.clear();
    set_flag(CaptureState::NoTask);
    start(mode, speak_only(BindingInput::key(KeyName::F9)));
    press(kVkF9);
    EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
    EXPECT_FALSE(app_saw(kVkF9, true));
    release(kVkF9);
    // Two commands in hold mode are the start and the stop on release; toggle ignores the release
    // and stays at one.
    EXPECT_EQ(commands_.size(), mode == VoiceTriggerMode::Hold ? 2u : 1u);
  }
}

TEST_F(TriggerFixture, ModifierPressNeverStopsARecordingAnotherTriggerStarted) {
  // The pin also survives the restart below, so both triggers meet a recording they did not start
  // themselves.
  pin_flag(CaptureState::Recording);
  start(VoiceTriggerMode::Hold, model::left_hand_profile());
  press(platform::os::kVkLMenu);
  release(platform::os::kVkLMenu);
  // The modifier press sends neither a stop nor a start: it may belong to an ordinary shortcut and
  // must not end someone else's recording.
  EXPECT_TRUE(commands_.empty());
  // A single non-modifier key stops it.
  trigger_.reset();
  observer_.reset();
  start(VoiceTriggerMode::Hold, speak_only(BindingInput::key(KeyName::F9)));
  press(kVkF9);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Stop"}));
}

// Both markers are tried because the injected sequence contains Ctrl, which in this profile would
// begin an ask if it were taken for a user's key.
TEST_F(TriggerFixture, InjectedPastesAndOwnMarkedKeysSendNothing) {
  start(VoiceTriggerMode::Hold, model::left_hand_profile());
  for (const std::uint64_t marker : {platform::os::kInjectorMarker, platform::os::kTriggerMarker}) {
    SCOPED_TRACE(marker);
    // A paste followed by Enter: Ctrl down, V down and up, Enter down and up, Ctrl up, all six
    // carrying the same marker.
    const std::vector<platform::os::Input> paste_and_submit{platform::os::keyboard_input(platform::os::kVkControl, 0, marker),
                                                  platform::os::keyboard_input(kVkV, 0, marker),
                                                  platform::os::keyboard_input(kVkV, platform::os::kKeyeventfKeyUp, marker),
                                                  platform::os::keyboard_input(platform::os::kVkReturn, 0, marker),
                                                  platform::os::keyboard_input(platform::os::kVkReturn, platform::os::kKeyeventfKeyUp, marker),
                                                  platform::os::keyboard_input(platform::os::kVkControl, platform::os::kKeyeventfKeyUp, marker)};
    // The returned count must equal the batch size; otherwise some keys were never sent and the
    // empty command list would prove nothing.
    step([&] { EXPECT_EQ(ports_.input.send_input(paste_and_submit), paste_and_submit.size()); });
    ASSERT_TRUE(desktop_.wait_thread_idle(trigger_->thread_id()));
    EXPECT_TRUE(commands_.empty());
  }
  // The same keys from the user are the ask binding.
  press(platform::os::kVkLControl);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Ask)"}));
}

// ---------------------------------------------------------------- the stuck-key poll

TEST_F(TriggerFixture, StuckPollFeedsTheLostReleaseOnlyWithOurWindowInFront) {
  input_.blind = true;  // the physical key reads as released
  front_own_window();
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  press(platform::os::kVkRMenu);
  ASSERT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  // The key was last seen at 0 ms. Four steps reach 1000 ms, still under the 1200 ms limit; the
  // next step reaches 1250 ms, the poll supplies the missing release, and hold mode turns it into
  // a stop.
  advance_by_ticks(milliseconds{1000}, milliseconds{250});
  EXPECT_EQ(commands_.size(), 1u) << "fed before 1200 ms unseen";
  advance(milliseconds{250});
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Stop"}));
  EXPECT_EQ(
      count_lines(
          "[keyboard_input_trigger] stuck 对账：会话键物理已松但 up 未达（agent 卡聚焦/锁屏类），补喂 Up 收尾录音"),
      1u);
}

// The key is held for 10 rounds of 500 ms, 5000 ms in total, but each repeat restarts the unseen
// time, so it never gets near 1200 ms. A repeat also must not send a second start. Once the
// repeats end, 1500 ms of silence is enough for the stop.
TEST_F(TriggerFixture, StuckPollKeyRepeatKeepsTheKeyAlive) {
  input_.blind = true;
  front_own_window();
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  press(platform::os::kVkRMenu);
  for (int i = 0; i < 10; ++i) {
    advance_by_ticks(milliseconds{500}, milliseconds{250});
    press(platform::os::kVkRMenu);  // key repeat
  }
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  advance_by_ticks(milliseconds{1500}, milliseconds{250});
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Stop"}));
}

TEST_F(TriggerFixture, StuckPollTrustsAnotherApplicationInFront) {
  input_.blind = true;
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  press(platform::os::kVkRMenu);
  // 5000 ms is far beyond the limit and the key reads as up, yet nothing is sent. With another
  // process in front, the physical reading alone is not taken as a lost release.
  advance_by_ticks(milliseconds{5000}, milliseconds{250});
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
}

TEST_F(TriggerFixture, StuckPollOnTheGenericPath) {
  input_.blind = true;
  // With no foreground window at all the poll acts as it does for the trigger's own window, here
  // on the generic path and with its own log line.
  desktop_.set_no_foreground(true);
  start(VoiceTriggerMode::Hold, speak_only(BindingInput::key(KeyName::F9)));
  press(kVkF9);
  advance_by_ticks(milliseconds{1250}, milliseconds{250});
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Stop"}));
  EXPECT_EQ(count_lines("[keyboard_input_trigger] 通用组合 stuck 对账：会话键 up 未达，补喂收尾"), 1u);
}

// ---------------------------------------------------------------- the health timer

TEST_F(TriggerFixture, HealthTickReinstallsOncePerSilentPeriod) {
  constexpr std::string_view kReinstalled =
      "[keyboard_input_trigger] 健康自检：60s 无回调，钩子已重装一次（本静默期不再重复）";
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  // This key sets the start of the silent period that the steps below measure.
  tap(kVkA);
  // Removes the hooks behind the trigger's back, so its thread gets no notice and can find out
  // only through silence. The observer's hook goes as well, so the observer is dropped and later
  // hook counts concern the trigger alone.
  desktop_.drop_keyboard_hooks();
  observer_.reset();
  ASSERT_EQ(desktop_.hook_count(), 0u);

  // The limit is strict. At 60000 ms the silence equals 60 s and nothing happens; at 120000 ms it
  // is exceeded and the hook is reinstalled; at 180000 ms the same silence has already had its one
  // attempt.
  advance(milliseconds{60000});  // exactly 60 s silent: not yet
  EXPECT_EQ(count_lines(kReinstalled), 0u);
  advance(milliseconds{60000});
  EXPECT_EQ(count_lines(kReinstalled), 1u);
  EXPECT_EQ(desktop_.hook_count(), 1u);
  advance(milliseconds{60000});
  EXPECT_EQ(count_lines(kReinstalled), 1u) << "reinstalled twice in one silent period";

  // The reinstalled hook works; after keys, the next silence reinstalls again.
  press(platform::os::kVkRMenu);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  // The press at 180000 ms began a new period, so the pattern repeats: 240000 ms is exactly 60 s
  // later and does nothing, 300000 ms gives the second reinstall.
  advance(milliseconds{60000});
  EXPECT_EQ(count_lines(kReinstalled), 1u);
  advance(milliseconds{60000});
  EXPECT_EQ(count_lines(kReinstalled), 2u);
}

// A failed attempt does not use up the silent period's single reinstall, so each later tick tries
// again until one succeeds.
TEST_F(TriggerFixture, HealthTickRetriesAFailedReinstallEveryTick) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  tap(kVkA);
  input_.refuse_hooks = true;
  // One millisecond beyond the strict 60 s limit, so the first tick already attempts a reinstall
  // and fails; the next 60 s bring the second failure.
  advance(milliseconds{60001});
  advance(milliseconds{60000});
  // The error text comes from the platform helper, not a literal, so the expectation follows
  // whatever wording that helper gives for the code.
  const std::string failed =
      "[keyboard_input_trigger] ⚠ 健康自检重装失败: " + platform::os::system_error_text(platform::os::kErrorAccessDenied) +
      "（下个周期重试）";
  EXPECT_EQ(count_lines(failed), 2u);
  input_.refuse_hooks = false;
  advance(milliseconds{60000});
  EXPECT_EQ(count_lines("[keyboard_input_trigger] 健康自检：60s 无回调，钩子已重装一次（本静默期不再重复）"), 1u);
}

// ---------------------------------------------------------------- environment

TEST(KeyboardTriggerEnv, LeaderDelayParsing) {
  struct Case {
    std::optional<std::string> raw;
    std::uint32_t want;
  };
  // The value must be a whole unsigned number from 1 up to 4294967295, the largest 32-bit value,
  // with at most one plus sign in front. Zero, a minus sign, surrounding blanks, other text and
  // the overflowing 4294967296 all fall back to 220 instead of being clamped or partly read.
  const std::vector<Case> cases{
      {std::nullopt, 220},
      {"0", 220},
      {"abc", 220},
      {" 300", 220},
      {"300 ", 220},
      {"", 220},
      {"-5", 220},
      {"++5", 220},
      {"4294967296", 220},
      {"+500", 500},
      {"500", 500},
      {"1", 1},
      {"4294967295", 4294967295u},
      {"\xff", 220},
  };
  for (const auto& c : cases) {
    Env env;
    // An unset case adds no entry at all, which keeps it apart from the empty-string case.
    if (c.raw) env.emplace(std::string(kEnvLeaderMs), *c.raw);
    EXPECT_EQ(read_leader_delay_ms(env_of(env)), c.want) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(KeyboardTriggerEnv, EnabledUnlessExactlyZero) {
  struct Case {
    std::optional<std::string> raw;
    bool enabled;
  };
  // The value is compared as it stands, without trimming: " 0" and "0 " leave the trigger on, as
  // do an empty value and a byte that is not valid text.
  const std::vector<Case> cases{{std::nullopt, true}, {"0", false}, {" 0", true},  {"0 ", true},
                                {"1", true},          {"", true},   {"\xff", true}};
  for (const auto& c : cases) {
    Env env;
    if (c.raw) env.emplace(std::string(kEnvKbTrigger), *c.raw);
    EXPECT_EQ(keyboard_trigger_enabled(env_of(env)), c.enabled) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST_F(TriggerFixture, LeaderDelayFromTheEnvironment) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile(), {{std::string(kEnvLeaderMs), "+500"}});
  press(platform::os::kVkRControl);
  // The default delay passes without a start, which shows the override replaced it; 220 + 280
  // reaches the configured 500 ms.
  advance(milliseconds{220});
  EXPECT_TRUE(commands_.empty());
  advance(milliseconds{280});
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Ask)"}));
}

TEST_F(TriggerFixture, VoiceModeOverrideIsTrimmedAndExact) {
  struct Case {
    VoiceTriggerMode configured;
    std::string env;
    bool release_stops;  // hold behaviour
  };
  // Surrounding blanks, tabs and newlines are removed, but the rest must match exactly. "Toggle"
  // fails on its capital letter and "hold-ish" on its tail, so in those rows the configured mode
  // stays in force.
  const std::vector<Case> cases{{VoiceTriggerMode::Hold, " toggle ", false},
                                {VoiceTriggerMode::Hold, "Toggle", true},
                                {VoiceTriggerMode::Toggle, "\thold\n", true},
                                {VoiceTriggerMode::Toggle, "hold-ish", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    trigger_.reset();
    observer_.reset();
    commands_.clear();
    set_flag(CaptureState::NoTask);
    start(c.configured, model::right_hand_profile(), {{std::string(kEnvVoiceMode), c.env}});
    tap(platform::os::kVkRMenu);
    EXPECT_EQ(commands_.size(), c.release_stops ? 2u : 1u);
  }
}

// ---------------------------------------------------------------- hot updates

TEST_F(TriggerFixture, BindingsSwappedMidRoleCancelAtTheNextKey) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  press(platform::os::kVkRMenu);
  // The new list waits until the hook handles its next key, so the running role goes on and no
  // command appears yet.
  trigger_->set_bindings(model::left_hand_profile());
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  // Any key event will do, even one that is bound in neither list: the swap is applied before the
  // key is judged, and the role begun under the old list is cancelled because that list can no
  // longer end it.
  press(kVkA);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Cancel"}));
  const auto all = lines();
  EXPECT_NE(std::find(all.begin(), all.end(), "[keyboard_input_trigger] 键位监听路径已切换 → 通用组合"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "[keyboard_input_trigger] (实验) 键位热更 slot_map 已更新"), all.end());
  // The new list is live: left Ctrl is ask now, right Alt nothing.
  release(platform::os::kVkRMenu);
  release(kVkA);
  press(platform::os::kVkLControl);
  // Checks the last entry because the earlier start and cancel are still in the list.
  EXPECT_EQ(commands_.back(), "Start(Ask)");
}

TEST_F(TriggerFixture, ModeChangedMidRoleCancelsAndLogs) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  press(platform::os::kVkRMenu);
  trigger_->set_mode(VoiceTriggerMode::Toggle);
  release(platform::os::kVkRMenu);  // hold would stop; the mode update cancels first and toggle ignores the release
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Cancel"}));
  EXPECT_EQ(count_lines("[keyboard_input_trigger] (实验) mode 热更 → Toggle"), 1u);
  // Shows that the cancelled role left nothing behind: the press starts afresh, and since the mode
  // is now toggle the release adds no stop that would become the last entry.
  tap(platform::os::kVkRMenu);
  EXPECT_EQ(commands_.back(), "Start(Speak)");
}

TEST_F(TriggerFixture, SuspendedTriggerPassesEverything) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  // While suspended the bound key is neither acted on nor swallowed; lifting the suspension brings
  // the binding back without a restart.
  trigger_->set_suspended(true);
  tap(platform::os::kVkRMenu);
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(app_saw(platform::os::kVkRMenu, true));
  trigger_->set_suspended(false);
  press(platform::os::kVkRMenu);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
}

// ---------------------------------------------------------------- the never-waiting send

TEST_F(TriggerFixture, FullChannelDropsWithTheTriggersOwnLines) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  std::size_t filled = 0;
  while (sender_->try_send(model::runtime::user::ResumeInsert{}).sent()) ++filled;
  // Confirms that no free slot is left. The same count is used later to take out exactly these
  // filler commands, since dropped ones never entered the channel.
  ASSERT_EQ(filled, model::runtime::kRuntimeChannelCapacity);

  // Goes to the desktop directly, because press() runs step(), which would empty the channel and
  // make room for the command that has to be dropped.
  desktop_.press(platform::os::kVkRMenu);  // returns once the hook answered
  desktop_.release(platform::os::kVkRMenu);
  const auto all = lines();
  const std::vector<std::string> want{
      "[keyboard_input_trigger] (实验) → RoleCaptureStart Speak",
      "[keyboard_input_trigger] ⚠ RoleCaptureStart try_send 失败",
      "[keyboard_input_trigger] (实验) role=Speak edge=Up",
      "[keyboard_input_trigger] (实验) → RoleCaptureStop",
      "[keyboard_input_trigger] ⚠ RoleCaptureStop try_send 失败",
  };
  // The tail comparison below subtracts from the end of the list, so the list must be long enough;
  // the extra one leaves room for at least one line before the tail.
  ASSERT_GE(all.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(want.size()), all.end()), want)
      << "a dropped start stays started, so the release still stops";
  // No generic drop line is queued for the loop.
  base::CapturedLines loop_lines;
  // A second capture is opened just before this call, so it holds what the runtime loop would
  // write about dropped commands and nothing from earlier. It must stay empty, or a drop would be
  // reported twice.
  model::runtime::write_dropped_command_lines(*receiver_);
  EXPECT_TRUE(loop_lines.lines().empty());

  // Toggle: the dropped start stays started, so the next press stops.
  for (std::size_t i = 0; i < filled; ++i) ASSERT_TRUE(receiver_->try_recv());
  trigger_->set_mode(VoiceTriggerMode::Toggle);
  // A mode change, like a binding change, is picked up at the next key, so an unbound key is
  // tapped to make it take effect before the channel is filled again.
  tap(kVkA);  // applies the mode
  while (sender_->try_send(model::runtime::user::ResumeInsert{}).sent()) {
  }
  desktop_.press(platform::os::kVkRMenu);
  desktop_.release(platform::os::kVkRMenu);
  // Reads the receiver directly, so the filler commands do not end up in commands_ and the stop
  // checked below comes from the last press.
  for (std::size_t i = 0; i < filled; ++i) ASSERT_TRUE(receiver_->try_recv());
  // Puts the flag at Recording for the final press and keeps it there whatever commands arrive.
  pin_flag(CaptureState::Recording);
  press(platform::os::kVkRMenu);
  EXPECT_EQ(commands_.back(), "Stop");
}

TEST_F(TriggerFixture, BusyHintDropIsSilent) {
  pin_flag(CaptureState::Busy);
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  // Fills the channel so the hint has nowhere to go. Unlike a start or stop, the lost hint leaves
  // just its own line and no failure warning.
  while (sender_->try_send(model::runtime::user::ResumeInsert{}).sent()) {
  }
  desktop_.press(platform::os::kVkRMenu);
  const auto all = lines();
  EXPECT_EQ(all.back(), "[keyboard_input_trigger] (实验) → RoleCaptureBusyHint（忙窗按键）");
  for (const auto& line : all) EXPECT_EQ(line.find("try_send"), std::string::npos) << line;
}

// ---------------------------------------------------------------- thread lifecycle

TEST_F(TriggerFixture, StopUnhooksAndEndsTheThread) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  ASSERT_NE(trigger_->thread_id(), 0u);
  // Two hooks are the observer's and the trigger's; after the stop the observer's remains, which
  // shows that the trigger removed its own and no other.
  EXPECT_EQ(desktop_.hook_count(), 2u);
  trigger_->stop();
  EXPECT_EQ(desktop_.hook_count(), 1u);
  // The exit line can be expected right after stop() returns, so stop() has to wait for the thread
  // to finish.
  EXPECT_EQ(lines().back(), "[keyboard_input_trigger] 触发钩子已卸载，线程退出");
  trigger_->stop();  // a second stop does nothing
  press(platform::os::kVkRMenu);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(TriggerFixture, HookThatCannotBeInstalledEndsOnlyTheThread) {
  input_.refuse_hooks = true;
  // Uses the unwrapped port, since the wrapper would refuse the observer's hook as well. For the
  // same reason start() cannot be used in this test.
  observer_.emplace(ports_.input, HookThread::Options{});
  KeyboardTriggerPorts ports{input_, ports_.windows, desktop_.self_process()};
  auto started = start_keyboard_input_trigger(ports, *sender_, VoiceTriggerMode::Hold, model::right_hand_profile(),
                                              flag_, env_of({}));
  // The hook is installed on the trigger's own thread, so a refusal there does not make the start
  // call fail; it appears in the log instead, and stop() must cope with a thread that has already
  // ended.
  ASSERT_TRUE(started);
  (*started)->stop();
  EXPECT_EQ(lines(), (std::vector<std::string>{"[keyboard_input_trigger] WH_KEYBOARD_LL 安装失败: " +
                                               platform::os::system_error_text(platform::os::kErrorAccessDenied)}));
}

// Hot updates from other threads while keys stream in; run under TSan.
TEST_F(TriggerFixture, HotUpdatesDuringAKeyStorm) {
  start(VoiceTriggerMode::Hold, model::right_hand_profile());
  std::atomic<bool> done{false};
  std::thread updater([&] {
    for (int i = 0; !done.load(); ++i) {
      // The divisors 2, 3 and 5 share no factor, so the settings drift against each other and the
      // full set of combinations repeats every 30 rounds.
      trigger_->set_bindings(i % 2 ? model::left_hand_profile() : model::right_hand_profile());
      trigger_->set_mode(i % 3 ? VoiceTriggerMode::Hold : VoiceTriggerMode::Toggle);
      trigger_->set_suspended(i % 5 == 0);
      std::this_thread::yield();
    }
  });
  // Each round sends eight events covering a single key from each profile and the right-hand
  // chord, so both listening paths are exercised as the bindings flip.
  for (int i = 0; i < 300; ++i) {
    tap(platform::os::kVkRMenu);
    tap(platform::os::kVkLMenu);
    press(platform::os::kVkRControl);
    press(platform::os::kVkRShift);
    release(platform::os::kVkRShift);
    release(platform::os::kVkRControl);
  }
  // The flag must be set before the join or the updater would loop forever, and the join comes
  // before stop() so that no setter is running while the trigger shuts down.
  done = true;
  updater.join();
  base::flush_realtime_lines();  // the storm may have filled the line buffer; the exit line must fit
  trigger_->stop();
  EXPECT_EQ(lines().back(), "[keyboard_input_trigger] 触发钩子已卸载，线程退出");
}

}  // namespace
}  // namespace voxella::desktop
