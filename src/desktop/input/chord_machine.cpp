#include "desktop/input/chord_machine.h"

#include <algorithm>

#include "model/input_binding_rules.h"

namespace voxella::desktop {

namespace {

using model::KeyName;

// A lone tap of these opens the menu bar or switches the input method unless guarded.
bool needs_tap_guard(KeyName key) {
  return key == KeyName::RightAlt || key == KeyName::LeftAlt || key == KeyName::RightShift ||
         key == KeyName::LeftShift;
}

}  // namespace

std::vector<ChordBinding> voice_chord_bindings(const model::InputBindings& bindings) {
  std::vector<ChordBinding> out;
  for (const auto& binding : bindings.bindings) {
    const model::KeyChord* chord = binding.input.keyboard();
    if (chord != nullptr && model::is_voice_role(binding.role)) out.push_back({binding.role, *chord});
  }
  return out;
}

ChordState::ChordState(const model::InputBindings& bindings, VoiceTriggerMode mode)
    : bindings_(voice_chord_bindings(bindings)), mode_(mode) {}

ChordStep ChordState::key_down(KeyName key) {
  ChordStep step;
  if (is_held(key)) {
    // Key repeat: keep withholding what the first press withheld.
    if (completing_ == key) {
      step.swallow = true;
    } else if (phase_ != ChordPhase::Idle && !active_chord_.secondary && active_chord_.primary == key) {
      step.swallow = is_non_modifier_key(key);
    }
    return step;
  }
  held_.set(model::key_index(key));
  if (blocked_) return step;

  if (phase_ != ChordPhase::Idle) {
    if (!active_chord_.secondary) {
      if (const ChordBinding* chord = find_chord(active_chord_.primary, key)) {
        pending_ = active_chord_.primary;
        return activate_chord(*chord, key, phase_ == ChordPhase::Started);
      }
      return take_over();
    }
    if (key == *active_chord_.secondary) {
      step.swallow = true;
      return step;
    }
    return take_over();
  }

  if (pending_) {
    if (const ChordBinding* chord = find_chord(*pending_, key)) return activate_chord(*chord, key, false);
    pending_.reset();
    blocked_ = true;
    return step;
  }

  // A binding only starts from a clean keyboard: any other key held means a shortcut is typed.
  if (held_.count() > 1 || other_held_.any()) {
    blocked_ = true;
    return step;
  }

  if (is_non_modifier_key(key)) {
    if (const ChordBinding* single = find_single(key)) {
      phase_ = ChordPhase::Started;
      activation_mode_ = VoiceTriggerMode::Hold;
      active_role_ = single->role;
      active_chord_ = {key, std::nullopt};
      step.swallow = true;
      step.actions[0] = {ChordActionKind::Down, single->role};
    }
    return step;
  }

  const ChordBinding* single = find_single(key);
  if (single == nullptr && !is_chord_primary(key)) return step;
  pending_ = key;
  if (single == nullptr) return step;
  // The modifier itself always reaches applications, so its shortcuts still work.
  activation_mode_ = mode_;
  active_role_ = single->role;
  active_chord_ = {key, std::nullopt};
  if (mode_ == VoiceTriggerMode::Hold) {
    phase_ = ChordPhase::Started;
    step.actions[0] = {ChordActionKind::Down, single->role};
  } else {
    phase_ = ChordPhase::Armed;
  }
  return step;
}

ChordStep ChordState::key_up(KeyName key) {
  ChordStep step;
  held_.reset(model::key_index(key));
  const bool was_held_over = held_over_ == key;
  if (was_held_over) held_over_.reset();

  if (blocked_) {
    const bool was_completing = completing_ == key;
    if (was_completing) completing_.reset();
    if (held_.none() && other_held_.none()) blocked_ = false;
    // The application never saw these presses, so it must not see their releases either.
    step.swallow = was_held_over || was_completing;
    return step;
  }

  if (phase_ != ChordPhase::Idle && (active_chord_.primary == key || active_chord_.secondary == key)) {
    if (activation_mode_ == VoiceTriggerMode::Toggle) {
      step.actions[0] = {ChordActionKind::Down, active_role_};
    } else if (phase_ == ChordPhase::Started) {
      step.actions[0] = {ChordActionKind::Up, active_role_};
    }
    if (completing_ == key) {
      step.swallow = true;
      completing_.reset();
    }
    step.tap_guard = !active_chord_.secondary && needs_tap_guard(key);
    phase_ = ChordPhase::Idle;
    pending_.reset();
    if (held_.any()) blocked_ = true;
    return step;
  }

  if (pending_ == key) pending_.reset();
  return step;
}

ChordStep ChordState::other_key_down(std::uint32_t code) {
  const std::size_t slot = other_slot(code);
  if (other_held_.test(slot)) return {};
  other_held_.set(slot);
  return take_over();
}

ChordStep ChordState::other_key_up(std::uint32_t code) {
  other_held_.reset(other_slot(code));
  if (blocked_ && held_.none() && other_held_.none()) blocked_ = false;
  return {};
}

std::size_t ChordState::other_slot(std::uint32_t code) {
  constexpr std::uint32_t kCodeMask = 0xFF;
  constexpr std::size_t kExtendedSlots = 256;
  return (code & kCodeMask) + ((code & kExtendedBit) != 0 ? kExtendedSlots : 0);
}

bool ChordState::rebuild(const model::InputBindings& bindings) {
  auto next = voice_chord_bindings(bindings);
  if (next == bindings_) return false;
  bindings_ = std::move(next);
  reset();
  return true;
}

void ChordState::set_mode(VoiceTriggerMode mode) {
  reset();
  mode_ = mode;
}

void ChordState::reset() {
  held_.reset();
  other_held_.reset();
  blocked_ = false;
  phase_ = ChordPhase::Idle;
  activation_mode_ = VoiceTriggerMode::Hold;
  active_role_ = model::BindingRole::Speak;
  active_chord_ = {};
  pending_.reset();
  completing_.reset();
  held_over_.reset();
}

std::optional<ChordBinding> ChordState::active() const {
  if (phase_ == ChordPhase::Idle) return std::nullopt;
  return ChordBinding{active_role_, active_chord_};
}

const ChordBinding* ChordState::find_single(KeyName key) const {
  for (const auto& binding : bindings_) {
    if (binding.chord.primary == key && !binding.chord.secondary) return &binding;
  }
  return nullptr;
}

const ChordBinding* ChordState::find_chord(KeyName primary, KeyName secondary) const {
  for (const auto& binding : bindings_) {
    if (binding.chord.primary == primary && binding.chord.secondary == secondary) return &binding;
  }
  return nullptr;
}

bool ChordState::is_chord_primary(KeyName key) const {
  return std::any_of(bindings_.begin(), bindings_.end(), [&](const ChordBinding& binding) {
    return binding.chord.primary == key && binding.chord.secondary.has_value();
  });
}

ChordStep ChordState::activate_chord(const ChordBinding& binding, KeyName completing, bool upgrading_started) {
  ChordStep step;
  const model::BindingRole previous_role = active_role_;
  activation_mode_ = mode_;
  active_role_ = binding.role;
  active_chord_ = binding.chord;
  completing_ = completing;
  step.swallow = true;
  const bool hold = mode_ == VoiceTriggerMode::Hold;
  phase_ = hold ? ChordPhase::Started : ChordPhase::Armed;
  if (upgrading_started) {
    step.actions[0] = {ChordActionKind::Cancel, previous_role};
    if (hold) step.actions[1] = {ChordActionKind::Down, binding.role};
  } else if (hold) {
    step.actions[0] = {ChordActionKind::Down, binding.role};
  }
  return step;
}

// Another key joined: the user is typing a shortcut, not triggering. Give back what was withheld
// and ignore everything until the keyboard is clear again.
ChordStep ChordState::take_over() {
  ChordStep step;
  if (phase_ != ChordPhase::Idle) {
    if (!active_chord_.secondary && is_non_modifier_key(active_chord_.primary)) held_over_ = active_chord_.primary;
    if (phase_ == ChordPhase::Started) step.actions[0] = {ChordActionKind::Cancel, active_role_};
    // Only a key that completed the binding being abandoned is replayed; a completing key left
    // over from a binding that already fired must stay withheld.
    step.replay = completing_;
    completing_.reset();
  }
  pending_.reset();
  blocked_ = true;
  phase_ = ChordPhase::Idle;
  return step;
}

}  // namespace voxella::desktop
