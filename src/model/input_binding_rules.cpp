/*
 * Maps key names to Windows virtual-key codes and back, and derives, splits and validates binding
 * lists. A compile-time table indexed by key_index serves the lookups in both directions, and a
 * second small table covers the number pad with Num Lock off. Deriving and splitting build new
 * lists and do not run the validation themselves. Validation checks the bindings one by one before
 * it applies the rules that need the whole list, and it stops at the first fault.
 */
#include "model/input_binding_rules.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "model/preferences.h"

namespace voxella::model {

namespace {

using model::key_index;

constexpr std::size_t kMaxKeyboardBindingsPerRole = 2;

// An array slot for one key name. The flag is needed because a default VirtualKey holds code 0,
// which alone would not show that the name has no code.
struct VkEntry {
  bool present = false;
  VirtualKey key;
};

constexpr VkEntry vk(std::uint8_t code, bool extended = false) { return {true, {code, extended}}; }

// Starts with every slot absent and fills in the keys that have a code, so a name left out here is
// reported as having none by key_name_to_vk.
constexpr std::array<VkEntry, model::kKeyNameCount> make_vk_table() {
  std::array<VkEntry, model::kKeyNameCount> table{};
  const auto set = [&](KeyName key, VkEntry entry) { table[key_index(key)] = entry; };
  set(KeyName::RightAlt, vk(0xA5, true));
  set(KeyName::LeftAlt, vk(0xA4));
  set(KeyName::RightCtrl, vk(0xA3, true));
  set(KeyName::LeftCtrl, vk(0xA2));
  set(KeyName::RightShift, vk(0xA1));
  set(KeyName::LeftShift, vk(0xA0));
  set(KeyName::ArrowLeft, vk(0x25, true));
  set(KeyName::ArrowRight, vk(0x27, true));
  set(KeyName::ArrowUp, vk(0x26, true));
  set(KeyName::ArrowDown, vk(0x28, true));
  set(KeyName::Space, vk(0x20));
  set(KeyName::Enter, vk(0x0D));
  set(KeyName::Backspace, vk(0x08));
  set(KeyName::Tab, vk(0x09));
  set(KeyName::Escape, vk(0x1B));
  set(KeyName::Delete, vk(0x2E, true));
  set(KeyName::Insert, vk(0x2D, true));
  set(KeyName::Home, vk(0x24, true));
  set(KeyName::End, vk(0x23, true));
  set(KeyName::PageUp, vk(0x21, true));
  set(KeyName::PageDown, vk(0x22, true));
  // Both runs rely on the ten digit names being consecutive in KeyName. For i = 7, Digit7 gets
  // 0x37 and Numpad7 gets 0x67.
  for (int i = 0; i < 10; ++i) {
    table[key_index(KeyName::Digit0) + i] = vk(static_cast<std::uint8_t>(0x30 + i));
    table[key_index(KeyName::Numpad0) + i] = vk(static_cast<std::uint8_t>(0x60 + i));
  }
  // The letters must be consecutive in KeyName too: C is i = 2 and gets 0x43.
  for (int i = 0; i < 26; ++i) table[key_index(KeyName::A) + i] = vk(static_cast<std::uint8_t>(0x41 + i));
  // F1 to F24 take 0x70 to 0x87, which again needs consecutive names.
  for (int i = 0; i < 24; ++i) table[key_index(KeyName::F1) + i] = vk(static_cast<std::uint8_t>(0x70 + i));
  set(KeyName::CapsLock, vk(0x14));
  set(KeyName::NumpadAdd, vk(0x6B));
  set(KeyName::NumpadSubtract, vk(0x6D));
  set(KeyName::NumpadMultiply, vk(0x6A));
  set(KeyName::NumpadDivide, vk(0x6F, true));
  set(KeyName::NumpadDecimal, vk(0x6E));
  return table;
}

// Evaluated by the compiler, so an index outside the array in make_vk_table stops the build
// instead of corrupting memory at run time.
constexpr auto kVkTable = make_vk_table();

// The number pad with Num Lock off sends the navigation codes without the extended flag.
struct NumlockOffEntry {
  std::uint8_t code;
  KeyName key;
};
constexpr std::array<NumlockOffEntry, 11> kNumlockOff{{
    {0x2D, KeyName::Numpad0},
    {0x23, KeyName::Numpad1},
    {0x28, KeyName::Numpad2},
    {0x22, KeyName::Numpad3},
    {0x25, KeyName::Numpad4},
    {0x0C, KeyName::Numpad5},
    {0x27, KeyName::Numpad6},
    {0x24, KeyName::Numpad7},
    {0x26, KeyName::Numpad8},
    {0x21, KeyName::Numpad9},
    {0x2E, KeyName::NumpadDecimal},
}};

// Codes whose key depends on the extended flag: 0x21 to 0x28 are paging, End, Home and the arrows,
// 0x2D and 0x2E are Insert and Delete, and 0x0C appears only in the Num Lock table.
constexpr bool is_navigation_code(std::uint32_t vk) {
  return vk == 0x0C || vk == 0x2D || vk == 0x2E || (vk >= 0x21 && vk <= 0x28);
}

constexpr bool is_ctrl(KeyName key) { return key == KeyName::RightCtrl || key == KeyName::LeftCtrl; }
constexpr bool is_alt(KeyName key) { return key == KeyName::RightAlt || key == KeyName::LeftAlt; }

// Secondaries that would shadow Ctrl+Alt, Ctrl+Esc and the editing shortcuts.
constexpr std::array kCtrlForbidden{KeyName::RightAlt, KeyName::LeftAlt, KeyName::Escape, KeyName::A,
                                    KeyName::C,        KeyName::S,       KeyName::V,      KeyName::X,
                                    KeyName::Z};
// Secondaries that would shadow the window menu, window switching and closing.
constexpr std::array kAltForbidden{KeyName::Space, KeyName::Tab, KeyName::Escape, KeyName::F4};

template <std::size_t N>
constexpr bool contains(const std::array<KeyName, N>& keys, KeyName key) {
  for (const KeyName k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Knows only Alt, Ctrl and Shift. Any other key gives false for both sides, so it never causes a
// binding to be removed by the split.
bool is_other_side_modifier(KeyName key, KeyboardSide side) {
  if (side == KeyboardSide::Left) {
    return key == KeyName::RightAlt || key == KeyName::RightCtrl || key == KeyName::RightShift;
  }
  return key == KeyName::LeftAlt || key == KeyName::LeftCtrl || key == KeyName::LeftShift;
}

// Compares the whole input and ignores the role, so a key already taken by another role is found
// as well.
bool has_single_key_input(const InputBindings& list, KeyName key) {
  const BindingInput wanted = BindingInput::key(key);
  for (const auto& binding : list.bindings) {
    if (binding.input == wanted) return true;
  }
  return false;
}

// The per-binding checks of a voice role's or any role's keyboard input.
std::optional<BindingValidationError> check_keyboard_binding(const KeyChord& chord, BindingRole role) {
  const bool voice = model::is_voice_role(role);
  if (chord.secondary) {
    const KeyName secondary = *chord.secondary;
    // Stands before the exit for non-voice roles, so a key paired with itself is refused for every
    // role.
    if (secondary == chord.primary) return InvalidChord{chord};
    if (!voice) return std::nullopt;
    // A voice chord is modifier + key, so that the modifier alone still reaches applications.
    if (!is_modifier_key(chord.primary)) return DisallowedTriggerKey{chord.primary};
    if (is_keyless_name(secondary)) return DisallowedTriggerKey{secondary};
    // The lists apply to the left and right modifier alike. RightCtrl + C is refused here, while
    // RightShift + C passes because Shift has no list.
    if (is_ctrl(chord.primary) && contains(kCtrlForbidden, secondary)) return ForbiddenSystemShortcut{chord};
    if (is_alt(chord.primary) && contains(kAltForbidden, secondary)) return ForbiddenSystemShortcut{chord};
    return std::nullopt;
  }
  // A voice role may use a single modifier or side-neutral key: F5 alone passes, A alone is
  // refused. Other roles may use any single key.
  if (voice && !is_modifier_key(chord.primary) && !is_side_neutral_trigger_key(chord.primary)) {
    return DisallowedTriggerKey{chord.primary};
  }
  return std::nullopt;
}

// Finds a key that is the primary of one chord and the secondary of another. A single key counts
// as a primary, so RightShift alone conflicts with RightCtrl + RightShift. The sets are filled
// completely before the second pass, because the conflicting binding may come later in the list.
std::optional<KeyName> first_key_in_both_roles(const InputBindings& list) {
  std::array<bool, model::kKeyNameCount> primaries{};
  std::array<bool, model::kKeyNameCount> secondaries{};
  for (const auto& binding : list.bindings) {
    const KeyChord* chord = binding.input.keyboard();
    if (chord == nullptr) continue;
    primaries[key_index(chord->primary)] = true;
    if (chord->secondary) secondaries[key_index(*chord->secondary)] = true;
  }
  // Reported in list order, primary before secondary, so the same list always names the same key.
  for (const auto& binding : list.bindings) {
    const KeyChord* chord = binding.input.keyboard();
    if (chord == nullptr) continue;
    if (secondaries[key_index(chord->primary)]) return chord->primary;
    if (chord->secondary && primaries[key_index(*chord->secondary)]) return *chord->secondary;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VirtualKey> key_name_to_vk(KeyName key) {
  const VkEntry& entry = kVkTable[key_index(key)];
  if (!entry.present) return std::nullopt;
  return entry.key;
}

// Left modifiers give none here although key_name_to_vk has codes for them. The extended flag is
// dropped, so a caller that needs it must use key_name_to_vk.
std::optional<std::uint8_t> keyboard_key_to_vk(KeyName key) {
  const bool slot_key = key == KeyName::RightAlt || key == KeyName::RightCtrl || key == KeyName::RightShift ||
                        is_side_neutral_trigger_key(key);
  if (!slot_key) return std::nullopt;
  // No test of the present flag is needed, since every key that passes the check above has a table
  // entry.
  return kVkTable[key_index(key)].key.code;
}

// The flag is consulted only for navigation codes: 0x25 is ArrowLeft with it and Numpad4 without
// it, whereas 0x0D is Enter either way.
std::optional<KeyName> vk_to_key_name(std::uint32_t vk, bool extended) {
  if (is_navigation_code(vk)) {
    if (!extended) {
      for (const auto& entry : kNumlockOff) {
        if (entry.code == vk) return entry.key;
      }
      return std::nullopt;
    }
    if (vk == 0x0C) return std::nullopt;
    // The scan is limited to part of KeyName, so the navigation keys must all stay between
    // ArrowLeft and PageDown there.
    for (std::size_t i = key_index(KeyName::ArrowLeft); i <= key_index(KeyName::PageDown); ++i) {
      if (kVkTable[i].present && kVkTable[i].key.code == vk) return static_cast<KeyName>(i);
    }
    return std::nullopt;
  }
  // Every other bindable code means the same key with or without the flag.
  for (std::size_t i = 0; i < model::kKeyNameCount; ++i) {
    // The table code is widened for the comparison, so a value above 0xFF matches nothing and
    // falls through to the empty result.
    if (kVkTable[i].present && kVkTable[i].key.code == vk) return static_cast<KeyName>(i);
  }
  return std::nullopt;
}

// Reads kNumlockOff the other way round: Numpad4 gives 0x25, and a key outside that table gives
// none.
std::optional<std::uint8_t> numlock_off_vk(KeyName key) {
  for (const auto& entry : kNumlockOff) {
    if (entry.key == key) return entry.code;
  }
  return std::nullopt;
}

// One table for both layers: the preferences record holds the stock profiles as its defaults.
InputBindings right_hand_profile() { return model::default_right_hand_bindings(); }

InputBindings left_hand_profile() { return model::default_left_hand_bindings(); }

// Starts from the stock left-hand list and appends to it, so its bindings stay in place and
// carried-over keys come after them, in the order speak, ask, translate.
InputBindings derive_left_binding_profile(const InputBindings& current) {
  InputBindings profile = left_hand_profile();
  for (const BindingRole role : {BindingRole::Speak, BindingRole::Ask, BindingRole::Translate}) {
    for (const auto& binding : current.bindings) {
      if (binding.role != role) continue;
      const KeyChord* chord = binding.input.keyboard();
      if (chord == nullptr || chord->secondary || !is_side_neutral_trigger_key(chord->primary)) continue;
      // The first matching key ends the search for its role even when it is not added. With speak
      // on F8 and F9 and ask on F8, speak brings F8, ask adds nothing because F8 is present, and
      // F9 is not considered.
      if (!has_single_key_input(profile, chord->primary)) profile.bindings.push_back(binding);
      break;
    }
  }
  return profile;
}

SideSplit split_bindings_by_keyboard_side(const InputBindings& bindings, KeyboardSide side) {
  SideSplit split;
  for (const auto& binding : bindings.bindings) {
    const KeyChord* chord = binding.input.keyboard();
    // Mouse and hardware inputs and non-voice roles are kept whatever the side. For a voice role
    // one modifier of the other side is enough: LeftCtrl + RightShift is removed when the side is
    // Left.
    const bool other_side = chord != nullptr && model::is_voice_role(binding.role) &&
                            (is_other_side_modifier(chord->primary, side) ||
                             (chord->secondary && is_other_side_modifier(*chord->secondary, side)));
    if (other_side) {
      split.removed.push_back(*chord);
    } else {
      split.kept.bindings.push_back(binding);
    }
  }
  // If nothing was removed the list is returned as it was, even when it has no keyboard speak
  // binding. The replacement below only makes up for a removal.
  if (split.removed.empty()) return split;

  bool keyboard_speak_left = false;
  for (const auto& binding : split.kept.bindings) {
    if (binding.role == BindingRole::Speak && binding.input.keyboard() != nullptr) keyboard_speak_left = true;
  }
  const KeyName side_alt = side == KeyboardSide::Left ? KeyName::LeftAlt : KeyName::RightAlt;
  // Both conditions matter: if the side's Alt key alone already serves another role, adding it for
  // speak would give the list a duplicate input, which validate_input_bindings refuses. In that
  // case no speak binding is added.
  if (!keyboard_speak_left && !has_single_key_input(split.kept, side_alt)) {
    split.kept.bindings.push_back({BindingInput::key(side_alt), BindingRole::Speak});
  }
  return split;
}

std::optional<BindingValidationError> validate_input_bindings(const InputBindings& bindings) {
  const auto& list = bindings.bindings;
  // Each binding gets its own check and is then compared with the later ones before the next is
  // looked at. A duplicate of the first binding is therefore reported ahead of an invalid chord in
  // the second. Equal inputs are refused even when their roles differ.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (const KeyChord* chord = list[i].input.keyboard()) {
      if (auto error = check_keyboard_binding(*chord, list[i].role)) return error;
    }
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[j].input == list[i].input) return DuplicateInput{list[i].input};
    }
  }

  // A speak binding of any input kind satisfies this, mouse or hardware included. An empty list
  // ends here with MissingSpeak.
  bool has_speak = false;
  for (const auto& binding : list) has_speak = has_speak || binding.role == BindingRole::Speak;
  if (!has_speak) return MissingSpeak{};

  // Only keyboard inputs count towards the limit: two keys and a mouse button for speak pass,
  // three keys for speak give TooManyBindings.
  for (const BindingRole role : {BindingRole::Speak, BindingRole::Ask, BindingRole::Translate}) {
    std::size_t keyboard_count = 0;
    for (const auto& binding : list) {
      if (binding.role == role && binding.input.keyboard() != nullptr) ++keyboard_count;
    }
    if (keyboard_count > kMaxKeyboardBindingsPerRole) return TooManyBindings{role};
  }

  if (const auto key = first_key_in_both_roles(bindings)) return KeyRoleConflict{*key};
  return std::nullopt;
}

// std::visit needs Printer to accept every alternative of the variant, so a new error type does
// not compile until it has an overload here.
std::string fmt_binding_validation_error(const BindingValidationError& error) {
  struct Printer {
    std::string operator()(const DuplicateInput& e) const {
      return fmt::format("DuplicateInput({})", model::debug_text(e.input));
    }
    std::string operator()(const InvalidChord& e) const {
      return fmt::format("InvalidChord({})", model::debug_text(e.chord));
    }
    std::string operator()(const MissingSpeak&) const { return "MissingSpeak"; }
    std::string operator()(const KeyRoleConflict& e) const {
      return fmt::format("KeyRoleConflict({})", model::key_debug_name(e.key));
    }
    std::string operator()(const DisallowedTriggerKey& e) const {
      return fmt::format("DisallowedTriggerKey({})", model::key_debug_name(e.key));
    }
    std::string operator()(const ForbiddenSystemShortcut& e) const {
      return fmt::format("ForbiddenSystemShortcut({})", model::debug_text(e.chord));
    }
    std::string operator()(const TooManyBindings& e) const {
      return fmt::format("TooManyBindings({})", model::role_debug_name(e.role));
    }
  };
  return std::visit(Printer{}, error);
}

}  // namespace voxella::model
