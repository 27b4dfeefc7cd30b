/*
 * Checks the rules around input bindings: validation, the right-hand and left-hand profiles, the
 * split by keyboard side, and the mapping between key names and virtual-key codes. Small builders
 * make Binding values, which the tables feed to the validator or to the profile functions.
 * Validation results go through describe, so a row can state its expected error as plain text.
 * Binding lists are compared as vectors, so the order of bindings is part of what the tests hold
 * fixed.
 */
#include "model/input_binding_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

using model::MouseButton;
using K = KeyName;
using R = BindingRole;

// A single key is stored as a chord without a secondary, which is why error texts for it read
// "secondary: None".
Binding key(K k, R role) { return {BindingInput::key(k), role}; }
Binding chord(K primary, K secondary, R role) { return {BindingInput::chord(primary, secondary), role}; }
Binding mouse(MouseButton button, R role) { return {BindingInput::mouse(button), role}; }
Binding hardware(std::uint8_t code, R role) { return {BindingInput::hardware(code), role}; }

// The validator returns an empty optional for a good list. Turning that into the word "valid" lets
// good and bad rows share one string column.
std::string describe(const std::optional<BindingValidationError>& error) {
  return error ? fmt_binding_validation_error(*error) : std::string("valid");
}

// Only one fault is reported per list, so the rows also fix which one wins when several are
// present. Reordering the validator's checks can change the text a row expects even if the same
// lists are still refused.
TEST(InputBindingValidation, ReportsTheFirstFaultByRuleThenListOrder) {
  struct Case {
    std::string_view what;
    std::vector<Binding> bindings;
    std::string_view expected;
  };
  // Speak, Ask and Translate are held to stricter trigger rules than Undo and Send: a lone A is
  // refused for Speak but accepted for Undo, and RightCtrl+Z is accepted for Undo while
  // RightCtrl+C is refused for Speak. Duplicates are found during the walk through the list: F1,
  // F1, B reports the second F1, but B, F1, F1 reports B. The limit of two for Ask counts keyboard
  // bindings, chords included, so two keys and a mouse button still pass.
  const Case cases[] = {
      {"empty list", {}, "MissingSpeak"},
      {"f13 alone", {key(K::F13, R::Speak)}, "valid"},
      {"letter alone for speak", {key(K::A, R::Speak)}, "DisallowedTriggerKey(A)"},
      {"letter alone for undo", {key(K::F13, R::Speak), key(K::A, R::Undo)}, "valid"},
      {"letter alone for send", {key(K::F13, R::Speak), key(K::Enter, R::Send)}, "valid"},
      {"space alone for ask", {key(K::F13, R::Speak), key(K::Space, R::Ask)}, "DisallowedTriggerKey(Space)"},
      {"fn alone for speak", {key(K::Fn, R::Speak)}, "DisallowedTriggerKey(Fn)"},
      {"right_ctrl + c", {chord(K::RightCtrl, K::C, R::Speak)},
       "ForbiddenSystemShortcut(KeyChord { primary: RightCtrl, secondary: Some(C) })"},
      {"left_ctrl + right_alt", {chord(K::LeftCtrl, K::RightAlt, R::Ask), key(K::F1, R::Speak)},
       "ForbiddenSystemShortcut(KeyChord { primary: LeftCtrl, secondary: Some(RightAlt) })"},
      {"right_ctrl + z for undo is allowed", {key(K::F1, R::Speak), chord(K::RightCtrl, K::Z, R::Undo)}, "valid"},
      {"right_shift + c", {chord(K::RightShift, K::C, R::Speak)}, "valid"},
      {"left_alt + f4", {chord(K::LeftAlt, K::F4, R::Speak)},
       "ForbiddenSystemShortcut(KeyChord { primary: LeftAlt, secondary: Some(F4) })"},
      {"right_alt + tab", {chord(K::RightAlt, K::Tab, R::Translate), key(K::F1, R::Speak)},
       "ForbiddenSystemShortcut(KeyChord { primary: RightAlt, secondary: Some(Tab) })"},
      {"left_alt + f5", {chord(K::LeftAlt, K::F5, R::Speak)}, "valid"},
      {"f9 + x: a voice chord starts with a modifier", {chord(K::F9, K::X, R::Speak)},
       "DisallowedTriggerKey(F9)"},
      {"modifier + fn", {chord(K::LeftShift, K::Fn, R::Speak)}, "DisallowedTriggerKey(Fn)"},
      {"same key twice, voice role", {chord(K::RightCtrl, K::RightCtrl, R::Speak)},
       "InvalidChord(KeyChord { primary: RightCtrl, secondary: Some(RightCtrl) })"},
      {"same key twice, undo", {key(K::F1, R::Speak), chord(K::A, K::A, R::Undo)},
       "InvalidChord(KeyChord { primary: A, secondary: Some(A) })"},
      {"same single key for two roles", {key(K::RightAlt, R::Speak), key(K::RightAlt, R::Ask)},
       "DuplicateInput(Keyboard(KeyChord { primary: RightAlt, secondary: None }))"},
      {"same mouse button twice",
       {mouse(MouseButton::Middle, R::Speak), key(K::F2, R::Ask), mouse(MouseButton::Middle, R::Send)},
       "DuplicateInput(Mouse(Middle))"},
      {"same hardware code twice", {hardware(7, R::Speak), hardware(7, R::Ask)}, "DuplicateInput(Hardware(7))"},
      {"a chord differs from its primary alone",
       {key(K::RightCtrl, R::Ask), chord(K::RightCtrl, K::F1, R::Speak)}, "valid"},
      {"per-binding faults come before a later duplicate",
       {key(K::F1, R::Speak), key(K::F1, R::Ask), key(K::B, R::Translate)}, "DuplicateInput(Keyboard(KeyChord { "
                                                                           "primary: F1, secondary: None }))"},
      {"a fault of an earlier binding wins",
       {key(K::B, R::Speak), key(K::F1, R::Ask), key(K::F1, R::Translate)}, "DisallowedTriggerKey(B)"},
      {"no speak at all", {key(K::F1, R::Ask), key(K::F2, R::Undo)}, "MissingSpeak"},
      {"speak only on the middle button", {mouse(MouseButton::Middle, R::Speak)}, "valid"},
      {"speak only on a hardware code", {hardware(0, R::Speak)}, "valid"},
      {"three keyboard bindings for ask",
       {key(K::F1, R::Speak), key(K::F2, R::Ask), key(K::F3, R::Ask), chord(K::LeftShift, K::A, R::Ask)},
       "TooManyBindings(Ask)"},
      {"two keyboard bindings and a mouse one for ask",
       {key(K::F1, R::Speak), key(K::F2, R::Ask), key(K::F3, R::Ask), mouse(MouseButton::XButton1, R::Ask)},
       "valid"},
      {"speak is counted before ask",
       {key(K::F1, R::Speak), key(K::F2, R::Speak), key(K::F3, R::Speak), key(K::F4, R::Ask), key(K::F5, R::Ask),
        key(K::F6, R::Ask)},
       "TooManyBindings(Speak)"},
      {"three undo bindings are not limited",
       {key(K::F1, R::Speak), key(K::A, R::Undo), key(K::B, R::Undo), key(K::C, R::Undo)}, "valid"},
      {"key as primary and as secondary",
       {key(K::RightCtrl, R::Speak), chord(K::RightAlt, K::RightCtrl, R::Undo)}, "KeyRoleConflict(RightCtrl)"},
      {"conflict through undo and send only",
       {key(K::F1, R::Speak), chord(K::A, K::B, R::Undo), chord(K::B, K::C, R::Send)}, "KeyRoleConflict(B)"},
  };
  // The bindings are wrapped in a fresh InputBindings per row, and the row's label is printed on a
  // mismatch because the error text alone does not tell which list was used.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(validate_input_bindings(InputBindings{c.bindings})), c.expected) << c.what;
  }
}

