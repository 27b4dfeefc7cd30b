/*
 * Turns the user's settings into text and back, and supplies their starting values. Serialising
 * writes the whole record as one JSON object, while the parsers take single values: most give an
 * empty optional for unknown text, and two fall back to a fixed choice. Enum text comes from the
 * name tables in the header, whereas the diagnostic names come from separate arrays here that are
 * indexed by enumerator value. Translation settings are a source and a destination string, each
 * checked alone and then together by the pair rule. The functions share only constants, so they
 * need no order of calls.
 */
#include "model/preferences.h"

#include <algorithm>

#include "base/json/writer.h"

namespace voxella::model {
namespace {

constexpr std::string_view kSame = "same";
constexpr std::string_view kLanguagePrefix = "language:";
constexpr std::string_view kStylePrefix = "style:";
// Full destination strings, prefix included, so an incoming text is compared whole. A new style
// must be added here to be accepted by parse_translation_destination; the pair rule looks at the
// prefix alone and needs no change.
constexpr std::array<std::string_view, 4> kStyleDestinations{"style:wuhan", "style:beijing", "style:sichuan",
                                                            "style:cantonese_light"};
// Each step builds on the one before: 3600 * 24 = 86400 for a day, and 86400 * 7 = 604800 for a
// week.
constexpr std::int64_t kHourSeconds = 3600;
constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kWeekSeconds = 604800;

// Uses the enumerator's number as the array index, so each array must list its names in the order
// of its enum. Swapping two enumerators without their names prints the wrong name and still
// compiles. An enum value past the end makes at() throw std::out_of_range instead of reading
// outside the array.
template <class E, std::size_t N>
std::string_view debug_from(const std::array<std::string_view, N>& names, E v) {
  return names.at(static_cast<std::size_t>(v));
}

// Finds the name table through the json_names overload chosen by the tag type, so a parser accepts
// the same spellings the header lists for that enum, and a name added there needs no edit here.
template <class E>
std::optional<E> parse_named(std::string_view text) {
  return json_names(base::json::Tag<E>{}).find(text);
}

template <std::size_t N>
bool list_contains(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::string_view debug_name(StylePreference v) {
  static constexpr std::array<std::string_view, 5> kNames{"Standard", "Humor", "SichuanLight", "HighEq",
                                                          "SpicyRoastLight"};
  return debug_from(kNames, v);
}
std::string_view debug_name(LengthHint v) {
  static constexpr std::array<std::string_view, 3> kNames{"Short", "Normal", "Expand"};
  return debug_from(kNames, v);
}
std::string_view debug_name(SendActionMode v) {
  static constexpr std::array<std::string_view, 3> kNames{"Enter", "CtrlEnter", "Disabled"};
  return debug_from(kNames, v);
}
std::string_view debug_name(SendLongPressAction v) {
  static constexpr std::array<std::string_view, 2> kNames{"Disabled", "OpenCodeReviewPanel"};
  return debug_from(kNames, v);
}
std::string_view debug_name(MouseMiddleRole v) {
  static constexpr std::array<std::string_view, 2> kNames{"Gesture", "Dictation"};
  return debug_from(kNames, v);
}
std::string_view debug_name(VoiceTriggerMode v) {
  static constexpr std::array<std::string_view, 2> kNames{"Hold", "Toggle"};
  return debug_from(kNames, v);
}
std::string_view debug_name(WindowsKeyboardScheme v) {
  // The scheme has no separate diagnostic name: its log lines print the text name.
  return kWindowsKeyboardSchemeNames.name(v);
}
// These differ from the stored text: Hours24 prints as "Hours24" here, while its JSON name is
// "24h".
std::string_view debug_name(HistoryTextRetention v) {
  static constexpr std::array<std::string_view, 4> kNames{"Hour1", "Hours24", "Days7", "Manual"};
  return debug_from(kNames, v);
}
// Follows the enum order, in which ZhToWuhan comes fifth (index 4). kStyleDestinations starts with
// wuhan, so the two orders can't be swapped for one another.
std::string_view debug_name(TranslationTarget v) {
  static constexpr std::array<std::string_view, 10> kNames{
      "ZhToEn", "ZhToBeijing", "ZhToSichuan", "ZhToCantoneseLight", "ZhToWuhan",
      "ZhToJa", "ZhToKo",      "ZhToEs",      "EnToZh",             "JaToZh"};
  return debug_from(kNames, v);
}

std::optional<std::int64_t> retention_seconds(HistoryTextRetention retention) {
  switch (retention) {
    case HistoryTextRetention::Hour1:
      return kHourSeconds;
    case HistoryTextRetention::Hours24:
      return kDaySeconds;
    case HistoryTextRetention::Days7:
      return kWeekSeconds;
    case HistoryTextRetention::Manual:
      return std::nullopt;
  }
  // Reached only when the value matches no enumerator; it then gives no duration, the same answer
  // as Manual.
  return std::nullopt;
}

// RightCtrl appears alone for Ask and also as the primary of the Translate and Undo chords, so
// whoever matches keys has to tell the single press from the chord.
InputBindings default_right_hand_bindings() {
  return InputBindings{{
      {BindingInput::key(KeyName::RightAlt), BindingRole::Speak},
      {BindingInput::key(KeyName::RightCtrl), BindingRole::Ask},
      {BindingInput::chord(KeyName::RightCtrl, KeyName::RightShift), BindingRole::Translate},
      {BindingInput::chord(KeyName::RightCtrl, KeyName::ArrowLeft), BindingRole::Undo},
  }};
}

// Undo keeps RightCtrl as its primary here, although Ask and Translate start from LeftCtrl.
InputBindings default_left_hand_bindings() {
  return InputBindings{{
      {BindingInput::key(KeyName::LeftAlt), BindingRole::Speak},
      {BindingInput::key(KeyName::LeftCtrl), BindingRole::Ask},
      {BindingInput::chord(KeyName::LeftCtrl, KeyName::LeftShift), BindingRole::Translate},
      {BindingInput::chord(KeyName::RightCtrl, KeyName::ArrowLeft), BindingRole::Undo},
  }};
}

// A plain Preferences{} leaves the three binding lists empty, so this is the way to get a usable
// starting record. The active list copies the right-hand profile because windows_keyboard_scheme
// starts as Right; change one default and the other must follow.
Preferences default_preferences() {
  Preferences p;
  p.input_bindings = default_right_hand_bindings();
  p.windows_input_bindings_right = default_right_hand_bindings();
  p.windows_input_bindings_left = default_left_hand_bindings();
  return p;
}

// The keys are spelled out by hand, so a field added to Preferences still compiles when it is left
// out here and would then be absent from the JSON.
void write_json(std::string& out, const Preferences& p) {
  base::json::ObjectWriter(out)
      .field("style_preference", p.style_preference)
      .field("length_hint", p.length_hint)
      .field("hotkey_main", p.hotkey_main)
      .field("hotkey_send", p.hotkey_send)
      .field("hotkey_undo", p.hotkey_undo)
      .field("mic_device_id", p.mic_device_id)
      .field("send_action_mode", p.send_action_mode)
      .field("send_long_press_action", p.send_long_press_action)
      .field("mouse_buttons_enabled", p.mouse_buttons_enabled)
      .field("mouse_middle_role", p.mouse_middle_role)
      .field("external_hardware_enabled", p.external_hardware_enabled)
      .field("translation_target", p.translation_target)
      .field("translation_source_language", p.translation_source_language)
      .field("translation_destination", p.translation_destination)
      .field("save_history_text_enabled", p.save_history_text_enabled)
      .field("history_text_retention", p.history_text_retention)
      .field("mute_during_recording_enabled", p.mute_during_recording_enabled)
      .field("agent_takeover_active", p.agent_takeover_active)
      .field("locale", p.locale)
      .field("voice_language", p.voice_language)
      .field("voice_trigger_mode", p.voice_trigger_mode)
      .field("input_bindings", p.input_bindings)
      .field("windows_keyboard_scheme", p.windows_keyboard_scheme)
      .field("windows_input_bindings_right", p.windows_input_bindings_right)
      .field("windows_input_bindings_left", p.windows_input_bindings_left)
      .field("region", p.region)
      .field("onboarding_completed", p.onboarding_completed)
      .field("default_bindings_notice", p.default_bindings_notice)
      .field("send_on_completion", p.send_on_completion)
      .end();
}

std::string serialize_preferences(const Preferences& p) {
  std::string out;
  write_json(out, p);
  return out;
}

std::optional<StylePreference> parse_style_preference(std::string_view text) {
  return parse_named<StylePreference>(text);
}

// "normal" has no line of its own: it reaches the last return together with empty or unknown text,
// so a caller can't tell a valid value from a rejected one.
LengthHint parse_length_hint(std::string_view text) {
  if (text == "short") return LengthHint::Short;
  if (text == "expand") return LengthHint::Expand;
  return LengthHint::Normal;
}

SendActionMode parse_send_action_mode(std::string_view text) {
  if (text == "ctrl_enter") return SendActionMode::CtrlEnter;
  if (text == "disabled") return SendActionMode::Disabled;
  return SendActionMode::Enter;
}

// Like the parsers below, reports unknown text as an empty optional and leaves the fallback to the
// caller.
std::optional<SendLongPressAction> parse_send_long_press_action(std::string_view text) {
  return parse_named<SendLongPressAction>(text);
}
std::optional<MouseMiddleRole> parse_mouse_middle_role(std::string_view text) {
  return parse_named<MouseMiddleRole>(text);
}
std::optional<VoiceTriggerMode> parse_voice_trigger_mode(std::string_view text) {
  return parse_named<VoiceTriggerMode>(text);
}
std::optional<WindowsKeyboardScheme> parse_windows_keyboard_scheme(std::string_view text) {
  return parse_named<WindowsKeyboardScheme>(text);
}
std::optional<HistoryTextRetention> parse_history_text_retention(std::string_view text) {
  return parse_named<HistoryTextRetention>(text);
}
std::optional<TranslationTarget> parse_translation_target(std::string_view text) {
  return parse_named<TranslationTarget>(text);
}

std::optional<std::string> parse_translation_source_language(std::string_view text) {
  if (!list_contains(kTranslationSourceLanguages, text)) return std::nullopt;
  return std::string(text);
}

// Returns the text with its prefix kept, the form the settings record stores. "language:mn-Cyrl"
// is accepted, but "mn-Cyrl" alone is not.
std::optional<std::string> parse_translation_destination(std::string_view text) {
  if (text == kSame || list_contains(kStyleDestinations, text)) return std::string(text);
  // The size test refuses a bare "language:" (9 characters, no code) before the list is searched.
  if (text.size() > kLanguagePrefix.size() && text.substr(0, kLanguagePrefix.size()) == kLanguagePrefix &&
      list_contains(kTranslationDestinationLanguages, text.substr(kLanguagePrefix.size()))) {
    return std::string(text);
  }
  return std::nullopt;
}

// Takes the destination first, the reverse of the pair returned by translation_target_to_pair. It
// checks neither code against the lists, so both should be parsed first. substr shortens to what
// is there, so "same" is compared as it stands and passes.
bool is_translation_pair_allowed(std::string_view destination, std::string_view source) {
  if (destination.substr(0, kStylePrefix.size()) == kStylePrefix) return source == "zh";
  return true;
}

// Each pair here also passes the two translation parsers and the pair rule, since the style
// destinations all come with "zh". Keep that true when adding a target.
std::pair<std::string, std::string> translation_target_to_pair(TranslationTarget target) {
  switch (target) {
    case TranslationTarget::ZhToEn: return {"zh", "language:en"};
    case TranslationTarget::ZhToBeijing: return {"zh", "style:beijing"};
    case TranslationTarget::ZhToSichuan: return {"zh", "style:sichuan"};
    case TranslationTarget::ZhToCantoneseLight: return {"zh", "style:cantonese_light"};
    case TranslationTarget::ZhToWuhan: return {"zh", "style:wuhan"};
    case TranslationTarget::ZhToJa: return {"zh", "language:ja"};
    case TranslationTarget::ZhToKo: return {"zh", "language:ko"};
    case TranslationTarget::ZhToEs: return {"zh", "language:es"};
    case TranslationTarget::EnToZh: return {"en", "language:zh"};
    case TranslationTarget::JaToZh: return {"ja", "language:zh"};
  }
  // For a value outside the enum, gives the same pair as the defaults in Preferences.
  return {"zh", "language:en"};
}

}  // namespace voxella::model
