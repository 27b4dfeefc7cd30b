// The mouse trigger on the simulated desktop with a frozen clock: the buttons it swallows and
// passes, the commands it sends, its lines, the cells written from other threads, and the
// trigger-event mapping it shares with the global shortcuts.

#include "desktop/input/mouse_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"
#include "desktop/delivery/focus.h"
#include "desktop/input/trigger_event.h"
#include "support/capture_state_flag_access.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using model::runtime::CaptureState;
using model::runtime::CaptureStateFlagTestAccess;
using model::MouseMiddleRole;
using model::VoiceTriggerMode;
using platform::sim::AppMouseEvent;
using platform::sim::MouseButton;
using std::chrono::milliseconds;
using platform::testing::TempDir;

// Forwards to the simulated desktop's input, but can refuse the mouse hook on demand, so a test
// can reach the failed installation path. The flag is atomic so the test's thread can set it while
// another thread asks for the hook.
class RefusingInput final : public platform::testing::ForwardingInput {
 public:
  using ForwardingInput::ForwardingInput;
  platform::os::OsResult<platform::os::Hhook> set_mouse_hook(platform::os::MouseHookProc proc) override {
    // The refusal comes before the forwarding call, so a refused hook never reaches the simulated
    // desktop.
    if (refuse_hooks) return platform::os::os_error(platform::os::kErrorAccessDenied);
    return ForwardingInput::set_mouse_hook(std::move(proc));
  }
  std::atomic<bool> refuse_hooks{false};
};

AppMouseEvent down_of(MouseButton b) { return {b, false}; }
AppMouseEvent up_of(MouseButton b) { return {b, true}; }

// Plays the runtime as the keyboard trigger's suite does: drains the commands after each step
// and, unless the flag is pinned, moves the capture flag (Start records, Stop ends).
class MouseFixture : public ::testing::Test {
 protected:
  // The window opened in the body gives the desktop a front application from the start, which both
  // the focus snapshot and the recorded application mouse events depend on.
  MouseFixture() : root_("mouse-trigger"), desktop_(platform::sim::DesktopOptions{root_.path()}), ports_(desktop_.ports()),
                   input_(ports_.input) {
    auto [sender, receiver] = model::runtime::make_runtime_channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    app_ = desktop_.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
  }
  // The order matters: ending the trigger first lets it write its last lines, and the flush then
  // moves them out while captured_ still exists. The members go only after this body, so none of
  // these lines leak into the next test.
  ~MouseFixture() override {
    trigger_.reset();
    base::flush_realtime_lines();
  }

  // ASSERT_TRUE returns only from this helper, not from the test that called it. The `available`
  // callback holds `this`, so the trigger must not outlive the fixture.
  void start(bool enabled, VoiceTriggerMode mode, MouseMiddleRole role = MouseMiddleRole::Gesture) {
    // The post-insert check: a live insertion into `insert_target_` within the last 5 s.
    SendActionAvailable available = [this](const model::FocusSnapshot& front) {
      // An empty target fails first, so it is never dereferenced. The comparison is strict: an
      // insertion aged 4.999 s still counts, one aged exactly 5 s does not.
      return insert_target_ && front == *insert_target_ && base::Clock::now() - inserted_at_ < std::chrono::seconds{5};
    };
    auto started = start_mouse_trigger({input_, ports_.windows}, *sender_, available, enabled, mode, role, flag_);
    ASSERT_TRUE(started) << started.error();
    trigger_ = std::move(*started);
  }

  // Ties the insertion to the window in front at this moment. The clock is frozen, so the
  // insertion stays fresh until a test advances the clock, however long the test really runs.
  void inserted_into_front() {
    insert_target_ = capture_focus_snapshot(ports_.windows);
    inserted_at_ = base::Clock::now();
  }

  // press() and release() go through step(), which empties the channel. Tests that need a full
  // channel, or want to leave commands queued, call desktop_ directly instead.
  void press(MouseButton b) { step([&] { desktop_.mouse_press(b); }); }
  void release(MouseButton b) { step([&] { desktop_.mouse_release(b); }); }
  void click(MouseButton b) {
    press(b);
    release(b);
  }