// Compares the error as a value instead of as text, so a caller can rely on DuplicateInput
// carrying the repeated input itself. The has_value check has to stop the test first, since
// reading an empty optional is undefined.
TEST(InputBindingValidation, ErrorsCarryTypedPayloads) {
  const auto error = validate_input_bindings(InputBindings{{key(K::RightAlt, R::Speak), key(K::RightAlt, R::Ask)}});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, BindingValidationError{DuplicateInput{BindingInput::key(K::RightAlt)}});
}

// The stock profiles must satisfy the same validator that user lists go through. RightCtrl is the
// primary of three right-hand bindings without a conflict, because it is not also used as a
// secondary there.
TEST(InputBindingProfiles, StockProfilesAreValidAndInOrder) {
  const InputBindings right = right_hand_profile();
  const InputBindings left = left_hand_profile();
  EXPECT_EQ(describe(validate_input_bindings(right)), "valid");
  EXPECT_EQ(describe(validate_input_bindings(left)), "valid");
  // The right-hand profile is pinned through its JSON, which fixes the written key names as well
  // as the binding order.
  EXPECT_EQ(model::serialize_input_bindings(right),
            R"({"bindings":[{"input":{"keyboard":{"primary":"right_alt","secondary":null}},"role":"speak"},)"
            R"({"input":{"keyboard":{"primary":"right_ctrl","secondary":null}},"role":"ask"},)"
            R"({"input":{"keyboard":{"primary":"right_ctrl","secondary":"right_shift"}},"role":"translate"},)"
            R"({"input":{"keyboard":{"primary":"right_ctrl","secondary":"arrow_left"}},"role":"undo"}]})");
  // The left-hand profile is not a full mirror: Undo stays on RightCtrl+ArrowLeft, exactly as in
  // the right-hand one.
  EXPECT_EQ(left.bindings,
            (std::vector<Binding>{key(K::LeftAlt, R::Speak), key(K::LeftCtrl, R::Ask),
                                  chord(K::LeftCtrl, K::LeftShift, R::Translate),
                                  chord(K::RightCtrl, K::ArrowLeft, R::Undo)}));
}

