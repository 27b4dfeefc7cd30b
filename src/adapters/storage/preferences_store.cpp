/*
 * Keeps the user's preferences as one immutable record in memory, backed by text rows in the
 * settings database. A start begins with the defaults and lays the usable stored values over them.
 * A change is checked, its rows are written, and only then is a changed copy of the record
 * published, so a refused or failed change leaves readers with the old record. Writers run one at
 * a time under writer_, while readers hold record_mutex_ just long enough to copy the shared
 * pointer. The cache-only path takes the same steps without the database write.
 */
#include "adapters/storage/preferences_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "adapters/storage/settings_access.h"
#include "base/log.h"

namespace voxella::storage {
namespace {

using model::InputBindings;
using model::KeyboardSide;
using model::Preferences;
using model::WindowsKeyboardScheme;

// ---- Lines ----
constexpr std::string_view kNoDatabaseLine = "[preferences] 无 DB，使用默认偏好";
// The placeholders in these lines are filled by position, here the key and then the shown value. A
// change to their number or order has to be made in the calls as well.
constexpr std::string_view kLoadedLine = "[preferences] 加载 {} = {}";
constexpr std::string_view kLoadedLineEn = "[preferences] loaded {} = {}";
constexpr std::string_view kPreferencesReadFailedLine = "[preferences] 读取 {} 失败: {}";
constexpr std::string_view kReadFailedLineEn = "[preferences] failed to read {}: {}";
constexpr std::string_view kInvalidStoredLine = "[preferences] {}";
constexpr std::string_view kMicLoadedLine = "[preferences] 加载 mic_device_id = [redacted]";
constexpr std::string_view kPairLine = "[preferences] translation pair source={} destination={}";
constexpr std::string_view kBindingsParseFailedLine = "[preferences] input_bindings 解析失败: {}，回落默认键位";
constexpr std::string_view kBindingsInvalidLine = "[preferences] input_bindings 校验失败 {}，回落默认键位";
constexpr std::string_view kBindingsLoadedLine = "[preferences] loaded input_bindings ({} bindings)";
constexpr std::string_view kProfileParseFailedLine = "[preferences] {} 解析失败: {}";
constexpr std::string_view kProfileCleanedLine = "[preferences] {} 清洗掉 {} 条异侧语音绑定: {}";
constexpr std::string_view kProfileInvalidLine = "[preferences] {} 校验失败，忽略该方案快照";
constexpr std::string_view kWriteBackFailedLine = "[preferences] 固化 Windows 左右键盘档案失败: {}";
constexpr std::string_view kUnknownKeyLine = "[preferences] 未知 key: {}";
constexpr std::string_view kPreferenceSavedLine = "[preferences] 已保存: {} = {}";
constexpr std::string_view kPairSavedLine = "[preferences] 已原子保存翻译源/目标";
constexpr std::string_view kSchemeCleanedLine = "[preferences] {} 方案档案清洗掉 {} 条异侧语音绑定: {}";
constexpr std::string_view kCacheRejectedLine = "[preferences] update_cache_only rejected {}: {}";
// Takes one text that already names the key, as the errors of parse_preference_bool do, so the key
// is not passed a second time.
constexpr std::string_view kCacheRejectedErrorLine = "[preferences] update_cache_only rejected {}";
constexpr std::string_view kCacheRejectedValidationLine =
    "[preferences] update_cache_only rejected input_bindings: validate failed";
constexpr std::string_view kCacheUnknownKeyLine = "[preferences] update_cache_only: 未知 key {}";
constexpr std::string_view kCacheUpdatedLine = "[preferences] 缓存已更新: {} = {}";

// ---- Error texts ----
constexpr std::string_view kUnknownKeyText = "未知偏好键: {}";
constexpr std::string_view kCacheLockFailedText = "缓存锁定失败: {}";
constexpr std::string_view kInvalidValueText = "invalid {}: {}";
// The destination comes first here, while kPairLine prints the source first. Both are plain
// strings, so swapped arguments would compile and give a misleading message.
constexpr std::string_view kIncompatiblePairText = "translation destination {} is incompatible with source {}";
constexpr std::string_view kInvalidBindingsJsonText = "invalid input_bindings json: {}";
constexpr std::string_view kInvalidBindingsText = "invalid input_bindings: {}";
constexpr std::string_view kInvalidTargetBindingsText = "invalid target input_bindings: {}";

// ---- Shown values ----
constexpr std::string_view kBindingsShown = "[bindings json]";
constexpr std::string_view kRedactedShown = "[redacted]";
constexpr std::string_view kUnsetShown = "unset";

// ---- Keys ----
constexpr std::string_view kStyleKey = "style_preference";
// The key strings are both the row names in the database and the names callers pass in. Renaming
// one would leave the value stored under the old name unread.
constexpr std::string_view kLengthKey = "length_hint";
constexpr std::string_view kHotkeyMainKey = "hotkey_main";
constexpr std::string_view kHotkeySendKey = "hotkey_send";
constexpr std::string_view kHotkeyUndoKey = "hotkey_undo";
constexpr std::string_view kMicKey = "mic_device_id";
constexpr std::string_view kSendActionKey = "send_action_mode";
constexpr std::string_view kSendLongPressKey = "send_long_press_action";
constexpr std::string_view kMouseButtonsKey = "mouse_buttons_enabled";
constexpr std::string_view kMouseMiddleKey = "mouse_middle_role";
constexpr std::string_view kExternalHardwareKey = "external_hardware_enabled";
constexpr std::string_view kTargetKey = "translation_target";
constexpr std::string_view kSourceKey = "translation_source_language";
constexpr std::string_view kDestinationKey = "translation_destination";
constexpr std::string_view kSaveHistoryTextKey = "save_history_text_enabled";
constexpr std::string_view kRetentionKey = "history_text_retention";
constexpr std::string_view kMuteKey = "mute_during_recording_enabled";
constexpr std::string_view kAgentTakeoverKey = "agent_takeover_active";
constexpr std::string_view kLocaleKey = "locale";
constexpr std::string_view kVoiceLanguageKey = "voice_language";
constexpr std::string_view kVoiceTriggerKey = "voice_trigger_mode";
constexpr std::string_view kBindingsKey = "input_bindings";
constexpr std::string_view kSchemeKey = "windows_keyboard_scheme";
constexpr std::string_view kRegionKey = "region";
constexpr std::string_view kOnboardingKey = "onboarding_completed";
constexpr std::string_view kNoticeKey = "default_bindings_notice";
constexpr std::string_view kSendOnCompletionKey = "send_on_completion";

constexpr std::string_view kNoticeShown = "shown";
constexpr std::string_view kNoticePending = "pending";

// ---- Loading: each key with the line printed when it has no row ----

enum class Wording : std::uint8_t { Chinese, English };

// The wording applies to the loaded and read-failed lines, which print_loaded and read_raw choose
// by it. The not-set line is printed as it stands, so its language has to match the wording by
// hand.
struct LoadKey {
  std::string_view key;
  std::string_view not_set_line;  // empty: nothing is printed for a missing row
  Wording wording = Wording::Chinese;
};

constexpr LoadKey kLoadStyle{kStyleKey, "[preferences] style_preference 未设置，使用默认值"};
constexpr LoadKey kLoadLength{kLengthKey, "[preferences] length_hint 未设置，使用默认值"};
constexpr LoadKey kLoadHotkeyMain{kHotkeyMainKey, "[preferences] hotkey_main 未设置，使用默认值"};
constexpr LoadKey kLoadHotkeySend{kHotkeySendKey, "[preferences] hotkey_send 未设置，使用默认值"};
constexpr LoadKey kLoadHotkeyUndo{kHotkeyUndoKey, "[preferences] hotkey_undo 未设置，使用默认值"};
constexpr LoadKey kLoadMic{kMicKey, "[preferences] mic_device_id 未设置，使用系统默认"};
constexpr LoadKey kLoadSendAction{kSendActionKey, "[preferences] send_action_mode 未设置，使用默认值"};
constexpr LoadKey kLoadSendLongPress{kSendLongPressKey, "[preferences] send_long_press_action not set, using default",
                                     Wording::English};
constexpr LoadKey kLoadMouseButtons{kMouseButtonsKey, "[preferences] mouse_buttons_enabled 未设置，使用默认值"};
constexpr LoadKey kLoadExternalHardware{kExternalHardwareKey,
                                        "[preferences] external_hardware_enabled 未设置，使用默认值"};
constexpr LoadKey kLoadTarget{kTargetKey, "[preferences] translation_target 未设置，使用默认值"};
// A missing half of the pair prints nothing, because load_translation_pair then falls back to the
// target's pair and logs the pair it settled on in either case.
constexpr LoadKey kLoadSource{kSourceKey, ""};
constexpr LoadKey kLoadDestination{kDestinationKey, ""};
constexpr LoadKey kLoadSendOnCompletion{kSendOnCompletionKey,
                                        "[preferences] send_on_completion 未设置，使用默认值（关闭）"};
constexpr LoadKey kLoadSaveHistoryText{kSaveHistoryTextKey,
                                       "[preferences] save_history_text_enabled 未设置，使用默认值（关闭）"};
constexpr LoadKey kLoadRetention{kRetentionKey, "[preferences] history_text_retention 未设置，使用默认值（24h）"};
constexpr LoadKey kLoadMute{kMuteKey, "[preferences] mute_during_recording_enabled 未设置，使用默认值（关闭）"};
constexpr LoadKey kLoadAgentTakeover{kAgentTakeoverKey,
                                     "[preferences] agent_takeover_active 未设置，使用默认值（开启）"};
constexpr LoadKey kLoadLocale{kLocaleKey, "[preferences] locale 未设置，跟随系统语言"};
constexpr LoadKey kLoadRegion{kRegionKey, "[preferences] region 未设置（有效区恒=构建区）"};
constexpr LoadKey kLoadOnboarding{kOnboardingKey, "[preferences] onboarding_completed 未设置，默认 false"};
constexpr LoadKey kLoadVoiceTrigger{
    kVoiceTriggerKey, "[preferences] voice_trigger_mode not set, using default (toggle)", Wording::English};
constexpr LoadKey kLoadMouseMiddle{kMouseMiddleKey, "[preferences] mouse_middle_role not set, using default (gesture)",
                                   Wording::English};
constexpr LoadKey kLoadBindings{kBindingsKey, "[preferences] input_bindings 未设置，使用默认键位"};
// A missing scheme row is not reported: load_bindings takes the right-hand scheme and writes the
// row back in the same start.
constexpr LoadKey kLoadScheme{kSchemeKey, ""};
constexpr LoadKey kLoadNotice{kNoticeKey, ""};

// ---- Changes: the keys set_preference accepts ----

enum class PreferenceField : std::uint8_t {
  Style,
  Length,
  // Applied exactly like Text: any string is taken without a check.
  Hotkey,
  Mic,
  SendAction,
  SendLongPress,
  MouseMiddle,
  VoiceTrigger,
  Retention,
  Target,
  Source,
  Destination,
  // Accepts only the exact texts "true" and "false".
  Flag,
  Bindings,
  // set_preference sends this one to apply_scheme_locked; only update_cache_only reaches its case
  // in apply_change.
  Scheme,
  Text,
  Notice,
};

// Whether update_cache_only accepts a key that set_preference accepts.
enum class InCache : bool { Known, Unknown };

// A Hotkey or Text key names its text member, a Flag key its flag member.
struct ChangeKey {
  std::string_view key;
  PreferenceField field;
  // Unknown makes update_cache_only log the key as unknown and leave the cache alone, although
  // set_preference still accepts it.
  InCache in_cache = InCache::Known;
  std::string Preferences::*text = nullptr;
  bool Preferences::*flag = nullptr;
};

// A key that is not in this table is refused by both set_preference and update_cache_only. The
// entries are filled by position, so a flag row has to pass nullptr for the text member before
// naming its own. A new preference needs a row here to be changeable and a LoadKey with a call in
// load_record to survive a restart.
constexpr auto kChangeKeys = std::to_array<ChangeKey>({
    {kStyleKey, PreferenceField::Style},
    {kLengthKey, PreferenceField::Length},
    {kHotkeyMainKey, PreferenceField::Hotkey, InCache::Known, &Preferences::hotkey_main},
    {kHotkeySendKey, PreferenceField::Hotkey, InCache::Known, &Preferences::hotkey_send},
    {kHotkeyUndoKey, PreferenceField::Hotkey, InCache::Known, &Preferences::hotkey_undo},
    {kMicKey, PreferenceField::Mic},
    {kSendActionKey, PreferenceField::SendAction},
    {kSendLongPressKey, PreferenceField::SendLongPress},
    {kMouseMiddleKey, PreferenceField::MouseMiddle},
    {kVoiceTriggerKey, PreferenceField::VoiceTrigger},
    {kRetentionKey, PreferenceField::Retention},
    {kTargetKey, PreferenceField::Target},
    {kSourceKey, PreferenceField::Source},
    {kDestinationKey, PreferenceField::Destination},
    {kMouseButtonsKey, PreferenceField::Flag, InCache::Known, nullptr, &Preferences::mouse_buttons_enabled},
    {kExternalHardwareKey, PreferenceField::Flag, InCache::Known, nullptr, &Preferences::external_hardware_enabled},
    {kSaveHistoryTextKey, PreferenceField::Flag, InCache::Known, nullptr, &Preferences::save_history_text_enabled},
    {kMuteKey, PreferenceField::Flag, InCache::Known, nullptr, &Preferences::mute_during_recording_enabled},
    {kAgentTakeoverKey, PreferenceField::Flag, InCache::Known, nullptr, &Preferences::agent_takeover_active},
    {kSendOnCompletionKey, PreferenceField::Flag, InCache::Known, nullptr, &Preferences::send_on_completion},
    {kOnboardingKey, PreferenceField::Flag, InCache::Unknown, nullptr, &Preferences::onboarding_completed},
    {kBindingsKey, PreferenceField::Bindings},
    {kSchemeKey, PreferenceField::Scheme},
    {kLocaleKey, PreferenceField::Text, InCache::Known, &Preferences::locale},
    {kVoiceLanguageKey, PreferenceField::Text, InCache::Known, &Preferences::voice_language},
    {kRegionKey, PreferenceField::Text, InCache::Unknown, &Preferences::region},
    {kNoticeKey, PreferenceField::Notice, InCache::Unknown},
});

// A text or flag key without its member would be written through a null pointer.
constexpr bool members_match_fields() {
  // Each comparison works in both directions: a Flag row without a flag member fails, and so does
  // a Style row that names one. The static_assert below runs this while compiling, so apply_change
  // can use the member pointers without testing them.
  return std::all_of(kChangeKeys.begin(), kChangeKeys.end(), [](const ChangeKey& entry) {
    const bool is_text = entry.field == PreferenceField::Hotkey || entry.field == PreferenceField::Text;
    return is_text == (entry.text != nullptr) && (entry.field == PreferenceField::Flag) == (entry.flag != nullptr);
  });
}
static_assert(members_match_fields());

// The result points into the constant table, so it stays valid for the whole run and callers may
// keep it while they work. Null means the key is not known.
const ChangeKey* find_change_key(std::string_view key) {
  for (const auto& entry : kChangeKeys) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// ---- PreferenceField access ----

KeyboardSide side_of(WindowsKeyboardScheme scheme) {
  // Anything but Left counts as Right, the same rule as in profile_key and profile_of. The three
  // have to agree, or a profile would be cleaned for one side and stored under the other.
  return scheme == WindowsKeyboardScheme::Left ? KeyboardSide::Left : KeyboardSide::Right;
}

std::string_view scheme_name(WindowsKeyboardScheme scheme) { return model::kWindowsKeyboardSchemeNames.name(scheme); }

std::string_view profile_key(WindowsKeyboardScheme scheme) {
  return scheme == WindowsKeyboardScheme::Left ? kLeftProfileKey : kRightProfileKey;
}

// Returns a reference into the record passed in, so callers can assign a profile through it as
// well as read one.
InputBindings& profile_of(Preferences& p, WindowsKeyboardScheme scheme) {
  return scheme == WindowsKeyboardScheme::Left ? p.windows_input_bindings_left : p.windows_input_bindings_right;
}

// The removed chords as the cleaning lines list them.
std::string chords_text(const std::vector<model::KeyChord>& chords) {
  // Two chords give "[first, second]" and an empty list gives "[]"; the callers ask for this text
  // only when something was removed.
  std::string out = "[";
  for (std::size_t i = 0; i < chords.size(); ++i) {
    if (i > 0) out += ", ";
    out += model::debug_text(chords[i]);
  }
  out += "]";
  return out;
}

// Stored values are plain text, but older writers wrapped some in JSON quotes.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // All quotes at both ends are gone: ""left"" becomes left, and a text of nothing but quotes
  // becomes empty. The result is a view into the caller's text and holds no copy.
  return text;
}

std::string invalid_value(std::string_view key, std::string_view text) {
  return fmt::format(kInvalidValueText, key, text);
}

// ---- Checking and applying one change ----

// Why a change was refused: the error set_preference returns and the line update_cache_only prints.
struct Refusal {
  std::string error;
  std::string cache_line;
};

// A refusal whose cache line names the key and the text.
Refusal refuse(std::string error, std::string_view key, std::string_view text) {
  // For the key translation_target and the text xx, the error passed in is "invalid
  // translation_target: xx" and the cache line ends in "rejected translation_target: xx".
  return Refusal{std::move(error), fmt::format(kCacheRejectedLine, key, text)};
}

template <class T>
std::optional<Refusal> set_parsed(T& field, std::optional<T> parsed, std::string_view key, std::string_view text) {
  // The field is written only after a successful parse, so a refusal leaves it as it was. The
  // parser runs in the caller, which lets one template serve enums of different types.
  if (!parsed) return refuse(invalid_value(key, text), key, text);
  field = *parsed;
  return std::nullopt;
}

// Checks `text` for `change` against the record in `next` and applies it there. The scheme is
// applied the cache-only way (its stored profile without cleaning); set_preference handles it
// before coming here.
std::optional<Refusal> apply_change(Preferences& next, const ChangeKey& change, std::string_view text) {
  const std::string_view key = change.key;
  switch (change.field) {
    case PreferenceField::Style:
      // An unknown style is not refused but becomes Standard. set_preference still stores the text
      // as given, and load_record applies the same fallback when it reads the row.
      next.style_preference = model::parse_style_preference(text).value_or(model::StylePreference::Standard);
      return std::nullopt;
    case PreferenceField::Length:
      next.length_hint = model::parse_length_hint(text);
      return std::nullopt;
    case PreferenceField::SendAction:
      next.send_action_mode = model::parse_send_action_mode(text);
      return std::nullopt;
    case PreferenceField::Hotkey:
    case PreferenceField::Text:
      // The member pointer is not null here, which members_match_fields guarantees for both kinds.
      // An empty text is accepted and stored, but load_text skips an empty row, so a hotkey or
      // locale cleared this way is back at its default after the next start.
      next.*change.text = std::string(text);
      return std::nullopt;
    case PreferenceField::Mic:
      // An empty text clears the chosen device. The row is then stored empty, and load_record
      // treats an empty row like a missing one, so the choice stays cleared after a restart.
      next.mic_device_id = text.empty() ? std::nullopt : std::optional<std::string>(text);
      return std::nullopt;
    case PreferenceField::SendLongPress:
      return set_parsed(next.send_long_press_action, model::parse_send_long_press_action(text), key, text);
    case PreferenceField::MouseMiddle:
      return set_parsed(next.mouse_middle_role, model::parse_mouse_middle_role(text), key, text);
    case PreferenceField::VoiceTrigger:
      return set_parsed(next.voice_trigger_mode, model::parse_voice_trigger_mode(text), key, text);
    case PreferenceField::Retention:
      return set_parsed(next.history_text_retention, model::parse_history_text_retention(text), key, text);
    case PreferenceField::Target: {
      const auto target = model::parse_translation_target(text);
      if (!target) return refuse(invalid_value(key, text), key, text);
      next.translation_target = *target;
      // The target decides both halves of the pair, so a pair set separately before is replaced.
      // store_change reads the two new values from this record, which is why they have to be set
      // before it runs.
      std::tie(next.translation_source_language, next.translation_destination) =
          model::translation_target_to_pair(*target);
      return std::nullopt;
    }
    case PreferenceField::Source: {
      auto source = model::parse_translation_source_language(text);
      if (!source) return refuse(invalid_value(key, text), key, text);
      // The new source is checked against the destination already in the record. Moving to a pair
      // that differs in both halves can therefore be refused halfway when done with two single
      // changes; save_translation_pair checks and stores both together.
      if (!model::is_translation_pair_allowed(next.translation_destination, *source)) {
        return refuse(fmt::format(kIncompatiblePairText, next.translation_destination, text), key, text);
      }
      next.translation_source_language = std::move(*source);
      return std::nullopt;
    }
    case PreferenceField::Destination: {
      auto destination = model::parse_translation_destination(text);
      if (!destination) return refuse(invalid_value(key, text), key, text);
      // The mirror of the source check: the new destination has to fit the source in force, and
      // the record's source stays untouched.
      if (!model::is_translation_pair_allowed(*destination, next.translation_source_language)) {
        return refuse(fmt::format(kIncompatiblePairText, text, next.translation_source_language), key, text);
      }
      next.translation_destination = std::move(*destination);
      return std::nullopt;
    }
    case PreferenceField::Flag: {
      auto flag = parse_preference_bool(key, text);
      // The parser's error already names key and text, such as "invalid send_on_completion: yes",
      // so it serves as the returned error and fills the cache line without being wrapped again.
      if (!flag) return Refusal{flag.error(), fmt::format(kCacheRejectedErrorLine, flag.error())};
      next.*change.flag = *flag;
      return std::nullopt;
    }
    case PreferenceField::Bindings: {
      auto bindings = model::deserialize_input_bindings(text);
      if (!bindings) {
        return Refusal{fmt::format(kInvalidBindingsJsonText, bindings.error()),
                       fmt::format(kCacheRejectedLine, key, bindings.error())};
      }
      // Text that parses can still describe bindings that break the rules, so validation is a
      // second step. A returned value means a fault; only bindings without one reach the record.
      if (auto fault = model::validate_input_bindings(*bindings)) {
        return Refusal{fmt::format(kInvalidBindingsText, model::fmt_binding_validation_error(*fault)),
                       std::string(kCacheRejectedValidationLine)};
      }
      // The active scheme's profile and input_bindings have to stay equal, because a later switch
      // away and back restores the bindings from the profile. The copy comes first, since the next
      // line moves the bindings out.
      profile_of(next, next.windows_keyboard_scheme) = *bindings;
      next.input_bindings = std::move(*bindings);
      return std::nullopt;
    }
    case PreferenceField::Scheme: {
      const auto scheme = model::parse_windows_keyboard_scheme(text);
      if (!scheme) return refuse(invalid_value(key, text), key, text);
      next.windows_keyboard_scheme = *scheme;
      // Read after the scheme is known, so the effective bindings follow the newly chosen profile.
      // The profile of the scheme left behind keeps its own bindings.
      next.input_bindings = profile_of(next, *scheme);
      return std::nullopt;
    }
    case PreferenceField::Notice:
      // Only these two words are accepted, and the match is exact, so an empty text cannot clear
      // the notice.
      if (text != kNoticeShown && text != kNoticePending) return refuse(invalid_value(key, text), key, text);
      next.default_bindings_notice = std::string(text);
      return std::nullopt;
  }
  // Each case above returns, so only a value outside the enum gets here. With no default case, a
  // compiler can warn when a new field is left out of the switch.
  return std::nullopt;
}

// Writes an accepted change with its companion rows. The target rewrites the pair in the cache,
// so the pair is stored with it: otherwise the next start would bring the old pair back.
base::Result<void> store_change(DatabaseManager& db, const ChangeKey& change, std::string_view text,
                                const Preferences& next) {
  // The text goes under the active profile's key as well as under "input_bindings". At the next
  // start the profile row wins, so writing "input_bindings" alone would let the old profile undo
  // the change.
  if (change.field == PreferenceField::Bindings) {
    const std::vector<SettingPair> rows = {
        {std::string(kBindingsKey), std::string(text)},
        {std::string(profile_key(next.windows_keyboard_scheme)), std::string(text)},
    };
    return set_settings(db, rows);
  }
  if (change.field == PreferenceField::Target) {
    const std::vector<SettingPair> rows = {
        {std::string(kTargetKey), std::string(text)},
        {std::string(kSourceKey), next.translation_source_language},
        {std::string(kDestinationKey), next.translation_destination},
    };
    return set_settings(db, rows);
  }
  // The remaining fields need one row, which holds the text as the caller gave it rather than the
  // parsed value written back as text.
  return set_setting(db, change.key, text);
}

// Keeps the device id out of the log lines about a change while still telling whether a device was
// chosen or cleared.
std::string_view mic_shown(std::string_view text) { return text.empty() ? kUnsetShown : kRedactedShown; }

// ---- Loading ----

// One stored value as the start rules see it.
struct Stored {
  // Absent and Failed both leave a default in place, but they differ for writing: load_bindings
  // may fill an absent row, while a row it failed to read has to be left alone.
  enum class State : std::uint8_t { Absent, Failed, Present };
  State state = State::Absent;
  std::string text;

