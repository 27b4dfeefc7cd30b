/*
 * Works out, for each right-side key event, whether to swallow it, which role edges it causes and
 * what to do with the leader timer. It is a pure step over the caller's ModifierTriggerState: the
 * caller runs the timer as told and feeds its expiry back as LeaderElapsed. Slot keys are
 * independent down flags, while right Ctrl and right Shift share one phase that decides between
 * ask and translate.
 */
#include "desktop/input/right_modifier_machine.h"

namespace voxella::desktop {

namespace {

using model::BindingRole;

constexpr RoleEdge edge_down(BindingRole role) { return {KeyEdge::Down, role}; }
constexpr RoleEdge edge_up(BindingRole role) { return {KeyEdge::Up, role}; }

ModifierStep swallowed(std::optional<RoleEdge> first = std::nullopt, std::optional<RoleEdge> second = std::nullopt,
                       LeaderTimerAction timer = LeaderTimerAction::None) {
  return ModifierStep{true, {first, second}, timer};
}

constexpr ModifierStep kPassed{};

// Pairing the flag's member pointer with its role lets one piece of code serve all three slot
// keys.
struct SlotKey {
  bool ModifierTriggerState::*down;
  BindingRole role;
};

SlotKey slot_key_of(TriggerKeyType key) {
  switch (key) {
    case TriggerKeyType::AskSlot: return {&ModifierTriggerState::ask_down, BindingRole::Ask};
    case TriggerKeyType::TranslateSlot: return {&ModifierTriggerState::translate_down, BindingRole::Translate};
    // Any other key would count as speak here, so callers test is_slot_key first.
    default: return {&ModifierTriggerState::speak_down, BindingRole::Speak};
  }
}

bool is_slot_key(TriggerKeyType key) {
  return key == TriggerKeyType::SpeakSlot || key == TriggerKeyType::AskSlot || key == TriggerKeyType::TranslateSlot;
}

ModifierStep modifier_key_down(ModifierTriggerState& s, TriggerKeyType key) {
  if (is_slot_key(key)) {
    const SlotKey slot = slot_key_of(key);
    if (s.*slot.down) return swallowed();  // key repeat
    s.*slot.down = true;
    return swallowed(edge_down(slot.role));
  }
  if (key == TriggerKeyType::RightCtrl) {
    if (s.right_ctrl_down) return swallowed();
    s.right_ctrl_down = true;
    // Shift came first, so the chord is complete without a delay. right_shift_chord is not set: a
    // Shift press that reached the application gets its release passed too.
    if (s.right_shift_held) {
      s.phase = RightCtrlPhase::TranslateActive;
      return swallowed(edge_down(BindingRole::Translate));
    }
    s.phase = RightCtrlPhase::LeaderPending;
    return swallowed(std::nullopt, std::nullopt, LeaderTimerAction::Start);
  }
  // Any key that is neither a slot key nor right Ctrl is handled as right Shift from here on.
  s.right_shift_held = true;
  if (s.right_shift_chord) return swallowed();
  // CtrlHeld counts too, so without an ask binding the chord still works after the delay. Once ask
  // is active, Shift just passes.
  if (s.phase == RightCtrlPhase::LeaderPending || s.phase == RightCtrlPhase::CtrlHeld) {
    s.right_shift_chord = true;
    s.phase = RightCtrlPhase::TranslateActive;
    return swallowed(edge_down(BindingRole::Translate), std::nullopt, LeaderTimerAction::Kill);
  }
  // A plain right Shift press reaches the application.
  return kPassed;
}

ModifierStep key_up(ModifierTriggerState& s, TriggerKeyType key) {
  if (is_slot_key(key)) {
    const SlotKey slot = slot_key_of(key);
    // A release whose press was not recorded, for example after a reset, belongs to the
    // application.
    if (!(s.*slot.down)) return kPassed;
    s.*slot.down = false;
    return swallowed(edge_up(slot.role));
  }
  if (key == TriggerKeyType::RightCtrl) {
    if (!s.right_ctrl_down) return kPassed;
    s.right_ctrl_down = false;
    // Saved first, because the switch needs the phase that the next line resets.
    const RightCtrlPhase phase = s.phase;
    s.phase = RightCtrlPhase::Idle;
    switch (phase) {
      case RightCtrlPhase::Idle:
      case RightCtrlPhase::CtrlHeld:
        return swallowed();
      case RightCtrlPhase::LeaderPending:
        // Released within the delay: a quick tap is a whole ask press.
        if (s.ask_bound_to_right_ctrl) {
          return swallowed(edge_down(BindingRole::Ask), edge_up(BindingRole::Ask), LeaderTimerAction::Kill);
        }
        return swallowed(std::nullopt, std::nullopt, LeaderTimerAction::Kill);
      case RightCtrlPhase::AskActive:
        return swallowed(edge_up(BindingRole::Ask));
      case RightCtrlPhase::TranslateActive:
        return swallowed(edge_up(BindingRole::Translate));
    }
    return swallowed();
  }
  s.right_shift_held = false;
  if (!s.right_shift_chord) return kPassed;
  s.right_shift_chord = false;
  // If Ctrl was released first, the translate edge has already gone out and the phase is Idle, so
  // the Shift release is only swallowed.
  if (s.phase == RightCtrlPhase::TranslateActive) {
    s.phase = RightCtrlPhase::Idle;
    return swallowed(edge_up(BindingRole::Translate));
  }
  return swallowed();
}

ModifierStep leader_elapsed(ModifierTriggerState& s) {
  // A late tick, after a release or a completed chord, finds another phase and changes nothing.
  if (s.phase != RightCtrlPhase::LeaderPending) return kPassed;
  if (s.ask_bound_to_right_ctrl) {
    s.phase = RightCtrlPhase::AskActive;
    return ModifierStep{false, {edge_down(BindingRole::Ask), std::nullopt}, LeaderTimerAction::None};
  }
  s.phase = RightCtrlPhase::CtrlHeld;
  return kPassed;
}

}  // namespace

std::string_view key_edge_debug_name(KeyEdge edge) { return edge == KeyEdge::Down ? "Down" : "Up"; }

void reset_modifier_trigger(ModifierTriggerState& state, bool ask_bound_to_right_ctrl) {
  // Held keys are forgotten as well: their later releases pass and give no Up edge.
  state = ModifierTriggerState{};
  state.ask_bound_to_right_ctrl = ask_bound_to_right_ctrl;
}

ModifierStep step_modifier_trigger(ModifierTriggerState& state, ModifierEvent event, TriggerKeyType key) {
  switch (event) {
    case ModifierEvent::Down: return modifier_key_down(state, key);
    case ModifierEvent::Up: return key_up(state, key);
    case ModifierEvent::LeaderElapsed: return leader_elapsed(state);
  }
  return kPassed;
}

}  // namespace voxella::desktop
