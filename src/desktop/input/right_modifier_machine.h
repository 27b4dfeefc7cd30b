#pragma once
// The right-side modifier state machine of the keyboard trigger, serving the stock right-hand
// scheme: speak on right Alt, ask on right Ctrl, translate on right Ctrl + right Shift, plus single
// F-keys, Caps Lock and number-pad keys. Right Ctrl is ambiguous when pressed (ask, or the start
// of translate), so it opens a leader delay: right Shift within the delay makes it translate; the
// end of the delay, or an earlier release, makes it ask.
//
// Pure: the trigger classifies each key event into a key type, runs one step, starts or kills the
// leader timer as the step says and turns the edges into commands. One instance per hook thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/input_bindings.h"

namespace voxella::desktop {

enum class RightCtrlPhase : std::uint8_t {
  Idle,
  LeaderPending,    // right Ctrl pressed, leader timer running
  AskActive,        // ask started by right Ctrl
  CtrlHeld,         // leader delay over without an ask on right Ctrl
  TranslateActive,  // the right Ctrl + right Shift chord is active
};

// The trigger's classification of a key event; the values are the ones its logs and timer feed use.
enum class TriggerKeyType : std::uint8_t {
  SpeakSlot = 0,
  AskSlot = 1,
  TranslateSlot = 2,
  RightCtrl = 3,
  RightShift = 4,
};

enum class ModifierEvent : std::uint8_t { Down, Up, LeaderElapsed };

enum class KeyEdge : std::uint8_t { Down, Up };
// "Down", "Up".
std::string_view key_edge_debug_name(KeyEdge edge);

// Down or Up of a voice role.
struct RoleEdge {
  KeyEdge edge = KeyEdge::Down;
  model::BindingRole role = model::BindingRole::Speak;

  friend bool operator==(const RoleEdge&, const RoleEdge&) = default;
};

enum class LeaderTimerAction : std::uint8_t { None, Start, Kill };

struct ModifierStep {
  bool swallow = false;                     // withhold the event from applications
  std::array<std::optional<RoleEdge>, 2> edges{};  // emitted in this order
  LeaderTimerAction timer = LeaderTimerAction::None;

  friend bool operator==(const ModifierStep&, const ModifierStep&) = default;
};

struct ModifierTriggerState {
  bool speak_down = false;
  bool ask_down = false;
  bool translate_down = false;
  bool right_ctrl_down = false;
  bool right_shift_chord = false;  // right Shift was pressed as part of the translate chord
  bool right_shift_held = false;   // right Shift is physically held
  bool ask_bound_to_right_ctrl = false;  // configuration, from the trigger's slot table
  RightCtrlPhase phase = RightCtrlPhase::Idle;
};

// Clears every flag and the phase, then sets the configuration flag again.
void reset_modifier_trigger(ModifierTriggerState& state, bool ask_bound_to_right_ctrl);

// One step; `key` is ignored for LeaderElapsed.
ModifierStep step_modifier_trigger(ModifierTriggerState& state, ModifierEvent event, TriggerKeyType key);

}  // namespace voxella::desktop