  template <class F>
  void step(F&& act) {
    // The draining below does not wait, so it sees just the commands already queued when act()
    // returns.
    act();
    for (;;) {
      auto command = receiver_->try_recv();
      if (!command) break;
      commands_.push_back(describe(*command));
      // With a pinned flag the command is still recorded but has no effect on the state.
      if (pinned_) continue;
      // This feedback is what makes the next press behave differently. In toggle mode the first
      // press queues a start, the flag becomes Recording here, and the second press then sends a
      // stop, which sets the flag back to NoTask.
      if (command->is<model::runtime::user::RoleCaptureStart>()) set_flag(CaptureState::Recording);
      if (command->is<model::runtime::user::RoleCaptureStop>()) set_flag(CaptureState::NoTask);
    }
  }

  // Turns a command into a short text so that whole sequences can be compared as string lists.
  // "Start(Speak)" is fixed text for any RoleCaptureStart. A kind not listed here falls back to
  // its label, so an unexpected command is still readable in a failure.
  static std::string describe(const model::runtime::RuntimeCommand& command) {
    using namespace model::runtime::user;
    if (command.is<RoleCaptureStart>()) return "Start(Speak)";
    if (command.is<RoleCaptureStop>()) return "Stop";
    if (command.is<RoleCaptureBusyHint>()) return "BusyHint";
    if (command.is<ThirdKeyDown>()) return "ThirdKeyDown";
    if (command.is<ThirdKeyUp>()) return "ThirdKeyUp";
    if (command.is<SendActionPressed>()) return "SendActionPressed";
    return std::string(model::runtime::kind_label(command));
  }

  void set_flag(CaptureState state) { CaptureStateFlagTestAccess::store(flag_, state); }
  // Holds the flag at one value for the rest of the test, whatever commands the trigger sends.
  // Nothing unpins it; each test gets a fresh fixture.
  void pin_flag(CaptureState state) {
    pinned_ = true;
    set_flag(state);
  }
  // Works from any fill level. An empty channel takes exactly its capacity in fillers; a partly
  // filled one refuses earlier and ends the loop. Either way the next try_send finds no room.
  void fill_channel() {
    const model::runtime::RuntimeCommand filler{model::runtime::user::ResumeInsert{}};
    for (std::size_t i = 0; i < model::runtime::kRuntimeChannelCapacity; ++i) {
      if (!sender_->try_send(filler).sent()) break;
    }
  }

  // The trigger's lines (its own and the mapping's), in order.
  std::vector<std::string> lines() {
    // The lines are queued before they are written, so without this flush the latest ones could be
    // missing from the capture.
    base::flush_realtime_lines();
    std::vector<std::string> out;
    for (auto& line : captured_.lines()) {
      // Keeps lines from other components out of the comparisons.
      if (line.starts_with("[mouse_trigger]") || line.starts_with("[trigger]")) out.push_back(line);
    }
    return out;
  }

  // Declared first, so time is frozen before the other members are built and stays frozen until
  // they are gone.
  base::FrozenClock clock_;
  // The flush is written as a member initializer because members are built in declaration order
  // and it has to run before captured_ starts capturing. Moving it below captured_ would let old
  // lines in.
  int flushed_ = (base::flush_realtime_lines(), 0);  // an earlier test's lines stay out
  base::CapturedLines captured_;
  // This member and the three after it must keep their order: the desktop is built on the
  // directory's path, the ports come from the desktop, and input_ wraps the input port.
  TempDir root_;
  platform::sim::SimDesktop desktop_;
  platform::os::OsPorts ports_;
  RefusingInput input_;
  platform::os::Hwnd app_ = 0;
  // Both channel ends are optional because they come as a pair from one call in the constructor's
  // body, after the members are initialized.
  std::optional<model::runtime::RuntimeSender> sender_;
  std::optional<model::runtime::RuntimeReceiver> receiver_;
  model::runtime::CaptureStateFlag flag_;
  bool pinned_ = false;
  std::optional<model::FocusSnapshot> insert_target_;
  base::Clock::time_point inserted_at_{};
  std::unique_ptr<MouseTrigger> trigger_;
  std::vector<std::string> commands_;
};