// Derivation starts from the complete left-hand profile and appends extra bindings; the current
// list never replaces a stock entry.
TEST(InputBindingProfiles, LeftDerivationKeepsSideNeutralSingleKeys) {
  const std::vector<Binding> left = left_hand_profile().bindings;
  // Copies the stock list before appending, so rows cannot affect one another. The lambda holds
  // left by reference, which is fine because both live until the end of the test.
  const auto with = [&](std::vector<Binding> extra) {
    std::vector<Binding> out = left;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  struct Case {
    std::string_view what;
    std::vector<Binding> current;
    std::vector<Binding> expected;
  };
  // At most one single key is carried for each of Speak, Ask and Translate, in that order and not
  // in list order. In the third row RightAlt is passed over because it belongs to a side, CapsLock
  // is taken before F2, and Numpad5 lands last although it was listed first. The F7 for Undo in
  // the last row is dropped, so Undo is not carried even on an eligible key. When F5 serves both
  // Speak and Ask, only the Speak binding is appended.
  const Case cases[] = {
      {"speak f13 and ask right_ctrl", {key(K::F13, R::Speak), key(K::RightCtrl, R::Ask)},
       with({key(K::F13, R::Speak)})},
      {"stock right-hand profile", right_hand_profile().bindings, left},
      {"first eligible binding per role, in role order",
       {key(K::Numpad5, R::Translate), key(K::RightAlt, R::Speak), key(K::CapsLock, R::Speak),
        key(K::F2, R::Speak), key(K::F3, R::Ask)},
       with({key(K::CapsLock, R::Speak), key(K::F3, R::Ask), key(K::Numpad5, R::Translate)})},
      {"a key already taken is not appended twice", {key(K::F5, R::Speak), key(K::F5, R::Ask)},
       with({key(K::F5, R::Speak)})},
      {"chords, letters, mouse and hardware are not carried",
       {chord(K::RightShift, K::F1, R::Speak), key(K::A, R::Ask), mouse(MouseButton::Middle, R::Speak),
        hardware(3, R::Translate), key(K::F7, R::Undo)},
       left},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_left_binding_profile(InputBindings{c.current}).bindings, c.expected) << c.what;
  }
}

