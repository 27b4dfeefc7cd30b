#pragma once
// The user's trigger bindings: which key, chord, mouse button or hardware button starts which
// kind of task. The values here are plain data with their one JSON form (stored in the settings
// table, sent to and read back from the pages) and their debug texts (log lines, refusal reasons).
// What a list means (which keys may trigger, conflicts) is checked by the input-binding rules of
// the platform layer; the readers here check the form only, so a list binding two roles to one
// key reads without a fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/names.h"
#include "base/json/reader.h"
#include "base/result.h"

namespace voxella::model {

// The 100 bindable keys. The enumerator value is the key's index, which the binding checks
// compare and the "unknown variant" fault lists in order; never reorder.
enum class KeyName : std::uint8_t {
  RightAlt, LeftAlt, RightCtrl, LeftCtrl, RightShift, LeftShift,
  ArrowLeft, ArrowRight, ArrowUp, ArrowDown,
  Space, Enter, Backspace, Tab, Escape, Delete, Insert, Home, End, PageUp, PageDown,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  CapsLock,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal,
  Fn, RightCmd, LeftCmd,
};
inline constexpr std::size_t kKeyNameCount = 100;
static_assert(static_cast<std::size_t>(KeyName::LeftCmd) + 1 == kKeyNameCount);

inline constexpr base::json::Names<KeyName, kKeyNameCount> kKeyNames{{
    "right_alt", "left_alt", "right_ctrl", "left_ctrl", "right_shift", "left_shift",
    "arrow_left", "arrow_right", "arrow_up", "arrow_down",
    "space", "enter", "backspace", "tab", "escape", "delete", "insert", "home", "end", "page_up", "page_down",
    "digit0", "digit1", "digit2", "digit3", "digit4", "digit5", "digit6", "digit7", "digit8", "digit9",
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u",
    "v", "w", "x", "y", "z",
    "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12",
    "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24",
    "caps_lock",
    "numpad0", "numpad1", "numpad2", "numpad3", "numpad4", "numpad5", "numpad6", "numpad7", "numpad8", "numpad9",
    "numpad_add", "numpad_subtract", "numpad_multiply", "numpad_divide", "numpad_decimal",
    "fn", "right_cmd", "left_cmd",
}};
constexpr const auto& json_names(base::json::Tag<KeyName>) { return kKeyNames; }

// The key's index, 0 to 99.
constexpr std::uint8_t key_index(KeyName key) { return static_cast<std::uint8_t>(key); }

// What a binding does. Speak, ask and translate start recordings (the voice roles); undo and
// send act on the last insertion.
enum class BindingRole : std::uint8_t { Speak, Ask, Translate, Undo, Send };
inline constexpr base::json::Names<BindingRole, 5> kBindingRoleNames{{"speak", "ask", "translate", "undo", "send"}};
constexpr const auto& json_names(base::json::Tag<BindingRole>) { return kBindingRoleNames; }

constexpr bool is_voice_role(BindingRole role) {
  return role == BindingRole::Speak || role == BindingRole::Ask || role == BindingRole::Translate;
}

enum class MouseButton : std::uint8_t { XButton1, XButton2, Middle };
inline constexpr base::json::Names<MouseButton, 3> kMouseButtonNames{{"x_button1", "x_button2", "middle"}};
constexpr const auto& json_names(base::json::Tag<MouseButton>) { return kMouseButtonNames; }

// One key, or a chord: hold the primary, then press the secondary.
struct KeyChord {
  KeyName primary = KeyName::RightAlt;
  std::optional<KeyName> secondary;

  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// The code an external hardware button reports, 0 to 255.
struct HardwareCode {
  std::uint8_t code = 0;

  friend bool operator==(const HardwareCode&, const HardwareCode&) = default;
};

// One input of a binding. Two inputs are equal when they are of the same kind with the same
// content (a single key equals only the same single key).
struct BindingInput {
  std::variant<KeyChord, MouseButton, HardwareCode> value;