// ---------------------------------------------------------------- buttons

struct ButtonCase {
  // One row of the table. `clicks` counts press and release pairs, `commands` is what the runtime
  // should receive, and `reached` is what the application should still see; an empty `reached`
  // means both edges were swallowed.
  std::string name;
  bool enabled;
  VoiceTriggerMode mode;
  MouseMiddleRole role;
  MouseButton button;
  int clicks;
  std::vector<std::string> commands;
  std::vector<AppMouseEvent> reached;
};

// The rows share one fixture, so the loop has to clear what a row leaves behind: the trigger, the
// recorded commands and the capture flag.
TEST_F(MouseFixture, ButtonTable) {
  using V = std::vector<std::string>;
  using R = std::vector<AppMouseEvent>;
  const auto X1 = MouseButton::X1;
  const auto M = MouseButton::Middle;
  const std::vector<ButtonCase> cases{
      {"disabled: every button reaches the application", false, VoiceTriggerMode::Toggle, MouseMiddleRole::Dictation,
       X1, 1, V{}, R{down_of(X1), up_of(X1)}},
      {"disabled middle", false, VoiceTriggerMode::Toggle, MouseMiddleRole::Gesture, M, 1, V{}, R{down_of(M), up_of(M)}},
      {"disabled X2", false, VoiceTriggerMode::Toggle, MouseMiddleRole::Gesture, MouseButton::X2, 1, V{},
       R{down_of(MouseButton::X2), up_of(MouseButton::X2)}},
      {"X1 toggle: press starts, next press stops, both edges swallowed", true, VoiceTriggerMode::Toggle,
       MouseMiddleRole::Gesture, X1, 2, V{"Start(Speak)", "Stop"}, R{}},
      {"X1 hold: press starts, release stops", true, VoiceTriggerMode::Hold, MouseMiddleRole::Gesture, X1, 1,
       V{"Start(Speak)", "Stop"}, R{}},
      {"middle gesture: third-key down and up, swallowed", true, VoiceTriggerMode::Toggle, MouseMiddleRole::Gesture, M,
       1, V{"ThirdKeyDown", "ThirdKeyUp"}, R{}},
      {"middle dictation, toggle: like X1", true, VoiceTriggerMode::Toggle, MouseMiddleRole::Dictation, M, 2,
       V{"Start(Speak)", "Stop"}, R{}},
      {"middle dictation, hold: like X1", true, VoiceTriggerMode::Hold, MouseMiddleRole::Dictation, M, 1,
       V{"Start(Speak)", "Stop"}, R{}},
      {"left and right buttons are never touched", true, VoiceTriggerMode::Toggle, MouseMiddleRole::Gesture,
       MouseButton::Left, 1, V{}, R{down_of(MouseButton::Left), up_of(MouseButton::Left)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // start() creates the new trigger before it replaces the old one, so without this reset two
    // triggers would exist at once and both could react.
    trigger_.reset();
    commands_.clear();
    set_flag(CaptureState::NoTask);
    // The desktop's event list grows across rows and is not cleared, so each row compares only
    // what it added. The three disabled rows add two events each, so the fourth row begins at 6
    // and expects nothing after that.
    const std::size_t before = desktop_.app_mouse_events().size();
    start(c.enabled, c.mode, c.role);
    for (int i = 0; i < c.clicks; ++i) click(c.button);
    EXPECT_EQ(commands_, c.commands);
    const auto all = desktop_.app_mouse_events();
    EXPECT_EQ(R(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.reached);
  }
}

// In toggle mode only presses act. The release leaves the recording running, so the command list
// must look the same before and after it.
TEST_F(MouseFixture, ToggleReleaseSendsNothing) {
  start(true, VoiceTriggerMode::Toggle);
  press(MouseButton::X1);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  release(MouseButton::X1);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
}

TEST_F(MouseFixture, GestureWritesTheTriggerLines) {
  start(true, VoiceTriggerMode::Toggle, MouseMiddleRole::Gesture);
  click(MouseButton::Middle);
  const auto all = lines();
  // Only the last two lines are compared, because the trigger's start lines come before them. The
  // size check below keeps `end() - 2` inside the list.
  const std::vector<std::string> tail{"[trigger] Mouse ThirdKeyDown -> third_key_down",
                                      "[trigger] Mouse ThirdKeyUp -> third_key_up"};
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), tail);
}

TEST_F(MouseFixture, StartLinesAndNoLineForSentCommands) {
  start(true, VoiceTriggerMode::Toggle, MouseMiddleRole::Dictation);
  click(MouseButton::X1);
  click(MouseButton::X1);
  auto all = lines();
  // Both lists are sorted so that the test does not depend on which start line is written first.
  // Comparing the full list also shows that the start and stop sent by the two clicks wrote no
  // line of their own.
  std::sort(all.begin(), all.end());
  std::vector<std::string> want{"[mouse_trigger] WH_MOUSE_LL 钩子已安装",
                                "[mouse_trigger] 鼠标钩子线程已启动 enabled=true middle_role=Dictation"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

// ---------------------------------------------------------------- the send button

TEST_F(MouseFixture, SendButtonOnlyWithinTheInsertionWindow) {
  start(true, VoiceTriggerMode::Toggle);
  const auto X2 = MouseButton::X2;

  click(X2);  // nothing inserted yet
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(desktop_.app_mouse_events(), (std::vector<AppMouseEvent>{down_of(X2), up_of(X2)}));

  // From here the front window matches the insertion target, so the next press is taken as a send
  // action.
  inserted_into_front();
  click(X2);
  EXPECT_EQ(commands_, (std::vector<std::string>{"SendActionPressed"}));
  EXPECT_EQ(desktop_.app_mouse_events().back(), up_of(X2)) << "the press is swallowed, the release passes";
  // Two events from the first click plus the one release that passed make 3. Unlike X1, the send
  // button's release is not swallowed with its press.
  EXPECT_EQ(desktop_.app_mouse_events().size(), 3u);
  EXPECT_EQ(lines().back(), "[trigger] Mouse SendShortPress -> send_action");

  // Another window in front.
  const platform::os::Hwnd other = desktop_.open_app("C:\\Apps\\Mail.exe", "Inbox - Mail");
  // The insertion is still fresh, but the front window is no longer its target, so both edges pass
  // and the count goes from 3 to 5.
  click(X2);
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_EQ(desktop_.app_mouse_events().size(), 5u);

  // Back in front, but the insertion is 5 s old.
  desktop_.focus(app_);
  // The window is back in front, so age is now the only reason to refuse. With the clock frozen
  // the age is exactly 5 s, which the strict comparison rejects, and the count goes from 5 to 7.
  clock_.advance(std::chrono::seconds{5});
  click(X2);
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_EQ(desktop_.app_mouse_events().size(), 7u);
  (void)other;
}

TEST_F(MouseFixture, RefusedSendPassesTheClickWithoutALine) {
  start(true, VoiceTriggerMode::Toggle);
  inserted_into_front();
  fill_channel();
  const std::size_t lines_before = lines().size();
  // Clicks on the desktop directly, since click() would drain the fillers between the press and
  // the release. The mapping writes its line although the command then finds no room, and the
  // press goes to the application instead of being lost.
  desktop_.click(MouseButton::X2);
  EXPECT_EQ(desktop_.app_mouse_events(), (std::vector<AppMouseEvent>{down_of(MouseButton::X2), up_of(MouseButton::X2)}));
  const auto all = lines();
  ASSERT_EQ(all.size(), lines_before + 1);
  EXPECT_EQ(all.back(), "[trigger] Mouse SendShortPress -> send_action") << "only the mapping's line";
}

// ---------------------------------------------------------------- flags and modes

TEST_F(MouseFixture, RecordingStartedElsewhereIsStoppedByAPress) {
  // The flag says Recording before the trigger exists, so the trigger holds no role of its own.
  // The press sends the stop, and the hold-mode release must not send a second one.
  pin_flag(CaptureState::Recording);
  start(true, VoiceTriggerMode::Hold);
  click(MouseButton::X1);
  EXPECT_EQ(commands_, (std::vector<std::string>{"Stop"})) << "the release of a foreign recording does nothing";
}

// The hint belongs to the press alone; the release adds nothing. Both edges are swallowed even
// though no recording starts, so the application does not see a stray click.
TEST_F(MouseFixture, BusyRuntimeGetsAHint) {
  pin_flag(CaptureState::Busy);
  start(true, VoiceTriggerMode::Hold);
  click(MouseButton::X1);
  EXPECT_EQ(commands_, (std::vector<std::string>{"BusyHint"}));
  EXPECT_TRUE(desktop_.app_mouse_events().empty());
}

TEST_F(MouseFixture, ModeChangeMidRecordingClearsTheRoleSilently) {
  start(true, VoiceTriggerMode::Hold);
  press(MouseButton::X1);
  ASSERT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  // The flag is Recording here, set when step() saw the start, so only the role dropped by the
  // mode change explains why the release is silent. That release is still swallowed, because its
  // press was.
  trigger_->set_mode(VoiceTriggerMode::Toggle);
  release(MouseButton::X1);  // hold would stop here; the cleared role sends nothing
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  EXPECT_TRUE(desktop_.app_mouse_events().empty());
}

TEST_F(MouseFixture, SuspendedPassesEverythingAndKeepsTheRole) {
  start(true, VoiceTriggerMode::Toggle, MouseMiddleRole::Gesture);
  press(MouseButton::X1);
  release(MouseButton::X1);
  ASSERT_EQ(commands_, (std::vector<std::string>{"Start(Speak)"}));
  trigger_->set_suspended(true);
  // Three buttons with two edges each give the 6 events expected below, while the command count
  // stays at the 1 from before the suspension.
  for (auto b : {MouseButton::X1, MouseButton::X2, MouseButton::Middle}) click(b);
  EXPECT_EQ(desktop_.app_mouse_events().size(), 6u);
  EXPECT_EQ(commands_.size(), 1u);
  trigger_->set_suspended(false);
  press(MouseButton::X1);  // the role capture survived: this press stops
  EXPECT_EQ(commands_, (std::vector<std::string>{"Start(Speak)", "Stop"}));
  auto all = lines();
  EXPECT_NE(std::find(all.begin(), all.end(), "[mouse_trigger] 已挂起"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "[mouse_trigger] 已恢复"), all.end());
}

// ---------------------------------------------------------------- a full channel

TEST_F(MouseFixture, FullChannelWritesTheStartAndStopLines) {
  // The start cannot be sent and nothing drains the channel, so the flag stays NoTask throughout.
  // The stop on release therefore comes from the trigger's own memory of having started.
  start(true, VoiceTriggerMode::Hold);
  fill_channel();
  desktop_.click(MouseButton::X1);
  const auto all = lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"[mouse_trigger] ⚠ RoleCaptureStart try_send 失败（channel 满/关）",
                                      "[mouse_trigger] ⚠ RoleCaptureStop try_send 失败（channel 满/关）"}))
      << "a dropped start stays started, so the release still stops";
  EXPECT_TRUE(desktop_.app_mouse_events().empty());
  // No generic drop line is queued for the loop.
  base::CapturedLines loop_lines;
  // The trigger has already written its own lines for the two dropped commands, so the receiver's
  // report of drops must stay empty. Otherwise one drop would be logged twice.
  model::runtime::write_dropped_command_lines(*receiver_);
  EXPECT_TRUE(loop_lines.lines().empty());
}