  bool present() const { return state == State::Present; }
  bool failed() const { return state == State::Failed; }
};

// Reads one key, printing its not-set or read-failed line.
Stored read_raw(DatabaseManager& db, const LoadKey& key) {
  // Two layers come back: an error when the read failed, and otherwise an optional that is empty
  // when the key has no row. They are tested in that order, because the optional exists only after
  // a successful read.
  auto stored = get_setting(db, key.key);
  if (!stored) {
    if (key.wording == Wording::English) {
      base::log_linef(kReadFailedLineEn, key.key, stored.error());
    } else {
      base::log_linef(kPreferencesReadFailedLine, key.key, stored.error());
    }
    return {Stored::State::Failed, {}};
  }
  if (!*stored) {
    if (!key.not_set_line.empty()) base::log_line(key.not_set_line);
    return {};
  }
  return {Stored::State::Present, std::move(**stored)};
}

// The same with the stored text's quotes removed.
Stored read_text(DatabaseManager& db, const LoadKey& key) {
  Stored stored = read_raw(db, key);
  // The view points into the very string being replaced, so it is copied into a new string before
  // the assignment.
  if (stored.present()) stored.text = std::string(strip_quotes(stored.text));
  return stored;
}

void print_loaded(const LoadKey& key, std::string_view shown) {
  if (key.wording == Wording::English) {
    base::log_linef(kLoadedLineEn, key.key, shown);
  } else {
    base::log_linef(kLoadedLine, key.key, shown);
  }
}

// The parser has to give a value for every text, which is why callers wrap the optional parsers
// with a fallback. A missing or unreadable row leaves the field at the default it came with. The
// printed name is that of the value taken, so an unknown stored text shows up in the log as the
// fallback.
template <class T, class Parse>
void load_enum(DatabaseManager& db, const LoadKey& key, T& field, Parse parse) {
  const Stored stored = read_text(db, key);
  if (!stored.present()) return;
  field = parse(stored.text);
  print_loaded(key, model::debug_name(field));
}

// A text key: an empty stored text keeps the default and prints nothing.
void load_text(DatabaseManager& db, const LoadKey& key, std::string& field) {
  Stored stored = read_text(db, key);
  if (!stored.present() || stored.text.empty()) return;
  field = std::move(stored.text);
  print_loaded(key, field);
}

void load_flag(DatabaseManager& db, const LoadKey& key, bool& field) {
  const Stored stored = read_text(db, key);
  if (!stored.present()) return;
  auto flag = parse_preference_bool(key.key, stored.text);
  // A stored text such as "1" is logged as invalid and the default stays, while "true" wrapped in
  // quotes loads normally because read_text has already removed them.
  if (!flag) {
    base::log_linef(kInvalidStoredLine, flag.error());
    return;
  }
  field = *flag;
  print_loaded(key, field ? "true" : "false");
}

// The stored pair when both sides are usable and allowed together, else the target's pair.
void load_translation_pair(DatabaseManager& db, Preferences& p) {
  const Stored source_row = read_text(db, kLoadSource);
  const Stored destination_row = read_text(db, kLoadDestination);
  // A failed read counts like a missing row here, and so does a text the parser rejects: each
  // leaves this half empty and sends the pair to the fallback.
  auto source = source_row.present() ? model::parse_translation_source_language(source_row.text) : std::nullopt;
  auto destination =
      destination_row.present() ? model::parse_translation_destination(destination_row.text) : std::nullopt;
  if (source && destination && model::is_translation_pair_allowed(*destination, *source)) {
    p.translation_source_language = std::move(*source);
    p.translation_destination = std::move(*destination);
  } else {
    // Both halves are replaced even when just one is unusable: a good source beside an unknown
    // destination is dropped too, since a mixed pair might not be allowed. It relies on
    // translation_target being loaded already.
    std::tie(p.translation_source_language, p.translation_destination) =
        model::translation_target_to_pair(p.translation_target);
  }
  base::log_linef(kPairLine, p.translation_source_language, p.translation_destination);
}

// The stored "input_bindings" when it parses and validates; only a source for a missing right
// profile.
std::optional<InputBindings> load_active_bindings(const Stored& stored) {
  // Missing and unreadable rows end the same way here, without a second line, because read_raw has
  // already logged what there was to say.
  if (!stored.present()) return std::nullopt;
  auto parsed = model::deserialize_input_bindings(stored.text);
  if (!parsed) {
    base::log_linef(kBindingsParseFailedLine, parsed.error());
    return std::nullopt;
  }
  if (auto fault = model::validate_input_bindings(*parsed)) {
    base::log_linef(kBindingsInvalidLine, model::fmt_binding_validation_error(*fault));
    return std::nullopt;
  }
  base::log_linef(kBindingsLoadedLine, parsed->bindings.size());
  return std::move(*parsed);
}

void load_bindings(DatabaseManager& db, Preferences& p) {
  // Read without stripping quotes, since the value is JSON and its quotes belong to it.
  const Stored active_row = read_raw(db, kLoadBindings);
  const std::optional<InputBindings> active = load_active_bindings(active_row);

  const StoredProfile right = load_binding_profile(db, kRightProfileKey, KeyboardSide::Right);
  // The first usable source wins: the right profile's own row, then the stored "input_bindings",
  // then the built-in right-hand bindings. A database that holds only "input_bindings" thus keeps
  // those bindings as its right profile and gets a left profile derived from them.
  InputBindings right_profile = right.bindings ? *right.bindings
                                : active       ? *active
                                               : model::default_right_hand_bindings();
  const StoredProfile left = load_binding_profile(db, kLeftProfileKey, KeyboardSide::Left);
  // The right profile has to be settled first, because a missing left profile is derived from it
  // and not from separate defaults.
  InputBindings left_profile = left.bindings ? *left.bindings : model::derive_left_binding_profile(right_profile);

  const Stored scheme_row = read_text(db, kLoadScheme);
  // Only the exact name of the left scheme selects Left. A missing, unreadable or unknown value
  // gives Right.
  const WindowsKeyboardScheme scheme =
      scheme_row.present() && scheme_row.text == scheme_name(WindowsKeyboardScheme::Left)
          ? WindowsKeyboardScheme::Left
          : WindowsKeyboardScheme::Right;

  p.windows_keyboard_scheme = scheme;
  p.windows_input_bindings_right = std::move(right_profile);
  p.windows_input_bindings_left = std::move(left_profile);
  // Copied from the record, not from the locals, which the two lines above have moved from. This
  // makes the effective bindings equal to the active profile from the start.
  p.input_bindings = profile_of(p, scheme);

  // Every start stores both profiles and the scheme. A row that could not be read keeps what it
  // holds: writing the fallback over it would replace the user's stored bindings with defaults.
  std::vector<SettingPair> rows;
  if (!scheme_row.failed()) rows.emplace_back(std::string(kSchemeKey), std::string(scheme_name(scheme)));
  // The test is for a failed read, not for a missing profile: when the row was simply absent, the
  // fallback chosen above is what should be stored.
  if (!right.unreadable) {
    rows.emplace_back(std::string(kRightProfileKey), model::serialize_input_bindings(p.windows_input_bindings_right));
  }
  if (!left.unreadable) {
    rows.emplace_back(std::string(kLeftProfileKey), model::serialize_input_bindings(p.windows_input_bindings_left));
  }
  if (!active_row.failed()) {
    rows.emplace_back(std::string(kBindingsKey), model::serialize_input_bindings(p.input_bindings));
  }
  // Reached with nothing to write when all four reads failed.
  if (rows.empty()) return;
  // A failed write is only logged. The bindings in memory are used all the same, and the next
  // start goes through the same steps again.
  if (auto stored = set_settings(db, rows); !stored) base::log_linef(kWriteBackFailedLine, stored.error());
}

Preferences load_record(DatabaseManager& db) {
  // Starting from the defaults means each loader below only has to override its field when it
  // finds a usable row.
  Preferences p = model::default_preferences();
  const auto style = [](std::string_view t) {
    return model::parse_style_preference(t).value_or(model::StylePreference::Standard);
  };
  load_enum(db, kLoadStyle, p.style_preference, style);
  load_enum(db, kLoadLength, p.length_hint, model::parse_length_hint);
  load_text(db, kLoadHotkeyMain, p.hotkey_main);
  load_text(db, kLoadHotkeySend, p.hotkey_send);
  load_text(db, kLoadHotkeyUndo, p.hotkey_undo);
  // Handled apart from load_text, which would print the stored value in its loaded line.
  if (Stored mic = read_text(db, kLoadMic); mic.present() && !mic.text.empty()) {
    p.mic_device_id = std::move(mic.text);
    base::log_line(kMicLoadedLine);  // a device id can identify the machine
  }
  load_enum(db, kLoadSendAction, p.send_action_mode, model::parse_send_action_mode);
  // A start is more lenient than a change: set_preference refuses an unknown text for this key,
  // while here it becomes Disabled. The other fallbacks below follow the same pattern, so a bad
  // row cannot stop the load.
  load_enum(db, kLoadSendLongPress, p.send_long_press_action, [](std::string_view t) {
    return model::parse_send_long_press_action(t).value_or(model::SendLongPressAction::Disabled);
  });
  load_flag(db, kLoadMouseButtons, p.mouse_buttons_enabled);
  load_flag(db, kLoadExternalHardware, p.external_hardware_enabled);
  load_enum(db, kLoadTarget, p.translation_target, [](std::string_view t) {
    return model::parse_translation_target(t).value_or(model::TranslationTarget::ZhToEn);
  });
  // Has to come after translation_target is loaded, because that target supplies the pair when the
  // stored one cannot be used. Called earlier, it would fall back to the default target's pair.
  load_translation_pair(db, p);
  load_flag(db, kLoadSendOnCompletion, p.send_on_completion);
  load_flag(db, kLoadSaveHistoryText, p.save_history_text_enabled);
  load_enum(db, kLoadRetention, p.history_text_retention, [](std::string_view t) {
    return model::parse_history_text_retention(t).value_or(model::HistoryTextRetention::Hours24);
  });
  load_flag(db, kLoadMute, p.mute_during_recording_enabled);
  load_flag(db, kLoadAgentTakeover, p.agent_takeover_active);
  load_text(db, kLoadLocale, p.locale);
  load_text(db, kLoadRegion, p.region);
  load_flag(db, kLoadOnboarding, p.onboarding_completed);
  load_enum(db, kLoadVoiceTrigger, p.voice_trigger_mode, [](std::string_view t) {
    return model::parse_voice_trigger_mode(t).value_or(model::VoiceTriggerMode::Toggle);
  });
  load_enum(db, kLoadMouseMiddle, p.mouse_middle_role, [](std::string_view t) {
    return model::parse_mouse_middle_role(t).value_or(model::MouseMiddleRole::Gesture);
  });
  load_bindings(db, p);
  load_text(db, kLoadNotice, p.default_bindings_notice);
  // voice_language is never read back: it always starts empty.
  return p;
}

}  // namespace

// Exact and case-sensitive: "True", "1" and an empty text are all errors. Loading, set_preference
// and update_cache_only share it, so they agree on what a flag may look like.
base::Result<bool> parse_preference_bool(std::string_view key, std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return base::Err(invalid_value(key, text));
}

StoredProfile load_binding_profile(DatabaseManager& db, std::string_view key, KeyboardSide side) {
  auto stored = get_setting(db, key);
  if (!stored) {
    base::log_linef(kPreferencesReadFailedLine, key, stored.error());
    // The mark tells load_bindings not to write over this row. It is set for a failed read only; a
    // missing, unparsable or invalid row gives an empty profile, which the caller fills from its
    // fallback.
    return StoredProfile{std::nullopt, true};
  }
  if (!*stored) return {};
  auto parsed = model::deserialize_input_bindings(**stored);
  if (!parsed) {
    base::log_linef(kProfileParseFailedLine, key, parsed.error());
    return {};
  }
  // Chords of the other side are taken out before validation, so the check sees the profile as it
  // will be used. The stored row is not touched here; load_bindings writes the cleaned profile
  // back.
  model::SideSplit split = model::split_bindings_by_keyboard_side(*parsed, side);
  if (!split.removed.empty()) {
    base::log_linef(kProfileCleanedLine, key, split.removed.size(), chords_text(split.removed));
  }
  if (model::validate_input_bindings(split.kept)) {
    base::log_linef(kProfileInvalidLine, key);
    return {};
  }
  return StoredProfile{std::move(split.kept), false};
}

// defaults_ shares the first record instead of building a second one. Members are initialized in
// the order the class declares them, so record_ has to be declared before defaults_.
PreferencesStore::PreferencesStore(SharedDatabase database)
    : database_(std::move(database)),
      record_(std::make_shared<const Preferences>(model::default_preferences())),
      defaults_(record_) {}

// Only the pointer is copied under the lock. The caller's copy keeps its record alive, and since a
// published record is const, it can be read without a lock even while a newer one replaces it.
PreferencesStore::Record PreferencesStore::current() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

// Callers hold writer_ from the moment they read the current record until this returns. Without
// that, two writers could start from the same record and the later one would drop the earlier
// one's change.
void PreferencesStore::publish(Preferences next) {
  Record fresh = std::make_shared<const Preferences>(std::move(next));
  {
    std::lock_guard lock(record_mutex_);
    // The new record was allocated before the lock was taken, so readers wait for no more than the
    // exchange of two pointers.
    fresh.swap(record_);
  }
  // `fresh` now holds the old record; a reader may still share it, else it is freed here,
  // outside the pointer lock.
}

void PreferencesStore::load_preferences() {
  // Without a database the record from the constructor, the defaults, stays in force.
  if (!database_) {
    base::log_line(kNoDatabaseLine);
    return;
  }
  // Held for the whole load so no change made meanwhile is lost under the loaded record.
  auto guard = writer_.lock_ignoring_poison();
  // This also writes: load_bindings stores the profiles and the scheme as part of the load. On a
  // poisoned lock those writes have still happened, and only the publishing below is skipped.
  Preferences loaded = load_record(*database_);
  if (writer_.is_poisoned()) return;  // a writer failed inside: keep the cache as it is
  publish(std::move(loaded));
}

// Gives the caller a copy of its own that it may change. Once the writer lock is poisoned the
// defaults are returned and not the last record, though load_preferences and the writers leave
// that record in place.
model::Preferences PreferencesStore::preferences_snapshot() const {
  if (writer_.is_poisoned()) return model::default_preferences();
  return model::clone_preferences(*current());
}

// Costs no copy of the record. The holder keeps seeing the same values after a later change and
// has to ask again to see new ones.
std::shared_ptr<const model::Preferences> PreferencesStore::shared_snapshot() const {
  if (writer_.is_poisoned()) return defaults_;
  return current();
}

base::Result<void> PreferencesStore::set_preference(std::string_view key, std::string_view text) {
  auto guard = writer_.lock();
  if (!guard) return base::Err(fmt::format(kCacheLockFailedText, guard.error()));

  const ChangeKey* change = find_change_key(key);
  if (change == nullptr) {
    base::log_linef(kUnknownKeyLine, key);
    return base::Err(fmt::format(kUnknownKeyText, key));
  }
  // The scheme takes its own way because a switch also cleans the target profile and stores three
  // rows. The locked variant is called, as writer_ is already held here.
  if (change->field == PreferenceField::Scheme) {
    const auto scheme = model::parse_windows_keyboard_scheme(text);
    if (!scheme) return base::Err(invalid_value(key, text));
    auto applied = apply_scheme_locked(*scheme);
    if (!applied) return std::move(applied).take_error();
    return base::Ok();
  }

  Preferences next = model::clone_preferences(*current());
  // The change is tried on a private copy, so a refusal needs no undoing: the copy is dropped and
  // readers never see it.
  if (auto refused = apply_change(next, *change, text)) return base::Err(std::move(refused->error));
  if (database_) {
    // The rows are written before the record is published. If the write fails, the caller gets the
    // error and the cache still matches the database. Without a database the change lives in
    // memory only.
    if (auto stored = store_change(*database_, *change, text, next); !stored) return stored;
  }
  publish(std::move(next));

  std::string_view shown = text;
  if (change->field == PreferenceField::Bindings) shown = kBindingsShown;
  if (change->field == PreferenceField::Mic) shown = mic_shown(text);
  base::log_linef(kPreferenceSavedLine, key, shown);
  return base::Ok();
}

base::Result<model::Preferences> PreferencesStore::save_translation_pair(std::string_view source,
                                                                         std::string_view destination) {
  // These checks depend on the arguments alone, so they run before the lock is taken. The parsed
  // values are used only as a test; the texts are stored as given.
  if (!model::parse_translation_source_language(source)) return base::Err(invalid_value(kSourceKey, source));
  if (!model::parse_translation_destination(destination)) {
    return base::Err(invalid_value(kDestinationKey, destination));
  }
  if (!model::is_translation_pair_allowed(destination, source)) {
    return base::Err(fmt::format(kIncompatiblePairText, destination, source));
  }

  auto guard = writer_.lock();
  if (!guard) return base::Err(fmt::format(kCacheLockFailedText, guard.error()));
  if (database_) {
    const std::vector<SettingPair> rows = {
        {std::string(kSourceKey), std::string(source)},
        {std::string(kDestinationKey), std::string(destination)},
    };
    // Both rows go in one call, ahead of any change in memory, so a failed write leaves the cached
    // pair as it was.
    if (auto stored = set_settings(*database_, rows); !stored) return std::move(stored).take_error();
  }
  Preferences next = model::clone_preferences(*current());
  next.translation_source_language = std::string(source);
  next.translation_destination = std::string(destination);
  // Copied before publish takes the record by move. The caller gets the record as of this change,
  // even if another writer follows at once. translation_target stays as it was, and the stored
  // pair takes precedence over it at the next start.
  Preferences answer = next;
  publish(std::move(next));
  base::log_line(kPairSavedLine);
  return answer;
}

// Takes the lock and leaves the work to the locked variant, which set_preference calls while
// holding the lock itself.
base::Result<model::InputBindings> PreferencesStore::apply_windows_keyboard_scheme(WindowsKeyboardScheme scheme) {
  auto guard = writer_.lock();
  if (!guard) return base::Err(fmt::format(kCacheLockFailedText, guard.error()));
  return apply_scheme_locked(scheme);
}

// The caller has to hold writer_, since the record is read here and published further down.
base::Result<model::InputBindings> PreferencesStore::apply_scheme_locked(WindowsKeyboardScheme scheme) {
  Preferences next = model::clone_preferences(*current());
  // Splits the profile of the scheme being switched to, not the one in force, and keeps only what
  // belongs to that keyboard side.
  model::SideSplit split = model::split_bindings_by_keyboard_side(profile_of(next, scheme), side_of(scheme));
  if (!split.removed.empty()) {
    base::log_linef(kSchemeCleanedLine, scheme_name(scheme), split.removed.size(), chords_text(split.removed));
  }
  // Cleaning can leave a profile that breaks the binding rules. The switch is then refused before
  // anything is written, and the old scheme stays active.
  if (auto fault = model::validate_input_bindings(split.kept)) {
    return base::Err(fmt::format(kInvalidTargetBindingsText, model::fmt_binding_validation_error(*fault)));
  }
  if (database_) {
    // The same JSON goes under the profile key and "input_bindings", so the two rows agree after
    // the switch just as the two members do in memory.
    const std::string json = model::serialize_input_bindings(split.kept);
    const std::vector<SettingPair> rows = {
        {std::string(kSchemeKey), std::string(scheme_name(scheme))},
        {std::string(profile_key(scheme)), json},
        {std::string(kBindingsKey), json},
    };
    if (auto stored = set_settings(*database_, rows); !stored) return std::move(stored).take_error();
  }
  next.windows_keyboard_scheme = scheme;
  profile_of(next, scheme) = split.kept;
  next.input_bindings = split.kept;
  publish(std::move(next));
  // The kept bindings were copied twice into the record above, so they can be moved out as the
  // answer now, but no earlier.
  return std::move(split.kept);
}

void PreferencesStore::update_cache_only(std::string_view key, std::string_view text) {
  auto guard = writer_.lock();
  // The method returns nothing, so a failed lock ends it without a trace, and a refused value
  // shows only as a log line.
  if (!guard) return;
  const ChangeKey* change = find_change_key(key);
  if (change == nullptr || change->in_cache == InCache::Unknown) {
    base::log_linef(kCacheUnknownKeyLine, key);
    return;
  }
  // Nothing is written to the database on this path, so the next start loads whatever the rows
  // hold by then.
  Preferences next = model::clone_preferences(*current());
  if (auto refused = apply_change(next, *change, text)) {
    base::log_line(refused->cache_line);
    return;
  }
  publish(std::move(next));
  base::log_linef(kCacheUpdatedLine, key, change->field == PreferenceField::Mic ? mic_shown(text) : text);
}

std::shared_ptr<PreferencesStore> start_preferences_store(SharedDatabase database) {
  // Noted before the pointer is moved into the store, after which the parameter is empty and the
  // test would fail every time.
  const bool normal_path = database != nullptr;
  auto store = std::make_shared<PreferencesStore>(std::move(database));
  // The load finishes before the store is handed out, so the caller's first snapshot already holds
  // the stored values. Without a database the store is returned with the defaults.
  if (normal_path) store->load_preferences();
  return store;
}

}  // namespace voxella::storage
