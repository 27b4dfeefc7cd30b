/*
 * Scripted key sequences are fed to a ChordState and its answers are compared, event by event,
 * with expected ChordStep values. A Scenario holds bindings, a trigger mode and a list of events;
 * run() builds one ChordState from it and sends the events through in order. Held keys and phase
 * carry over from one event to the next, so an expectation depends on the events before it, and
 * reordering a script changes its meaning. The last two tests skip the scripts and call ChordState
 * directly, to check which bindings it follows and what a rebuild or mode change forgets.
 */
#include "desktop/input/chord_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using model::Binding;
using model::BindingInput;
using model::InputBindings;
using K = model::KeyName;
using R = model::BindingRole;
using Mode = VoiceTriggerMode;

constexpr std::uint32_t kVolumeMute = 0xAD;
// The extended bit is part of the code the machine receives, so press and release must both use
// this constant to name the same key.
constexpr std::uint32_t kLeftWin = 0x5B | ChordState::kExtendedBit;

Binding key(K k, R role) { return {BindingInput::key(k), role}; }
Binding chord(K primary, K secondary, R role) { return {BindingInput::chord(primary, secondary), role}; }

ChordAction down(R role) { return {ChordActionKind::Down, role}; }
ChordAction up(R role) { return {ChordActionKind::Up, role}; }
ChordAction cancel(R role) { return {ChordActionKind::Cancel, role}; }

// Fills the action slots from the front and leaves the others at their default, so order counts:
// {cancel, down} puts Cancel in slot 0. at() checks the index, so a list longer than the slots
// throws.
ChordStep passes(std::initializer_list<ChordAction> actions = {}) {
  ChordStep step;
  std::size_t i = 0;
  for (const auto& action : actions) step.actions.at(i++) = action;
  return step;
}
ChordStep swallows(std::initializer_list<ChordAction> actions = {}) {
  ChordStep step = passes(actions);
  step.swallow = true;
  return step;
}
// Takes and returns the step by value, so the helpers nest: guarded(passes({up(role)})) is one
// expected answer.
ChordStep guarded(ChordStep step) {
  step.tap_guard = true;
  return step;
}
ChordStep replaying(ChordStep step, K key) {
  step.replay = key;
  return step;
}
const ChordStep kPass = passes();
const ChordStep kSwallow = swallows();

// The tests compare these texts instead of the structs, which makes a failure readable. A
// ChordStep field that is not printed here would go unchecked.
std::string describe(const ChordStep& step) {
  const auto action = [](const ChordAction& a) -> std::string {
    // Indexed by the number of the enumerator, so the order must follow ChordActionKind. The first
    // entry is never read, because None returns early, but it keeps the others in place.
    static constexpr std::string_view kKinds[] = {"none", "Down", "Up", "Cancel"};
    if (a.kind == ChordActionKind::None) return "none";
    return fmt::format("{}({})", kKinds[static_cast<int>(a.kind)], model::role_debug_name(a.role));
  };
  return fmt::format("swallow={} guard={} actions=[{}, {}] replay={}", step.swallow, step.tap_guard,
                     action(step.actions[0]), action(step.actions[1]),
                     step.replay ? std::string(model::key_debug_name(*step.replay)) : "none");
}

// One key event and what the machine must answer.
struct Event {
  // Down and Up use key, OtherDown and OtherUp use code. run() does not read the field that
  // belongs to the other pair.
  enum class Kind { Down, Up, OtherDown, OtherUp } kind;
  K key = K::RightAlt;
  std::uint32_t code = 0;
  ChordStep expected;
};
Event press(K k, ChordStep expected) { return {Event::Kind::Down, k, 0, expected}; }
Event release(K k, ChordStep expected) { return {Event::Kind::Up, k, 0, expected}; }
Event other_press(std::uint32_t code, ChordStep expected) { return {Event::Kind::OtherDown, K::RightAlt, code, expected}; }
// Takes no expectation: in these scripts the release of an other key passes without an action.
Event other_release(std::uint32_t code) { return {Event::Kind::OtherUp, K::RightAlt, code, kPass}; }

struct Scenario {
  std::string_view what;
  std::vector<Binding> bindings;
  Mode mode;
  std::vector<Event> events;
};