TEST_F(MouseFixture, DroppedBusyHintIsSilent) {
  pin_flag(CaptureState::Busy);
  start(true, VoiceTriggerMode::Hold);
  fill_channel();
  desktop_.click(MouseButton::X1);
  // The failure lines for start and stop contain this text; a lost hint must not add one.
  for (const auto& line : lines()) EXPECT_EQ(line.find("try_send"), std::string::npos) << line;
}

TEST_F(MouseFixture, DroppedGesturePressLetsItsReleaseThroughToo) {
  start(true, VoiceTriggerMode::Hold, MouseMiddleRole::Gesture);
  fill_channel();
  desktop_.mouse_press(MouseButton::Middle);
  // Empties the channel so that a ThirdKeyUp would fit. Its absence below then shows that the
  // release follows its press's fate, not the room left.
  while (receiver_->try_recv()) {
  }
  desktop_.mouse_release(MouseButton::Middle);  // there is room now, but its press was not taken
  EXPECT_EQ(desktop_.app_mouse_events(),
            (std::vector<AppMouseEvent>{down_of(MouseButton::Middle), up_of(MouseButton::Middle)}));
  EXPECT_FALSE(receiver_->try_recv()) << "no ThirdKeyUp without its ThirdKeyDown";

  // A taken press still swallows its release, even when the release's command is dropped.
  desktop_.mouse_press(MouseButton::Middle);
  // The press's command already occupies one slot, so filling stops early at the first refusal.
  // The event count then stays at 2: neither edge of the second click reached the application.
  fill_channel();
  desktop_.mouse_release(MouseButton::Middle);
  EXPECT_EQ(desktop_.app_mouse_events().size(), 2u);
}