// Removed bindings are reported as chords, in list order, with no role attached; kept ones stay in
// their original order, and a replacement Speak key goes at the end.
TEST(InputBindingProfiles, SplitBySideRemovesOtherSideVoiceBindings) {
  struct Case {
    std::string_view what;
    std::vector<Binding> bindings;
    KeyboardSide side;
    std::vector<Binding> kept;
    std::vector<KeyChord> removed;
  };
  // A voice chord is removed if either of its keys belongs to the other side, as
  // LeftShift+RightCtrl is when moving to the left. The side's own Alt is added for Speak only
  // when something was removed, no keyboard Speak binding is left, and that Alt is not already
  // bound alone. The third row removes nothing, so its mouse-only Speak gets no key. In the row
  // where Undo holds LeftAlt, the kept list ends up with no Speak binding at all.
  const Case cases[] = {
      {"right-hand profile to the left",
       right_hand_profile().bindings,
       KeyboardSide::Left,
       {chord(K::RightCtrl, K::ArrowLeft, R::Undo), key(K::LeftAlt, R::Speak)},
       {{K::RightAlt, std::nullopt}, {K::RightCtrl, std::nullopt}, {K::RightCtrl, K::RightShift}}},
      {"left-hand profile to the right",
       left_hand_profile().bindings,
       KeyboardSide::Right,
       {chord(K::RightCtrl, K::ArrowLeft, R::Undo), key(K::RightAlt, R::Speak)},
       {{K::LeftAlt, std::nullopt}, {K::LeftCtrl, std::nullopt}, {K::LeftCtrl, K::LeftShift}}},
      {"nothing removed, nothing added",
       {key(K::F1, R::Ask), mouse(MouseButton::Middle, R::Speak)},
       KeyboardSide::Left,
       {key(K::F1, R::Ask), mouse(MouseButton::Middle, R::Speak)},
       {}},
      {"a kept keyboard speak binding suffices",
       {key(K::RightAlt, R::Speak), key(K::F9, R::Speak), key(K::RightCtrl, R::Ask)},
       KeyboardSide::Left,
       {key(K::F9, R::Speak)},
       {{K::RightAlt, std::nullopt}, {K::RightCtrl, std::nullopt}}},
      {"a mouse speak binding does not count as keyboard speak",
       {mouse(MouseButton::XButton1, R::Speak), chord(K::LeftShift, K::RightCtrl, R::Ask)},
       KeyboardSide::Left,
       {mouse(MouseButton::XButton1, R::Speak), key(K::LeftAlt, R::Speak)},
       {{K::LeftShift, K::RightCtrl}}},
      {"the side's Alt already used alone by undo",
       {key(K::RightAlt, R::Speak), key(K::LeftAlt, R::Undo)},
       KeyboardSide::Left,
       {key(K::LeftAlt, R::Undo)},
       {{K::RightAlt, std::nullopt}}},
      {"undo and send stay on either side",
       {key(K::F2, R::Speak), key(K::RightShift, R::Send), chord(K::LeftCtrl, K::Z, R::Undo)},
       KeyboardSide::Right,
       {key(K::F2, R::Speak), key(K::RightShift, R::Send), chord(K::LeftCtrl, K::Z, R::Undo)},
       {}},
  };
  for (const auto& c : cases) {
    const SideSplit split = split_bindings_by_keyboard_side(InputBindings{c.bindings}, c.side);
    EXPECT_EQ(split.kept.bindings, c.kept) << c.what;
    EXPECT_EQ(split.removed, c.removed) << c.what;
  }
}

