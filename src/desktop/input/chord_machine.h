#pragma once
// The generic-chord state machine of the keyboard trigger: it follows every key the user holds,
// recognises the single-key and modifier + key bindings of speak, ask and translate, says which
// key events to swallow and which role actions to take. Pure: it sends nothing, injects nothing
// and reads no clock; the keyboard trigger completes each step (commands, key replay, guard key).
//
// Modifier bindings (Ctrl, Alt, Shift alone) never swallow the modifier and are abandoned as soon
// as another key joins, so the modifier's ordinary shortcuts keep working. In toggle mode a
// modifier binding and a chord fire on release, so that a chord can still be completed; a single
// non-modifier key (F-keys, Caps Lock, number pad) fires on press in both modes.
//
// One instance per hook thread; not thread-safe. A step never allocates: it runs inside the
// low-level keyboard hook, which must return at once.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/input_bindings.h"
#include "model/preferences.h"

namespace voxella::desktop {

// Hold: press starts, release stops. Toggle: a press starts, the next press stops.
using model::VoiceTriggerMode;

enum class ChordPhase : std::uint8_t {
  Idle,     // no binding
  Armed,    // a toggle-mode binding waits for its release
  Started,  // the binding's Down was produced; its release produces Up
};

// One keyboard binding of a voice role.
struct ChordBinding {
  model::BindingRole role = model::BindingRole::Speak;
  model::KeyChord chord;

  friend bool operator==(const ChordBinding&, const ChordBinding&) = default;
};

enum class ChordActionKind : std::uint8_t { None, Down, Up, Cancel };

struct ChordAction {
  ChordActionKind kind = ChordActionKind::None;
  model::BindingRole role = model::BindingRole::Speak;

  friend bool operator==(const ChordAction&, const ChordAction&) = default;
};

// What the trigger does with one key event.
struct ChordStep {
  bool swallow = false;    // withhold the event from applications
  bool tap_guard = false;  // inject the guard key (a lone Alt/Shift tap must not open a menu)
  std::array<ChordAction, 2> actions{};  // handled in order
  std::optional<model::KeyName> replay;  // a swallowed key whose press must now reach applications

  friend bool operator==(const ChordStep&, const ChordStep&) = default;
};

// The voice-role keyboard bindings of a list, in list order.
std::vector<ChordBinding> voice_chord_bindings(const model::InputBindings& bindings);

class ChordState {
 public:
  ChordState(const model::InputBindings& bindings, VoiceTriggerMode mode);

  // A bindable key went down or up.
  ChordStep key_down(model::KeyName key);
  ChordStep key_up(model::KeyName key);
  // A key that is not bindable went down or up; `code` is the virtual-key code with the extended
  // flag in bit 31.
  ChordStep other_key_down(std::uint32_t code);
  ChordStep other_key_up(std::uint32_t code);

  // Takes the voice bindings of `bindings`; when they differ from the current ones, replaces them
  // and resets (the mode stays). Returns whether they differed.
  bool rebuild(const model::InputBindings& bindings);
  // Resets and sets the mode.
  void set_mode(VoiceTriggerMode mode);
  // Nothing held, not blocked, Idle.
  void reset();

  VoiceTriggerMode mode() const { return mode_; }
  ChordPhase phase() const { return phase_; }
  bool blocked() const { return blocked_; }
  // The armed or started binding; none while Idle.
  std::optional<ChordBinding> active() const;
  VoiceTriggerMode activation_mode() const { return activation_mode_; }
  const std::vector<ChordBinding>& bindings() const { return bindings_; }

  // Bit 31 of an other-key code: the extended-key flag.
  static constexpr std::uint32_t kExtendedBit = 0x8000'0000u;

 private:
  bool is_held(model::KeyName key) const { return held_.test(model::key_index(key)); }
  static std::size_t other_slot(std::uint32_t code);
  const ChordBinding* find_single(model::KeyName key) const;
  const ChordBinding* find_chord(model::KeyName primary, model::KeyName secondary) const;
  bool is_chord_primary(model::KeyName key) const;
  ChordStep activate_chord(const ChordBinding& binding, model::KeyName completing, bool upgrading_started);
  ChordStep take_over();

  std::vector<ChordBinding> bindings_;
  // Held keys as sets: the machine only asks whether a key is held and whether others are.
  std::bitset<model::kKeyNameCount> held_;
  std::bitset<512> other_held_;  // virtual-key code (8 bits) and the extended flag
  VoiceTriggerMode mode_;
  bool blocked_ = false;
  ChordPhase phase_ = ChordPhase::Idle;
  VoiceTriggerMode activation_mode_ = VoiceTriggerMode::Hold;
  model::BindingRole active_role_ = model::BindingRole::Speak;
  model::KeyChord active_chord_;
  std::optional<model::KeyName> pending_;
  std::optional<model::KeyName> completing_;
  std::optional<model::KeyName> held_over_;
};

}  // namespace voxella::desktop