// ---------------------------------------------------------------- handles and the thread

TEST_F(MouseFixture, DisabledHandleTakesWritesAndInstallsNothing) {
  // Gives a handle with the same setters but no hook and no thread. It begins suspended and
  // disabled, and writes only change what its getters return.
  auto handle = run_mouse_trigger_disabled(input_);
  EXPECT_EQ(desktop_.hook_count(), 0u);
  EXPECT_TRUE(handle->suspended());
  EXPECT_FALSE(handle->enabled());
  EXPECT_EQ(handle->thread_id(), 0u);
  EXPECT_EQ(handle->mode(), VoiceTriggerMode::Toggle);
  EXPECT_EQ(handle->middle_role(), MouseMiddleRole::Gesture);
  handle->set_enabled(true);
  handle->set_mode(VoiceTriggerMode::Hold);
  handle->set_middle_role(MouseMiddleRole::Dictation);
  handle->set_suspended(false);
  EXPECT_TRUE(handle->enabled());
  EXPECT_EQ(handle->mode(), VoiceTriggerMode::Hold);
  EXPECT_EQ(handle->middle_role(), MouseMiddleRole::Dictation);
  handle->stop();
  // The handle is now enabled and resumed, yet the click does nothing, because no hook exists to
  // see it. In the lines below the mode change leaves no trace, while the other three writes do.
  click(MouseButton::X1);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[mouse_trigger] 以禁用模式运行（无鼠标钩子）",
                                               "[mouse_trigger] enabled=true", "[mouse_trigger] middle_role=Dictation",
                                               "[mouse_trigger] 已恢复"}));
}