// A mismatch does not stop the script, so later failures of the same scenario can follow from the
// first one. The event number in the message counts from 0.
void run(const Scenario& s) {
  ChordState state(InputBindings{s.bindings}, s.mode);
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const Event& e = s.events[i];
    ChordStep got;
    switch (e.kind) {
      case Event::Kind::Down: got = state.key_down(e.key); break;
      case Event::Kind::Up: got = state.key_up(e.key); break;
      case Event::Kind::OtherDown: got = state.other_key_down(e.code); break;
      case Event::Kind::OtherUp: got = state.other_key_up(e.code); break;
    }
    EXPECT_EQ(describe(got), describe(e.expected)) << s.what << ", event " << i;
  }
}

// Toggle expects the same answers as Hold here, since a lone non-modifier key fires on its press
// in both. The repeat is swallowed without a second Down, and the last press shows that the
// machine is ready again after the release.
TEST(ChordMachine, SingleNonModifierKeyFiresOnPressInBothModes) {
  for (const Mode mode : {Mode::Hold, Mode::Toggle}) {
    run({"speak f9", {key(K::F9, R::Speak)}, mode,
         {
             press(K::F9, swallows({down(R::Speak)})),
             press(K::F9, kSwallow),  // key repeat
             release(K::F9, passes({up(R::Speak)})),
             press(K::F9, swallows({down(R::Speak)})),
         }});
  }
}

// A modifier may be the start of a shortcut, so its press reaches the application. Hold fires at
// once and takes it back with Cancel when another key follows; Toggle only arms and waits for the
// release. After a Cancel the release brings no Up, because the action has already ended. The
// guard depends on the key: Alt and right Shift get it when released after or with an action, left
// Ctrl does not.
TEST(ChordMachine, SingleModifierNeverSwallowsAndGivesWayToShortcuts) {
  const Scenario scenarios[] = {
      {"hold: Alt+Tab cancels, a new press fires only from a clear keyboard",
       {key(K::LeftAlt, R::Speak)},
       Mode::Hold,
       {
           press(K::LeftAlt, passes({down(R::Speak)})),
           press(K::LeftAlt, kPass),  // key repeat of a modifier passes
           press(K::Tab, passes({cancel(R::Speak)})),
           release(K::LeftAlt, kPass),
           press(K::LeftAlt, kPass),  // Tab still held: blocked
           release(K::LeftAlt, kPass),
           release(K::Tab, kPass),
           press(K::LeftAlt, passes({down(R::Speak)})),
           release(K::LeftAlt, guarded(passes({up(R::Speak)}))),
       }},
      {"toggle: fires on release with the tap guard",
       {key(K::LeftAlt, R::Speak)},
       Mode::Toggle,
       {
           press(K::LeftAlt, kPass),
           release(K::LeftAlt, guarded(passes({down(R::Speak)}))),
       }},
      {"toggle: Alt+Tab never fires",
       {key(K::LeftAlt, R::Speak)},
       Mode::Toggle,
       {
           press(K::LeftAlt, kPass),
           press(K::Tab, kPass),  // armed only: nothing to cancel
           release(K::Tab, kPass),
           release(K::LeftAlt, kPass),
       }},
      {"toggle: a Ctrl tap fires without the guard",
       {key(K::LeftCtrl, R::Ask), key(K::F1, R::Speak)},
       Mode::Toggle,
       {
           press(K::LeftCtrl, kPass),
           release(K::LeftCtrl, passes({down(R::Ask)})),
       }},
      {"hold: right Shift release is guarded",
       {key(K::RightShift, R::Translate), key(K::F1, R::Speak)},
       Mode::Hold,
       {
           press(K::RightShift, passes({down(R::Translate)})),
           release(K::RightShift, guarded(passes({up(R::Translate)}))),
       }},
  };
  for (const auto& s : scenarios) run(s);
}

