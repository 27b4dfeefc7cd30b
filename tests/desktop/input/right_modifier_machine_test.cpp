/*
 * Drives the right-modifier state machine with tables of key and timer events and checks what each
 * step returns: whether the key is swallowed, up to two role edges, and what to do with the leader
 * timer. The machine has no clock here; the tests hand it the elapsed delay as an event, so they
 * need no waiting and no hook. State lives in a struct that must be reset before use and is
 * carried from step to step, so the order of events in a table matters. Expected and actual steps
 * are compared as text.
 */
#include "desktop/input/right_modifier_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using R = model::BindingRole;
using T = TriggerKeyType;
using Timer = LeaderTimerAction;

RoleEdge dn(R role) { return {KeyEdge::Down, role}; }
RoleEdge up(R role) { return {KeyEdge::Up, role}; }

// Builds an expected step. Slots without an edge stay empty, and `at` throws if a table lists more
// edges than a step can hold.
ModifierStep result(bool swallow, std::vector<RoleEdge> edges, Timer timer) {
  ModifierStep step;
  step.swallow = swallow;
  for (std::size_t i = 0; i < edges.size(); ++i) step.edges.at(i) = edges[i];
  step.timer = timer;
  return step;
}
ModifierStep swallows(std::vector<RoleEdge> edges = {}, Timer timer = Timer::None) {
  return result(true, std::move(edges), timer);
}
// Takes no timer argument because none of the passing steps expected here touch the timer.
ModifierStep passes(std::vector<RoleEdge> edges = {}) { return result(false, std::move(edges), Timer::None); }

// Comparing this text instead of the structs makes a failure name the roles and edges that differ.
std::string describe(const ModifierStep& step) {
  const auto edge = [](const std::optional<RoleEdge>& e) -> std::string {
    if (!e) return "none";
    return fmt::format("{} {}", key_edge_debug_name(e->edge), model::role_debug_name(e->role));
  };
  // Indexed by the enum's numeric value, so the order must match LeaderTimerAction: none, start,
  // kill.
  static constexpr std::string_view kTimers[] = {"none", "start leader", "kill leader"};
  return fmt::format("swallow={} edges=[{}, {}] timer={}", step.swallow, edge(step.edges[0]), edge(step.edges[1]),
                     kTimers[static_cast<int>(step.timer)]);
}

struct Event {
  ModifierEvent event;
  T key;
  ModifierStep expected;
};
Event press(T key, ModifierStep expected) { return {ModifierEvent::Down, key, expected}; }
Event release(T key, ModifierStep expected) { return {ModifierEvent::Up, key, expected}; }
// The timer event concerns no key; the key given here only fills the parameter.
Event leader(ModifierStep expected) { return {ModifierEvent::LeaderElapsed, T::SpeakSlot, expected}; }

// One run through the machine from a freshly reset state. `final_phase` is checked after the last
// event, which catches a phase left behind even when the returned steps were right.
struct Scenario {
  std::string_view what;
  bool ask_bound_to_right_ctrl;
  std::vector<Event> events;
  RightCtrlPhase final_phase;
};