TEST_F(MouseFixture, HookThatCannotBeInstalledEndsOnlyTheThread) {
  // Must be set before start(). Starting still succeeds, as start() asserts; the failed hook shows
  // up only as a line.
  input_.refuse_hooks = true;
  start(true, VoiceTriggerMode::Hold);
  trigger_->set_enabled(false);  // the cells stay writable
  trigger_->stop();
  const auto all = lines();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "[mouse_trigger] WH_MOUSE_LL 安装失败: " + platform::os::system_error_text(platform::os::kErrorAccessDenied)),
            all.end());
  // The unhook line belongs to a thread that had a hook, so it must be absent here.
  EXPECT_EQ(std::find(all.begin(), all.end(), "[mouse_trigger] 钩子已卸载，线程退出"), all.end());
}

TEST_F(MouseFixture, StopUnhooksAndEndsTheThread) {
  start(true, VoiceTriggerMode::Toggle);
  EXPECT_EQ(desktop_.hook_count(), 1u);
  trigger_->stop();
  // The count is read right after stop(), so stop() must not return before the hook is gone. The
  // second stop() below checks that repeating it does no harm.
  EXPECT_EQ(desktop_.hook_count(), 0u);
  EXPECT_EQ(lines().back(), "[mouse_trigger] 钩子已卸载，线程退出");
  trigger_->stop();
  click(MouseButton::X1);
  EXPECT_TRUE(commands_.empty());
}