// Two lookups are compared side by side: key_name_to_vk gives a code and an extended flag, while
// keyboard_key_to_vk gives a bare code for a smaller set of keys.
TEST(VirtualKeyTables, MapNamesToCodesAndBack) {
  struct Case {
    K key;
    std::optional<VirtualKey> vk;
    std::optional<std::uint8_t> slot_vk;
  };
  // In the slot column the right-hand modifiers, function keys, CapsLock and number pad keys have
  // a value, and it equals the code in the vk column. Left-hand modifiers, letters, digits, arrows
  // and other navigation keys have none. Fn and the two Cmd keys have no code in either column.
  const Case cases[] = {
      {K::RightAlt, VirtualKey{0xA5, true}, 0xA5},
      {K::LeftAlt, VirtualKey{0xA4, false}, std::nullopt},
      {K::RightCtrl, VirtualKey{0xA3, true}, 0xA3},
      {K::LeftCtrl, VirtualKey{0xA2, false}, std::nullopt},
      {K::RightShift, VirtualKey{0xA1, false}, 0xA1},
      {K::LeftShift, VirtualKey{0xA0, false}, std::nullopt},
      {K::ArrowLeft, VirtualKey{0x25, true}, std::nullopt},
      {K::ArrowRight, VirtualKey{0x27, true}, std::nullopt},
      {K::ArrowUp, VirtualKey{0x26, true}, std::nullopt},
      {K::ArrowDown, VirtualKey{0x28, true}, std::nullopt},
      {K::Space, VirtualKey{0x20, false}, std::nullopt},
      {K::Enter, VirtualKey{0x0D, false}, std::nullopt},
      {K::Escape, VirtualKey{0x1B, false}, std::nullopt},
      {K::Delete, VirtualKey{0x2E, true}, std::nullopt},
      {K::Insert, VirtualKey{0x2D, true}, std::nullopt},
      {K::Home, VirtualKey{0x24, true}, std::nullopt},
      {K::End, VirtualKey{0x23, true}, std::nullopt},
      {K::PageUp, VirtualKey{0x21, true}, std::nullopt},
      {K::PageDown, VirtualKey{0x22, true}, std::nullopt},
      {K::Digit0, VirtualKey{0x30, false}, std::nullopt},
      {K::Digit9, VirtualKey{0x39, false}, std::nullopt},
      {K::A, VirtualKey{0x41, false}, std::nullopt},
      {K::Z, VirtualKey{0x5A, false}, std::nullopt},
      {K::F1, VirtualKey{0x70, false}, 0x70},
      {K::F24, VirtualKey{0x87, false}, 0x87},
      {K::CapsLock, VirtualKey{0x14, false}, 0x14},
      {K::Numpad0, VirtualKey{0x60, false}, 0x60},
      {K::Numpad9, VirtualKey{0x69, false}, 0x69},
      {K::NumpadAdd, VirtualKey{0x6B, false}, 0x6B},
      {K::NumpadSubtract, VirtualKey{0x6D, false}, 0x6D},
      {K::NumpadMultiply, VirtualKey{0x6A, false}, 0x6A},
      {K::NumpadDivide, VirtualKey{0x6F, true}, 0x6F},
      {K::NumpadDecimal, VirtualKey{0x6E, false}, 0x6E},
      {K::Fn, std::nullopt, std::nullopt},
      {K::RightCmd, std::nullopt, std::nullopt},
      {K::LeftCmd, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string name(model::key_debug_name(c.key));
    EXPECT_EQ(key_name_to_vk(c.key), c.vk) << name;
    EXPECT_EQ(keyboard_key_to_vk(c.key), c.slot_vk) << name;
    // Every key with a code reads back from its own code and flag.
    if (c.vk) {
      // The flag has to travel with the code: 0x25 read back with the flag is ArrowLeft, but
      // without it the result would be Numpad4.
      EXPECT_EQ(vk_to_key_name(c.vk->code, c.vk->extended), c.key) << name;
    }
  }
  // The whole table reads back, not only the rows above.
  for (std::size_t i = 0; i < model::kKeyNameCount; ++i) {
    // The cast needs the KeyName values to run from 0 without gaps, in the same order as the name
    // table. Keys without a code are skipped by the test below.
    const auto k = static_cast<K>(i);
    if (const auto vk = key_name_to_vk(k)) {
      EXPECT_EQ(vk_to_key_name(vk->code, vk->extended), k) << i;
    }
  }
}

// Reading is many-to-one, so these rows hold code and flag pairs that writing a key name would not
// produce.
TEST(VirtualKeyTables, ReverseMappingHonoursTheExtendedFlag) {
  struct Case {
    std::uint32_t vk;
    bool extended;
    std::optional<K> key;
  };
  // The flag separates the navigation keys from the number pad keys that send the same codes while
  // NumLock is off: 0x2E with it is Delete, without it NumpadDecimal. For 0x0D, 0x6F and 0xA5 the
  // flag makes no difference to the result. 0x0C is accepted only without the flag. The last row
  // is wider than one byte and must give no key.
  const Case cases[] = {
      {0x10, false, std::nullopt},  // side-less Shift, Ctrl, Alt are not bindable
      {0x11, true, std::nullopt},
      {0x12, false, std::nullopt},
      {0x0D, true, K::Enter},  // the number pad's Enter
      {0x0D, false, K::Enter},
      {0x6F, false, K::NumpadDivide},
      {0x6F, true, K::NumpadDivide},
      {0xA5, false, K::RightAlt},
      {0x25, true, K::ArrowLeft},
      {0x25, false, K::Numpad4},
      {0x2D, false, K::Numpad0},
      {0x23, false, K::Numpad1},
      {0x28, false, K::Numpad2},
      {0x22, false, K::Numpad3},
      {0x0C, false, K::Numpad5},
      {0x0C, true, std::nullopt},
      {0x27, false, K::Numpad6},
      {0x24, false, K::Numpad7},
      {0x26, false, K::Numpad8},
      {0x21, false, K::Numpad9},
      {0x2E, false, K::NumpadDecimal},
      {0x2E, true, K::Delete},
      {0xAD, false, std::nullopt},  // volume mute
      {0x5B, true, std::nullopt},   // left Windows key
      {0x1FF, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The code is printed in hexadecimal so that a failure can be matched to its row by eye.
    EXPECT_EQ(vk_to_key_name(c.vk, c.extended), c.key) << std::hex << c.vk << " ext=" << c.extended;
  }

  // These codes agree with the unflagged rows above: Numpad0 gives 0x2D, and 0x2D without the flag
  // reads as Numpad0. NumpadAdd has no second code, and Home gives none because the lookup starts
  // from number pad keys.
  EXPECT_EQ(numlock_off_vk(K::Numpad0), 0x2D);
  EXPECT_EQ(numlock_off_vk(K::Numpad5), 0x0C);
  EXPECT_EQ(numlock_off_vk(K::NumpadDecimal), 0x2E);
  EXPECT_EQ(numlock_off_vk(K::NumpadAdd), std::nullopt);
  EXPECT_EQ(numlock_off_vk(K::Home), std::nullopt);
}

}  // namespace
}  // namespace voxella::model