TEST(RightModifierMachine, ResolvesRightCtrlAndTheTranslateChord) {
  // Right Ctrl is ambiguous when pressed, so its press is swallowed and starts the delay. Elapsing
  // gives ask, an early release gives ask down and up in one step, and right Shift turns it into
  // translate and kills the timer. When Shift is already held there is no ambiguity: Ctrl gives
  // translate at once with no timer. That Shift press had reached the application, so its release
  // passes too, and translate ends with Ctrl.
  const Scenario scenarios[] = {
      {"right Ctrl held past the leader delay starts ask",
       true,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           press(T::RightCtrl, swallows()),  // key repeat
           leader(passes({dn(R::Ask)})),
           release(T::RightCtrl, swallows({up(R::Ask)})),
       },
       RightCtrlPhase::Idle},
      {"right Ctrl tapped within the delay is a whole ask press",
       true,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           release(T::RightCtrl, swallows({dn(R::Ask), up(R::Ask)}, Timer::Kill)),
           leader(passes()),  // a late tick finds nothing pending
       },
       RightCtrlPhase::Idle},
      {"without ask on right Ctrl a tap gives nothing",
       false,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           release(T::RightCtrl, swallows({}, Timer::Kill)),
       },
       RightCtrlPhase::Idle},
      {"without ask on right Ctrl the delay ends in CtrlHeld, and Shift still makes translate",
       false,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           leader(passes()),
           press(T::RightShift, swallows({dn(R::Translate)}, Timer::Kill)),
           release(T::RightShift, swallows({up(R::Translate)})),
           release(T::RightCtrl, swallows()),
       },
       RightCtrlPhase::Idle},
      {"Ctrl then Shift: translate ends with the Shift release",
       true,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           press(T::RightShift, swallows({dn(R::Translate)}, Timer::Kill)),
           press(T::RightShift, swallows()),  // key repeat
           leader(passes()),                  // a tick that raced the kill
           release(T::RightShift, swallows({up(R::Translate)})),
           release(T::RightCtrl, swallows()),
       },
       RightCtrlPhase::Idle},
      {"Ctrl then Shift: translate ends with the Ctrl release, once",
       true,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           press(T::RightShift, swallows({dn(R::Translate)}, Timer::Kill)),
           release(T::RightCtrl, swallows({up(R::Translate)})),
           release(T::RightShift, swallows()),
       },
       RightCtrlPhase::Idle},
      {"Shift then Ctrl: the Shift press reaches the application",
       true,
       {
           press(T::RightShift, passes()),
           press(T::RightCtrl, swallows({dn(R::Translate)})),
           release(T::RightShift, passes()),
           release(T::RightCtrl, swallows({up(R::Translate)})),
       },
       RightCtrlPhase::Idle},
      {"right Shift alone is never touched",
       true,
       {
           press(T::RightShift, passes()),
           release(T::RightShift, passes()),
       },
       RightCtrlPhase::Idle},
      {"Shift after ask started is a plain Shift",
       true,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           leader(passes({dn(R::Ask)})),
           press(T::RightShift, passes()),
           release(T::RightShift, passes()),
           release(T::RightCtrl, swallows({up(R::Ask)})),
       },
       RightCtrlPhase::Idle},
      {"a right Ctrl release without its press passes",
       true,
       {release(T::RightCtrl, passes())},
       RightCtrlPhase::Idle},
      {"still holding right Ctrl after the delay",
       true,
       {
           press(T::RightCtrl, swallows({}, Timer::Start)),
           leader(passes({dn(R::Ask)})),
           leader(passes()),
       },
       RightCtrlPhase::AskActive},
  };
  for (const auto& s : scenarios) {
    ModifierTriggerState state;
    reset_modifier_trigger(state, s.ask_bound_to_right_ctrl);
    for (std::size_t i = 0; i < s.events.size(); ++i) {
      // The event's index goes into the message because the same key and event can occur several
      // times in one row.
      const Event& e = s.events[i];
      EXPECT_EQ(describe(step_modifier_trigger(state, e.event, e.key)), describe(e.expected))
          << s.what << ", event " << i;
    }
    EXPECT_EQ(state.phase, s.final_phase) << s.what;
  }
}

// Slot keys need no delay: the press gives the role's down edge at once, a key repeat is swallowed
// without an edge, and the release gives the up edge. A release with no press before it passes, so
// the application does not lose a key-up it may be waiting for.
TEST(RightModifierMachine, SlotKeysGiveOneEdgePerPressAndRelease) {
  struct Case {
    T key;
    R role;
  };
  const Case cases[] = {{T::SpeakSlot, R::Speak}, {T::AskSlot, R::Ask}, {T::TranslateSlot, R::Translate}};
  for (const auto& c : cases) {
    ModifierTriggerState state;
    reset_modifier_trigger(state, true);
    const std::string role(model::role_debug_name(c.role));
    EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Up, c.key)), describe(passes()))
        << role << ": release whose press was not seen";
    EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Down, c.key)), describe(swallows({dn(c.role)})))
        << role;
    EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Down, c.key)), describe(swallows()))
        << role << ": key repeat";
    EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Up, c.key)), describe(swallows({up(c.role)})))
        << role;
    // The first release cleared the pressed state, so this one counts as a release without a press
    // and passes.
    EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Up, c.key)), describe(passes()))
        << role << ": second release";
  }

  // Slot keys and right Ctrl are followed independently.
  ModifierTriggerState state;
  reset_modifier_trigger(state, true);
  EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Down, T::SpeakSlot)),
            describe(swallows({dn(R::Speak)})));
  // Speak is down at this point, and right Ctrl still opens its own delay.
  EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Down, T::RightCtrl)),
            describe(swallows({}, Timer::Start)));
  EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Up, T::SpeakSlot)),
            describe(swallows({up(R::Speak)})));
  // Releasing the speak key must not end or kill the pending right Ctrl delay.
  EXPECT_EQ(state.phase, RightCtrlPhase::LeaderPending);
}

TEST(RightModifierMachine, ResetClearsEverythingButTheConfiguration) {
  ModifierTriggerState state;
  reset_modifier_trigger(state, true);
  (void)step_modifier_trigger(state, ModifierEvent::Down, T::RightShift);
  (void)step_modifier_trigger(state, ModifierEvent::Down, T::RightCtrl);
  (void)step_modifier_trigger(state, ModifierEvent::Down, T::SpeakSlot);
  // The three steps before this leave a Shift-first translate chord and a held speak key. The
  // reset happens with these keys still down, and must drop them all while taking the new ask
  // setting from its argument.
  reset_modifier_trigger(state, false);
  EXPECT_FALSE(state.speak_down || state.right_ctrl_down || state.right_shift_held || state.right_shift_chord);
  EXPECT_EQ(state.phase, RightCtrlPhase::Idle);
  EXPECT_FALSE(state.ask_bound_to_right_ctrl);
  // After the reset the right Ctrl press opens the delay again.
  EXPECT_EQ(describe(step_modifier_trigger(state, ModifierEvent::Down, T::RightCtrl)),
            describe(swallows({}, Timer::Start)));
}

}  // namespace
}  // namespace voxella::desktop