  static BindingInput key(KeyName primary) { return {KeyChord{primary, std::nullopt}}; }
  static BindingInput chord(KeyName primary, KeyName secondary) { return {KeyChord{primary, secondary}}; }
  static BindingInput mouse(MouseButton button) { return {button}; }
  static BindingInput hardware(std::uint8_t code) { return {HardwareCode{code}}; }

  // The chord of a keyboard input; nullptr for a mouse or hardware input.
  const KeyChord* keyboard() const { return std::get_if<KeyChord>(&value); }

  friend bool operator==(const BindingInput&, const BindingInput&) = default;
};

struct Binding {
  BindingInput input;
  BindingRole role = BindingRole::Speak;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The whole list, in the user's order: checks report the first offending binding and the
// keyboard trigger takes the first bindings of each role.
struct InputBindings {
  std::vector<Binding> bindings;

  friend bool operator==(const InputBindings&, const InputBindings&) = default;
};

// ---- JSON form ----

// Writers of the one written form: compact, "input" before "role", "primary" before
// "secondary" (null when absent), names as strings.
void write_json(std::string& out, const KeyChord& chord);
void write_json(std::string& out, const BindingInput& input);
void write_json(std::string& out, const Binding& binding);
void write_json(std::string& out, const InputBindings& bindings);

std::string serialize_input_bindings(const InputBindings& bindings);
std::string serialize_binding(const Binding& binding);
std::string serialize_binding_input(const BindingInput& input);
std::string serialize_key_name(KeyName key);
std::string serialize_binding_role(BindingRole role);

// Reads a `BindingInput`: an object with exactly one member named by its kind. A bare string is
// refused even when it names a kind, because each kind carries content.
struct BindingInputCodec {
  using value_type = BindingInput;
  bool read(base::json::Reader& reader, BindingInput& out) const;
};

constexpr auto json_codec(base::json::Tag<KeyChord>) {
  return base::json::record<KeyChord>("KeyChord", base::json::field("primary", &KeyChord::primary),
                                      base::json::field("secondary", &KeyChord::secondary));
}

constexpr auto json_codec(base::json::Tag<BindingInput>) { return BindingInputCodec{}; }

constexpr auto json_codec(base::json::Tag<Binding>) {
  return base::json::record<Binding>("Binding", base::json::field("input", &Binding::input),
                                     base::json::field("role", &Binding::role));
}

constexpr auto json_codec(base::json::Tag<InputBindings>) {
  return base::json::record<InputBindings>("InputBindings",
                                           base::json::field("bindings", &InputBindings::bindings));
}

// Whole-text readers: the value or the reading fault with its position; never a partial list.
base::Result<InputBindings> deserialize_input_bindings(std::string_view text);
base::Result<Binding> deserialize_binding(std::string_view text);
base::Result<KeyChord> deserialize_key_chord(std::string_view text);
base::Result<BindingInput> read_binding_input(std::string_view text);

// A bare name (not JSON) to its value; anything else is the "unknown variant" text listing every
// name in order, without a position.
base::Result<KeyName> match_key_name(std::string_view name);
base::Result<BindingRole> match_binding_role(std::string_view name);

// ---- Debug texts, as the log lines and refusal reasons print them ----

// "RightAlt", "Digit0", "A", "F24", "NumpadDecimal", "LeftCmd".
std::string_view key_debug_name(KeyName key);
// "Speak" ... "Send".
std::string_view role_debug_name(BindingRole role);
// "XButton1", "XButton2", "Middle".
std::string_view mouse_button_debug_name(MouseButton button);
// "KeyChord { primary: RightCtrl, secondary: Some(RightShift) }", "... secondary: None }".
std::string debug_text(const KeyChord& chord);
// "Keyboard(KeyChord { ... })", "Mouse(XButton1)", "Hardware(7)".
std::string debug_text(const BindingInput& input);

}  // namespace voxella::model
