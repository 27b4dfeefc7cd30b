#pragma once
// The user's settings: 29 fields with fixed defaults, their enums with text and diagnostic names,
// the translation pair rules, and the names the preferences_changed event lists. The pages get
// the record as one JSON object with its keys in a fixed order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/names.h"
#include "model/input_bindings.h"

namespace voxella::model {

enum class StylePreference : std::uint8_t { Standard, Humor, SichuanLight, HighEq, SpicyRoastLight };
inline constexpr base::json::Names<StylePreference, 5> kStylePreferenceNames{
    {"standard", "humor", "sichuan_light", "high_eq", "spicy_roast_light"}};
constexpr const auto& json_names(base::json::Tag<StylePreference>) { return kStylePreferenceNames; }

enum class LengthHint : std::uint8_t { Short, Normal, Expand };
inline constexpr base::json::Names<LengthHint, 3> kLengthHintNames{{"short", "normal", "expand"}};
constexpr const auto& json_names(base::json::Tag<LengthHint>) { return kLengthHintNames; }

enum class SendActionMode : std::uint8_t { Enter, CtrlEnter, Disabled };
inline constexpr base::json::Names<SendActionMode, 3> kSendActionModeNames{{"enter", "ctrl_enter", "disabled"}};
constexpr const auto& json_names(base::json::Tag<SendActionMode>) { return kSendActionModeNames; }

enum class SendLongPressAction : std::uint8_t { Disabled, OpenCodeReviewPanel };
inline constexpr base::json::Names<SendLongPressAction, 2> kSendLongPressActionNames{
    {"disabled", "open_code_review_panel"}};
constexpr const auto& json_names(base::json::Tag<SendLongPressAction>) { return kSendLongPressActionNames; }

enum class MouseMiddleRole : std::uint8_t { Gesture, Dictation };
inline constexpr base::json::Names<MouseMiddleRole, 2> kMouseMiddleRoleNames{{"gesture", "dictation"}};
constexpr const auto& json_names(base::json::Tag<MouseMiddleRole>) { return kMouseMiddleRoleNames; }

enum class VoiceTriggerMode : std::uint8_t { Hold, Toggle };
inline constexpr base::json::Names<VoiceTriggerMode, 2> kVoiceTriggerModeNames{{"hold", "toggle"}};
constexpr const auto& json_names(base::json::Tag<VoiceTriggerMode>) { return kVoiceTriggerModeNames; }

enum class WindowsKeyboardScheme : std::uint8_t { Right, Left };
inline constexpr base::json::Names<WindowsKeyboardScheme, 2> kWindowsKeyboardSchemeNames{{"right", "left"}};
constexpr const auto& json_names(base::json::Tag<WindowsKeyboardScheme>) { return kWindowsKeyboardSchemeNames; }

enum class HistoryTextRetention : std::uint8_t { Hour1, Hours24, Days7, Manual };
inline constexpr base::json::Names<HistoryTextRetention, 4> kHistoryTextRetentionNames{{"1h", "24h", "7d", "manual"}};
constexpr const auto& json_names(base::json::Tag<HistoryTextRetention>) { return kHistoryTextRetentionNames; }
// Seconds of a retention choice; none for "manual" (no clean-up).
std::optional<std::int64_t> retention_seconds(HistoryTextRetention retention);

enum class TranslationTarget : std::uint8_t {
  ZhToEn,
  ZhToBeijing,
  ZhToSichuan,
  ZhToCantoneseLight,
  ZhToWuhan,
  ZhToJa,
  ZhToKo,
  ZhToEs,
  EnToZh,
  JaToZh,
};
inline constexpr base::json::Names<TranslationTarget, 10> kTranslationTargetNames{
    {"zh_to_en", "zh_to_beijing", "zh_to_sichuan", "zh_to_cantonese_light", "zh_to_wuhan", "zh_to_ja", "zh_to_ko",
     "zh_to_es", "en_to_zh", "ja_to_zh"}};
constexpr const auto& json_names(base::json::Tag<TranslationTarget>) { return kTranslationTargetNames; }

// The keys the preferences_changed event lists.
enum class ChangedPreferenceKey : std::uint8_t {
  MicDeviceId,
  WindowsKeyboardScheme,
  InputBindings,
  TranslationSourceLanguage,
  TranslationDestination,
};
inline constexpr base::json::Names<ChangedPreferenceKey, 5> kChangedPreferenceKeyNames{
    {"mic_device_id", "windows_keyboard_scheme", "input_bindings", "translation_source_language",
     "translation_destination"}};
constexpr const auto& json_names(base::json::Tag<ChangedPreferenceKey>) { return kChangedPreferenceKeyNames; }

// Diagnostic names, as the preferences store's log lines print them ("Standard", "Hours24", ...).
std::string_view debug_name(StylePreference v);
std::string_view debug_name(LengthHint v);
std::string_view debug_name(SendActionMode v);
std::string_view debug_name(SendLongPressAction v);
std::string_view debug_name(MouseMiddleRole v);
std::string_view debug_name(VoiceTriggerMode v);
std::string_view debug_name(WindowsKeyboardScheme v);
std::string_view debug_name(HistoryTextRetention v);
std::string_view debug_name(TranslationTarget v);

// The record; copies are deep (every field is owned).
struct Preferences {
  StylePreference style_preference = StylePreference::Standard;
  LengthHint length_hint = LengthHint::Normal;
  std::string hotkey_main = "ctrl+shift+space";
  std::string hotkey_send = "ctrl+shift+enter";
  std::string hotkey_undo = "ctrl+shift+z";
  std::optional<std::string> mic_device_id;  // none: the system default microphone
  SendActionMode send_action_mode = SendActionMode::Enter;
  SendLongPressAction send_long_press_action = SendLongPressAction::Disabled;
  bool mouse_buttons_enabled = false;
  MouseMiddleRole mouse_middle_role = MouseMiddleRole::Gesture;
  bool external_hardware_enabled = false;
  TranslationTarget translation_target = TranslationTarget::ZhToEn;
  std::string translation_source_language = "zh";
  std::string translation_destination = "language:en";
  bool save_history_text_enabled = false;
  HistoryTextRetention history_text_retention = HistoryTextRetention::Hours24;
  bool mute_during_recording_enabled = false;
  bool agent_takeover_active = true;
  std::string locale;          // empty: follow the system language
  std::string voice_language;  // legacy, never read back at start
  VoiceTriggerMode voice_trigger_mode = VoiceTriggerMode::Toggle;
  InputBindings input_bindings;  // the active scheme's profile
  WindowsKeyboardScheme windows_keyboard_scheme = WindowsKeyboardScheme::Right;
  InputBindings windows_input_bindings_right;
  InputBindings windows_input_bindings_left;
  std::string region;
  bool onboarding_completed = false;
  std::string default_bindings_notice;  // "pending" or "shown" once set through the store
  bool send_on_completion = false;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The default right-hand profile (speak right_alt, ask right_ctrl, translate right_ctrl+right_shift,
// undo right_ctrl+arrow_left) and the left-hand one (the voice roles on the left side; undo stays).
InputBindings default_right_hand_bindings();
InputBindings default_left_hand_bindings();

Preferences default_preferences();
inline Preferences clone_preferences(const Preferences& p) { return p; }

// The 29 keys in their fixed order.
void write_json(std::string& out, const Preferences& p);
std::string serialize_preferences(const Preferences& p);

// Enum parsers: the whole text, byte for byte, case-sensitive; no trimming.
std::optional<StylePreference> parse_style_preference(std::string_view text);
LengthHint parse_length_hint(std::string_view text);          // anything unknown is Normal
SendActionMode parse_send_action_mode(std::string_view text);  // anything unknown is Enter
std::optional<SendLongPressAction> parse_send_long_press_action(std::string_view text);
std::optional<MouseMiddleRole> parse_mouse_middle_role(std::string_view text);
std::optional<VoiceTriggerMode> parse_voice_trigger_mode(std::string_view text);
std::optional<WindowsKeyboardScheme> parse_windows_keyboard_scheme(std::string_view text);
std::optional<HistoryTextRetention> parse_history_text_retention(std::string_view text);
std::optional<TranslationTarget> parse_translation_target(std::string_view text);

inline constexpr std::array<std::string_view, 37> kTranslationSourceLanguages{
    "zh", "en", "ja", "ko", "ru", "fr", "es", "ar", "de", "th", "vi", "hi", "pt", "it", "ms", "id", "fil", "tr", "el",
    "cs", "ur", "bn", "ta", "uk", "kk", "uz", "pl", "mn", "sw", "ha", "fa", "nl", "sv", "ro", "bg", "ug", "bo"};
inline constexpr std::array<std::string_view, 39> kTranslationDestinationLanguages{
    "zh", "en", "ja", "ko", "ru", "fr", "es", "ar", "de", "th", "vi", "hi", "pt", "it", "ms", "id", "fil", "tr", "el", "cs",
    "ur", "bn", "ta", "uk", "kk", "uz", "pl", "mn", "sw", "ha", "fa", "nl", "sv", "ro", "bg", "ug", "bo", "mn-Cyrl", "mn-Mong"};

// An owned copy of `text` when it is one of the 37 source codes.
std::optional<std::string> parse_translation_source_language(std::string_view text);
// An owned copy of `text` when it is "same", one of the four "style:" destinations, or
// "language:" followed by one of the 39 destination codes.
std::optional<std::string> parse_translation_destination(std::string_view text);
// False only for a "style:" destination with a source other than "zh".
bool is_translation_pair_allowed(std::string_view destination, std::string_view source);
// (source, destination) of an older translation target.
std::pair<std::string, std::string> translation_target_to_pair(TranslationTarget target);

}  // namespace voxella::model