// Ctrl passes because nobody knows yet whether Space will follow; Space is withheld once it
// completes the chord. Hold sends Down on that press and Up when the first of the two keys is
// released, while Toggle sends Down on that first release. A withheld press needs a withheld
// release, or the application would see Space go up without having gone down. Replaying the press
// reverses this.
TEST(ChordMachine, ModifierChordSwallowsOnlyItsSecondKey) {
  // Ctrl has no binding of its own here, so its press gives no action in either mode.
  const std::vector<Binding> ask_ctrl_space{key(K::F1, R::Speak), chord(K::LeftCtrl, K::Space, R::Ask)};
  const Scenario scenarios[] = {
      {"hold", ask_ctrl_space, Mode::Hold,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, swallows({down(R::Ask)})),
           press(K::Space, kSwallow),  // key repeat
           release(K::Space, swallows({up(R::Ask)})),
           release(K::LeftCtrl, kPass),
       }},
      {"hold, Ctrl released first", ask_ctrl_space, Mode::Hold,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, swallows({down(R::Ask)})),
           release(K::LeftCtrl, passes({up(R::Ask)})),
           release(K::Space, kSwallow),
       }},
      {"toggle, Space released first", ask_ctrl_space, Mode::Toggle,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, kSwallow),
           release(K::Space, swallows({down(R::Ask)})),
           release(K::LeftCtrl, kPass),
       }},
      {"toggle, Ctrl released first: the Space release stays withheld", ask_ctrl_space, Mode::Toggle,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, kSwallow),
           release(K::LeftCtrl, passes({down(R::Ask)})),
           release(K::Space, kSwallow),
           press(K::LeftCtrl, kPass),
           press(K::Space, kSwallow),  // the keyboard was clear: the chord works again
       }},
      {"Ctrl with a key of no chord blocks until all keys are up", ask_ctrl_space, Mode::Hold,
       {
           press(K::LeftCtrl, kPass),
           press(K::C, kPass),
           release(K::C, kPass),
           press(K::Space, kPass),  // still blocked: Ctrl never left
           release(K::Space, kPass),
           release(K::LeftCtrl, kPass),
           press(K::LeftCtrl, kPass),
           press(K::Space, swallows({down(R::Ask)})),
       }},
      {"a third key takes over a started chord and replays its second key", ask_ctrl_space, Mode::Hold,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, swallows({down(R::Ask)})),
           press(K::A, replaying(passes({cancel(R::Ask)}), K::Space)),
           release(K::Space, kPass),  // its press was replayed, so its release passes too
           release(K::A, kPass),
           release(K::LeftCtrl, kPass),
       }},
  };
  for (const auto& s : scenarios) run(s);
}

// Ctrl is both a binding and the start of a chord. Hold cannot wait to see which is meant, so
// Speak starts on Ctrl and Space then needs both action slots: Cancel first, so that Speak has
// ended before Ask starts.
TEST(ChordMachine, ChordUpgradesASingleModifierBinding) {
  const std::vector<Binding> bindings{key(K::LeftCtrl, R::Speak), chord(K::LeftCtrl, K::Space, R::Ask)};
  run({"hold: Cancel of speak, then Down of ask", bindings, Mode::Hold,
       {
           press(K::LeftCtrl, passes({down(R::Speak)})),
           press(K::Space, swallows({cancel(R::Speak), down(R::Ask)})),
           release(K::Space, swallows({up(R::Ask)})),
           release(K::LeftCtrl, kPass),
       }});
  // The final Ctrl release must not fire Speak, although a lone Ctrl tap would: completing the
  // chord used up the armed binding.
  run({"toggle: speak was only armed, the chord fires on release", bindings, Mode::Toggle,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, kSwallow),
           release(K::Space, swallows({down(R::Ask)})),
           release(K::LeftCtrl, kPass),
       }});
}

// These keys arrive as raw codes through other_key_down, but they count as held and take over just
// as Tab or A do. The first and last scenarios differ in timing: a chord still running is
// cancelled and its Space replayed, whereas one that has fired has nothing to cancel and its Space
// stays withheld.
TEST(ChordMachine, KeysThatAreNotBindableTakeOver) {
  const Scenario scenarios[] = {
      {"a media key during a started chord cancels and replays",
       {key(K::F1, R::Speak), chord(K::LeftCtrl, K::Space, R::Ask)},
       Mode::Hold,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, swallows({down(R::Ask)})),
           other_press(kVolumeMute, replaying(passes({cancel(R::Ask)}), K::Space)),
           other_press(kVolumeMute, kPass),  // key repeat
           release(K::Space, kPass),
           other_release(kVolumeMute),
           release(K::LeftCtrl, kPass),
           press(K::LeftCtrl, kPass),
           press(K::Space, swallows({down(R::Ask)})),
       }},
      {"the Windows key blocks a modifier binding",
       {key(K::LeftShift, R::Speak)},
       Mode::Hold,
       {
           other_press(kLeftWin, kPass),
           press(K::LeftShift, kPass),
           release(K::LeftShift, kPass),
           other_release(kLeftWin),
           press(K::LeftShift, passes({down(R::Speak)})),
       }},
      {"a media key after a toggle chord fired keeps its second key withheld",
       {key(K::F1, R::Speak), chord(K::LeftCtrl, K::Space, R::Ask)},
       Mode::Toggle,
       {
           press(K::LeftCtrl, kPass),
           press(K::Space, kSwallow),
           release(K::LeftCtrl, passes({down(R::Ask)})),
           other_press(kVolumeMute, kPass),  // no replay of a key whose chord already fired
           release(K::Space, kSwallow),
           other_release(kVolumeMute),
       }},
  };
  for (const auto& s : scenarios) run(s);
}

