#pragma once
// What the bindings mean on a Windows keyboard: the virtual-key codes of the bindable keys, the
// stock right-hand and left-hand profiles, the move of a list to one side of the keyboard, and the
// validation every list passes before it is stored or used. All pure table logic, no OS call, so
// the preferences side and the keyboard trigger share one set of rules.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/input_bindings.h"

namespace voxella::model {

// A virtual-key code with the extended-key flag it is sent and matched with.
struct VirtualKey {
  std::uint8_t code = 0;
  bool extended = false;

  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

// ---- Key groups ----

// right_alt .. left_shift.
constexpr bool is_modifier_key(KeyName key) { return model::key_index(key) <= 5; }
// arrow_left .. numpad_decimal: every key that is neither a modifier nor fn/right_cmd/left_cmd.
constexpr bool is_non_modifier_key(KeyName key) {
  return model::key_index(key) >= 6 && model::key_index(key) <= 96;
}
// f1 .. numpad_decimal: keys that may trigger alone on either side of the keyboard.
constexpr bool is_side_neutral_trigger_key(KeyName key) {
  return model::key_index(key) >= 57 && model::key_index(key) <= 96;
}
// fn, right_cmd, left_cmd: in the model, never usable by a voice role on Windows.
constexpr bool is_keyless_name(KeyName key) { return model::key_index(key) >= 97; }

// ---- Virtual-key tables ----

// The code of every name that has one (fn, right_cmd and left_cmd have none).
std::optional<VirtualKey> key_name_to_vk(KeyName key);
// The narrower table of the keyboard trigger's slot keys: right_alt, right_ctrl, right_shift and
// the side-neutral trigger keys only.
std::optional<std::uint8_t> keyboard_key_to_vk(KeyName key);
// The key of a key event; none when the event's key is not bindable (side-less modifier codes,
// media keys). Without the extended flag the navigation codes are the number pad with Num Lock off.
std::optional<KeyName> vk_to_key_name(std::uint32_t vk, bool extended);
// The second code of numpad0..numpad9 and numpad_decimal, sent with Num Lock off.
std::optional<std::uint8_t> numlock_off_vk(KeyName key);

// ---- Stock profiles ----

// The default: speak right_alt, ask right_ctrl, translate right_ctrl + right_shift, undo
// right_ctrl + arrow_left.
InputBindings right_hand_profile();
// speak left_alt, ask left_ctrl, translate left_ctrl + left_shift; undo stays on right_ctrl +
// arrow_left.
InputBindings left_hand_profile();

// The left-hand profile for a user who has none stored, keeping the first single side-neutral
// trigger key (f-keys, Caps Lock, number pad) of speak, ask and translate from `current`.
InputBindings derive_left_binding_profile(const InputBindings& current);

enum class KeyboardSide { Left, Right };

struct SideSplit {
  InputBindings kept;
  // The chords of the removed bindings, in list order; its size is the removed count.
  std::vector<KeyChord> removed;
};

// Moves a list to `side`: voice-role keyboard bindings that use a modifier of the other side are
// removed; when that leaves no keyboard speak binding, speak on the side's Alt key is added.
SideSplit split_bindings_by_keyboard_side(const InputBindings& bindings, KeyboardSide side);

// ---- Validation ----

struct DuplicateInput {
  BindingInput input;
  friend bool operator==(const DuplicateInput&, const DuplicateInput&) = default;
};
struct InvalidChord {
  KeyChord chord;
  friend bool operator==(const InvalidChord&, const InvalidChord&) = default;
};
struct MissingSpeak {
  friend bool operator==(const MissingSpeak&, const MissingSpeak&) = default;
};
struct KeyRoleConflict {
  KeyName key;
  friend bool operator==(const KeyRoleConflict&, const KeyRoleConflict&) = default;
};
struct DisallowedTriggerKey {
  KeyName key;
  friend bool operator==(const DisallowedTriggerKey&, const DisallowedTriggerKey&) = default;
};
struct ForbiddenSystemShortcut {
  KeyChord chord;
  friend bool operator==(const ForbiddenSystemShortcut&, const ForbiddenSystemShortcut&) = default;
};
struct TooManyBindings {
  BindingRole role;
  friend bool operator==(const TooManyBindings&, const TooManyBindings&) = default;
};

// Why a list was refused; each carries the offending input, chord, key or role.
using BindingValidationError = std::variant<DuplicateInput, InvalidChord, MissingSpeak, KeyRoleConflict,
                                            DisallowedTriggerKey, ForbiddenSystemShortcut, TooManyBindings>;

// The first fault of the list, in rule order then list order; none when the list is valid.
std::optional<BindingValidationError> validate_input_bindings(const InputBindings& bindings);

// The reason text the preferences side logs and returns: "DisallowedTriggerKey(A)",
// "ForbiddenSystemShortcut(KeyChord { primary: RightCtrl, secondary: Some(C) })", "MissingSpeak".
std::string fmt_binding_validation_error(const BindingValidationError& error);

}  // namespace voxella::model
