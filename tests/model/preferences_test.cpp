/*
 * Pins the written form of the preferences record and the rules for reading its enum and
 * translation texts. The default record is built, serialized and compared as one exact string,
 * which ties key names, key order and default values together. Other tests hand short texts to the
 * parsers and expect either a value or an empty optional. The last one joins the parsers, the
 * pairing rule and the target table, so a new translation target must satisfy them together. The
 * tests share no state and may run in any order.
 */
#include "model/preferences.h"

#include <gtest/gtest.h>

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

TEST(Preferences, DefaultRecordIsWrittenWithItsKeysInOrder) {
  // The whole text is compared, so a renamed or moved key, or one added space, fails the test. An
  // unset microphone is written as null, but the default locale as an empty string.
  // "input_bindings" equals the right-hand set, in line with the default scheme "right". In the
  // left-hand set the undo chord still uses right_ctrl with arrow_left.
  const std::string expected = R"json({"style_preference":"standard","length_hint":"normal","hotkey_main":"ctrl+shift+space","hotkey_send":"ctrl+shift+enter","hotkey_undo":"ctrl+shift+z","mic_device_id":null,"send_action_mode":"enter","send_long_press_action":"disabled","mouse_buttons_enabled":false,"mouse_middle_role":"gesture","external_hardware_enabled":false,"translation_target":"zh_to_en","translation_source_language":"zh","translation_destination":"language:en","save_history_text_enabled":false,"history_text_retention":"24h","mute_during_recording_enabled":false,"agent_takeover_active":true,"locale":"","voice_language":"","voice_trigger_mode":"toggle","input_bindings":{"bindings":[{"input":{"keyboard":{"primary":"right_alt","secondary":null}},"role":"speak"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":null}},"role":"ask"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":"right_shift"}},"role":"translate"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":"arrow_left"}},"role":"undo"}]},"windows_keyboard_scheme":"right","windows_input_bindings_right":{"bindings":[{"input":{"keyboard":{"primary":"right_alt","secondary":null}},"role":"speak"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":null}},"role":"ask"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":"right_shift"}},"role":"translate"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":"arrow_left"}},"role":"undo"}]},"windows_input_bindings_left":{"bindings":[{"input":{"keyboard":{"primary":"left_alt","secondary":null}},"role":"speak"},{"input":{"keyboard":{"primary":"left_ctrl","secondary":null}},"role":"ask"},{"input":{"keyboard":{"primary":"left_ctrl","secondary":"left_shift"}},"role":"translate"},{"input":{"keyboard":{"primary":"right_ctrl","secondary":"arrow_left"}},"role":"undo"}]},"region":"","onboarding_completed":false,"default_bindings_notice":"","send_on_completion":false})json";
  EXPECT_EQ(serialize_preferences(default_preferences()), expected);
}

TEST(Preferences, CloneIsDeep) {
  Preferences original = default_preferences();
  // The copy drops one of its four bindings and gains a device. If the clone shared its list with
  // the original, the size below would read 3.
  Preferences copy = clone_preferences(original);
  copy.input_bindings.bindings.pop_back();
  copy.mic_device_id = "usb-mic";
  EXPECT_EQ(original.input_bindings.bindings.size(), 4u);
  EXPECT_FALSE(original.mic_device_id.has_value());
}