// Unlike the second key of a chord, a taken-over single key is not replayed. The application never
// saw F9 go down, so its release is withheld as well.
TEST(ChordMachine, TakenOverSingleKeyKeepsItsReleaseWithheld) {
  run({"speak f9 then a letter", {key(K::F9, R::Speak)}, Mode::Hold,
       {
           press(K::F9, swallows({down(R::Speak)})),
           press(K::A, passes({cancel(R::Speak)})),
           release(K::F9, kSwallow),
           release(K::A, kPass),
           press(K::F9, swallows({down(R::Speak)})),
       }});
  // With the order reversed, F9 is an ordinary key: press and release both pass and nothing fires
  // until the letter is up.
  run({"F9 while a letter is already held", {key(K::F9, R::Speak)}, Mode::Toggle,
       {
           press(K::A, kPass),
           press(K::F9, kPass),
           release(K::F9, kPass),
           release(K::A, kPass),
           press(K::F9, swallows({down(R::Speak)})),
       }});
}

// Of four bindings one is left. The Undo key and the Send chord fall out by role; the mouse button
// falls out by device, although its role, Ask, is followed elsewhere on keys.
TEST(ChordMachine, OnlyVoiceKeyboardBindingsAreFollowed) {
  const InputBindings bindings{{key(K::F1, R::Speak), key(K::F2, R::Undo), chord(K::LeftCtrl, K::Z, R::Send),
                                {BindingInput::mouse(model::MouseButton::Middle), R::Ask}}};
  EXPECT_EQ(voice_chord_bindings(bindings), (std::vector<ChordBinding>{{R::Speak, {K::F1, std::nullopt}}}));
  ChordState state(bindings, Mode::Hold);
  // F2 is bound, but not to a voice role, so the machine must let it through like an unbound key.
  EXPECT_EQ(describe(state.key_down(K::F2)), describe(kPass));
}

// One ChordState goes through the whole test, so each step starts from the state the previous one
// left.
TEST(ChordMachine, RebuildAndModeChangeReset) {
  const InputBindings f9{{key(K::F9, R::Speak)}};
  ChordState state(f9, Mode::Hold);
  // ASSERT, because the checks below mean nothing unless F9 has started.
  ASSERT_EQ(describe(state.key_down(K::F9)), describe(swallows({down(R::Speak)})));
  ASSERT_EQ(state.phase(), ChordPhase::Started);
  ASSERT_EQ(state.active(), (ChordBinding{R::Speak, {K::F9, std::nullopt}}));

  // The same voice bindings (an added undo binding does not count) keep the state.
  EXPECT_FALSE(state.rebuild(InputBindings{{key(K::F9, R::Speak), key(K::A, R::Undo)}}));
  EXPECT_EQ(state.phase(), ChordPhase::Started);

  // rebuild() answers true when the voice bindings differ, and then drops the running action; the
  // mode survives.
  EXPECT_TRUE(state.rebuild(InputBindings{{key(K::F10, R::Speak)}}));
  EXPECT_EQ(state.phase(), ChordPhase::Idle);
  EXPECT_EQ(state.mode(), Mode::Hold);
  // F9 was never released in this script. F10 fires only because the rebuild also forgot the held
  // keys; a remembered F9 would block it.
  EXPECT_EQ(describe(state.key_down(K::F10)), describe(swallows({down(R::Speak)})));

  // F10 is started at this point, so the Idle phase and the empty active binding below come from
  // the mode change.
  state.set_mode(Mode::Toggle);
  EXPECT_EQ(state.mode(), Mode::Toggle);
  EXPECT_EQ(state.phase(), ChordPhase::Idle);
  EXPECT_FALSE(state.active().has_value());
  // The held F10 was forgotten: its next press is a fresh press, not a repeat.
  EXPECT_EQ(describe(state.key_down(K::F10)), describe(swallows({down(R::Speak)})));
}

}  // namespace
}  // namespace voxella::desktop