// Cell writes from another thread while buttons and moves stream in; run under TSan.
TEST_F(MouseFixture, CellWritesDuringAButtonStorm) {
  start(true, VoiceTriggerMode::Hold);
  // Makes the X2 clicks take the send path whenever the trigger is enabled and not suspended, so
  // the storm covers that branch as well.
  inserted_into_front();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The periods 3, 2, 5 and 7 share no factor, so the mix of settings repeats only after 210
    // rounds. At i = 0 the trigger is set to toggle, dictation, suspended and disabled at once.
    // The commands sent depend on timing, so the test does not check them.
    for (int i = 0; !done.load(); ++i) {
      trigger_->set_mode(i % 3 ? VoiceTriggerMode::Hold : VoiceTriggerMode::Toggle);
      trigger_->set_middle_role(i % 2 ? MouseMiddleRole::Gesture : MouseMiddleRole::Dictation);
      trigger_->set_suspended(i % 5 == 0);
      trigger_->set_enabled(i % 7 != 0);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 300; ++i) {
    click(MouseButton::X1);
    click(MouseButton::Middle);
    desktop_.mouse_move(1, 0);
    click(MouseButton::X2);
  }
  done = true;
  // The writer must be finished before stop(); a later cell write could add a line after the exit
  // line that is expected to be last.
  writer.join();
  base::flush_realtime_lines();
  trigger_->stop();
  EXPECT_EQ(lines().back(), "[mouse_trigger] 钩子已卸载，线程退出");
}

// ---------------------------------------------------------------- the mapping

TEST(TriggerEventMapping, AllSevenEvents) {
  struct Case {
    TriggerEvent event;
    std::string line;
    // Empty when the event maps to no command. SendLongPress is such a case: it still writes its
    // line, ending in "unassigned".
    std::optional<std::string_view> label;
  };
  const std::vector<Case> cases{
      {TriggerEvent::MainDown, "[trigger] Keyboard MainDown -> primary_trigger_down", "user.main_key_down"},
      {TriggerEvent::MainUp, "[trigger] Keyboard MainUp -> primary_trigger_up", "user.main_key_up"},
      {TriggerEvent::ThirdKeyDown, "[trigger] Keyboard ThirdKeyDown -> third_key_down", "user.third_key_down"},
      {TriggerEvent::ThirdKeyUp, "[trigger] Keyboard ThirdKeyUp -> third_key_up", "user.third_key_up"},
      {TriggerEvent::SendShortPress, "[trigger] Keyboard SendShortPress -> send_action", "user.send_action_pressed"},
      {TriggerEvent::SendLongPress, "[trigger] Keyboard SendLongPress -> unassigned", std::nullopt},
      {TriggerEvent::UndoShortPress, "[trigger] Keyboard UndoShortPress -> undo_draft", "user.undo_key_pressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    base::flush_realtime_lines();
    base::CapturedLines captured;
    const auto command = trigger_event_to_command(TriggerSource::Keyboard, c.event);
    // The first flush keeps older lines out of the capture, and this one brings the mapping's line
    // in.
    base::flush_realtime_lines();
    EXPECT_EQ(captured.lines(), (std::vector<std::string>{c.line}));
    // This has to be fatal: if a command came back for a row without a label, `*c.label` below
    // would read an empty optional.
    ASSERT_EQ(command.has_value(), c.label.has_value());
    if (command) {
      EXPECT_EQ(model::runtime::kind_label(*command), *c.label);
    }
  }
  EXPECT_EQ(debug_name(TriggerSource::ExternalHardware), "ExternalHardware");
}

}  // namespace
}  // namespace voxella::desktop