TEST(Preferences, EnumParsersCompareWholeTextsCaseSensitively) {
  // Two kinds of reader meet here. This one falls back to a value, so "long" gives Normal, while
  // the style reader returns an empty optional for "Humor" and leaves the choice to its caller. No
  // text is trimmed: "hold " with a trailing space is refused.
  EXPECT_EQ(parse_length_hint("long"), LengthHint::Normal);
  EXPECT_EQ(parse_length_hint("expand"), LengthHint::Expand);
  EXPECT_EQ(parse_send_action_mode("Enter"), SendActionMode::Enter);
  EXPECT_EQ(parse_send_action_mode("ctrl_enter"), SendActionMode::CtrlEnter);
  EXPECT_EQ(parse_style_preference("Humor"), std::nullopt);
  EXPECT_EQ(parse_style_preference("spicy_roast_light"), StylePreference::SpicyRoastLight);
  EXPECT_EQ(parse_history_text_retention("24H"), std::nullopt);
  EXPECT_EQ(parse_history_text_retention("7d"), HistoryTextRetention::Days7);
  EXPECT_EQ(parse_voice_trigger_mode("Hold"), std::nullopt);
  EXPECT_EQ(parse_voice_trigger_mode("hold "), std::nullopt);
  EXPECT_EQ(parse_voice_trigger_mode("hold"), VoiceTriggerMode::Hold);
  EXPECT_EQ(parse_windows_keyboard_scheme("left"), WindowsKeyboardScheme::Left);
  EXPECT_EQ(parse_mouse_middle_role("\"dictation\""), std::nullopt);  // callers strip quotes
  EXPECT_EQ(parse_send_long_press_action("open_code_review_panel"), SendLongPressAction::OpenCodeReviewPanel);
  EXPECT_EQ(parse_translation_target("ja_to_zh"), TranslationTarget::JaToZh);
  EXPECT_EQ(parse_translation_target("zh_to_fr"), std::nullopt);
  // debug_name gives the enumerator's spelling, not the stored text, which for this value is
  // "24h".
  EXPECT_EQ(debug_name(HistoryTextRetention::Hours24), "Hours24");
  EXPECT_EQ(debug_name(TranslationTarget::ZhToCantoneseLight), "ZhToCantoneseLight");
}

TEST(Preferences, TranslationDestinationsAndSources) {
  struct Case {
    const char* text;
    bool destination;
    bool source;
  };
  // A destination is "same" or carries a "style:" or "language:" prefix, while a source is a bare
  // code. The two never overlap in this table: "mn-Cyrl" is a destination only with its prefix and
  // is no source at all.
  const Case cases[] = {
      {"same", true, false},         {"style:wuhan", true, false},       {"style:cantonese_light", true, false},
      {"style:foo", false, false},   {"language:", false, false},        {"language:mn-Cyrl", true, false},
      {"language:EN", false, false}, {"language:en", true, false},       {"mn-Cyrl", false, false},
      {"fil", false, true},          {"bo", false, true},                {"Same", false, false},
      {"language:en ", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_translation_destination(c.text).has_value(), c.destination) << c.text;
    EXPECT_EQ(parse_translation_source_language(c.text).has_value(), c.source) << c.text;
  }
}

TEST(Preferences, PairRuleAndTargetTable) {
  // The destination comes first and the source second. Both are strings, so swapped arguments
  // would still compile.
  EXPECT_FALSE(is_translation_pair_allowed("style:sichuan", "en"));
  EXPECT_TRUE(is_translation_pair_allowed("style:sichuan", "zh"));
  EXPECT_TRUE(is_translation_pair_allowed("language:ja", "ko"));
  EXPECT_TRUE(is_translation_pair_allowed("language:en", "en"));
  EXPECT_TRUE(is_translation_pair_allowed("same", "ug"));
  EXPECT_EQ(translation_target_to_pair(TranslationTarget::JaToZh), std::make_pair(std::string("ja"), std::string("language:zh")));
  EXPECT_EQ(translation_target_to_pair(TranslationTarget::ZhToCantoneseLight),
            std::make_pair(std::string("zh"), std::string("style:cantonese_light")));
  // Every target's pair is valid by the rules it is used with.
  for (std::size_t i = 0; i < kTranslationTargetNames.names.size(); ++i) {
    // The index is cast straight to the enum, so the loop covers the targets only while the
    // enumerators count up from zero in step with the name table. The pair holds the source first,
    // the reverse of the argument order of is_translation_pair_allowed.
    const auto [source, destination] = translation_target_to_pair(static_cast<TranslationTarget>(i));
    EXPECT_TRUE(parse_translation_source_language(source).has_value()) << i;
    EXPECT_TRUE(parse_translation_destination(destination).has_value()) << i;
    EXPECT_TRUE(is_translation_pair_allowed(destination, source)) << i;
  }
}

}  // namespace
}  // namespace voxella::model
