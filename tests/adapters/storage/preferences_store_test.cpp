/*
 * Exercises a store that keeps preferences twice: as text rows in the settings table and as typed
 * values in a cache that snapshots are taken from. Loading fills the cache from the rows and
 * writes the bindings rows back, while a change is checked, written in one transaction and only
 * then shown in the cache. The tests compare rows, snapshots, errors and log lines. Env supplies
 * the database, with triggers and a read limit that make chosen writes or reads fail. The last
 * tests hold a writer inside SQLite or let changes race on threads.
 */
#include "adapters/storage/preferences_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/storage/settings_access.h"
#include "base/log.h"
#include "storage_fixtures.h"
#include "support/start_gate.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

using model::Binding;
using model::BindingInput;
using model::BindingRole;
using model::InputBindings;
using model::KeyName;
using model::Preferences;
using model::WindowsKeyboardScheme;
using testing::TempFolder;

// Reads above this size fail with "string or blob too big"; every value the store writes is smaller.
constexpr int kReadLimitBytes = 2000;
// Must stay longer than kReadLimitBytes. The case tables also use this value as a marker: a case
// that stores it is set up as an unreadable row.
const std::string kTooBigValue(3000, 'x');
constexpr int kDefaultReadLimitBytes = 1'000'000'000;
// Bounds the waits of the thread tests, so that a blocked thread becomes a failed check and not a
// hanging run. A passing run goes on as soon as the other thread answers.
constexpr auto kDeadlockGuard = std::chrono::seconds{10};

// Rows are compared as text with this output, so these checks depend on the exact form the
// serializer writes, including the order of the bindings.
std::string json(const InputBindings& bindings) { return model::serialize_input_bindings(bindings); }

InputBindings bindings(std::vector<Binding> list) { return InputBindings{std::move(list)}; }

// speak right_alt, ask right_ctrl, translate f9 alone: a right-hand list with a side-neutral key.
InputBindings custom_right() {
  return bindings({{BindingInput::key(KeyName::RightAlt), BindingRole::Speak},
                   {BindingInput::key(KeyName::RightCtrl), BindingRole::Ask},
                   {BindingInput::key(KeyName::F9), BindingRole::Translate}});
}

// One temp app.db with a store on it, as the normal start path builds them.
struct Env {
  // The order of the three members matters: the database needs the folder's path and the store
  // needs the database. Destruction runs the other way, with the store first and the folder last.
  TempFolder temp;
  SharedDatabase db = testing::start(temp.path());
  // Building the store does not load anything. Its cache holds the defaults until load_preferences
  // runs, and several tests rely on that.
  PreferencesStore store{db};

  // Writes the row behind the store's back, so a store that already exists does not see the value
  // until it loads. A failed ASSERT here leaves only this function, not the test that called it.
  void put(std::string_view key, std::string_view value) const { ASSERT_TRUE(set_setting(*db, key, value).ok()); }
  // An absent row and a failed read both return nullopt, but the failed read also marks the test
  // as failed.
  std::optional<std::string> row(std::string_view key) const {
    auto value = get_setting(*db, key);
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : std::nullopt;
  }
  // A failed query gives -1, which no expected row count can equal.
  std::int64_t row_count() const { return testing::query_int(*db, "SELECT count(*) FROM settings").value_or(-1); }

  // Records the key of every insert and update of a settings row, in order.
  void audit_writes() const {
    // The triggers run AFTER the write on purpose. When an upsert hits an existing key, SQLite
    // fires BEFORE INSERT as well as the update triggers, which would record one write twice.
    // Audit entries belong to the same transaction as the write, so a rollback removes them too.
    testing::exec(
        *db,
        "CREATE TABLE audit (seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT);"
        "CREATE TRIGGER audit_insert AFTER INSERT ON settings BEGIN INSERT INTO audit (key) VALUES (NEW.key); END;"
        "CREATE TRIGGER audit_update AFTER UPDATE ON settings BEGIN INSERT INTO audit (key) VALUES (NEW.key); END");
  }
  std::vector<std::string> audited() const { return testing::query_column(*db, "SELECT key FROM audit ORDER BY seq"); }

  // Every write of `key` fails, so a transaction holding it rolls back.
  void refuse_writes_of(const std::string& key) const {
    // SQLite allows no bound parameters inside a trigger, so the key is pasted in as a literal.
    // That works for plain key names; a key containing a single quote would break the statement.
    const std::string when =
        " ON settings WHEN NEW.key = '" + key + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
    // RAISE(ABORT) undoes only the statement that fired it and leaves the surrounding transaction
    // open. Rows written earlier in the same change vanish only if that transaction is rolled
    // back, which is what the tests look for. Two triggers are needed because a write can insert a
    // row or update one.
    testing::exec(*db, "CREATE TRIGGER refuse_insert BEFORE INSERT" + when +
                           ";CREATE TRIGGER refuse_update BEFORE UPDATE" + when);
  }

  // Stores a value the connection then refuses to read back: a read error for that key alone.
  void make_unreadable(std::string_view key) const {
    // The value goes in before the limit is lowered, since SQLite applies the limit to written
    // values as well and would refuse all 3000 characters.
    put(key, kTooBigValue);
    set_read_limit(kReadLimitBytes);
  }
  // Back to an empty settings table, readable again, for the next case of a table.
  void clear() const {
    // The limit belongs to the connection, not to a row, so it would carry over into the next
    // case. Triggers and the audit table are not removed here; a test that adds them and needs a
    // fresh start has to build a new Env.
    set_read_limit(kDefaultReadLimitBytes);
    testing::exec(*db, "DELETE FROM settings");
  }
  void set_read_limit(int bytes) const {
    // The lock is held while the limit changes, because the store works on the same connection.
    auto conn = db->lock();
    ASSERT_TRUE(conn.ok());
    sqlite3_limit((*conn)->raw(), SQLITE_LIMIT_LENGTH, bytes);
  }
};

// ---- Loading ----

TEST(PreferencesStoreLoad, FullLoadPrintsEachKeyAndWritesBindingsBack) {
  Env env;
  // Speak on right_alt is on the wrong side for a left-hand profile and must go. The undo chord
  // also uses a right-hand key, but it is not a voice binding and stays.
  const InputBindings stored_left =
      bindings({{BindingInput::key(KeyName::RightAlt), BindingRole::Speak},
                {BindingInput::key(KeyName::LeftCtrl), BindingRole::Ask},
                {BindingInput::chord(KeyName::RightCtrl, KeyName::ArrowLeft), BindingRole::Undo}});
  // Good and bad texts are mixed, and some keys are left out. There is no
  // windows_input_bindings_right row, so the right profile has to come from input_bindings. The
  // stored pair of en and style:wuhan does not fit together, so the pair has to come from
  // ja_to_zh.
  const std::vector<SettingPair> rows = {
      {"style_preference", "\"humor\""},
      {"length_hint", "expand"},
      {"hotkey_main", "alt+space"},
      {"hotkey_send", ""},
      {"mic_device_id", "{0.0.1.00000000}.{f00d}"},
      {"send_action_mode", "ctrl_enter"},
      {"send_long_press_action", "open_code_review_panel"},
      {"mouse_buttons_enabled", "1"},
      {"external_hardware_enabled", "true"},
      {"translation_target", "ja_to_zh"},
      {"translation_source_language", "en"},
      {"translation_destination", "style:wuhan"},
      {"save_history_text_enabled", "\"true\""},
      {"history_text_retention", "2h"},
      {"mute_during_recording_enabled", "false"},
      {"locale", "en-US"},
      {"onboarding_completed", "true"},
      {"voice_trigger_mode", "HOLD"},
      {"mouse_middle_role", "dictation"},
      {"input_bindings", json(custom_right())},
      {"windows_input_bindings_left", json(stored_left)},
      {"windows_keyboard_scheme", "left"},
      {"voice_language", "fr"},
      {"default_bindings_notice", "shown"},
  };
  for (const auto& [key, value] : rows) env.put(key, value);

  base::CapturedLines captured;
  env.store.load_preferences();

  // The whole list is compared, so a line that is added, lost or moved fails the test. hotkey_send
  // is stored as an empty text and prints nothing, while the absent hotkey_undo reports its
  // default. The microphone id must appear only as [redacted].
  const std::vector<std::string> expected_lines = {
      "[preferences] 加载 style_preference = Humor",
      "[preferences] 加载 length_hint = Expand",
      "[preferences] 加载 hotkey_main = alt+space",
      "[preferences] hotkey_undo 未设置，使用默认值",
      "[preferences] 加载 mic_device_id = [redacted]",
      "[preferences] 加载 send_action_mode = CtrlEnter",
      "[preferences] loaded send_long_press_action = OpenCodeReviewPanel",
      "[preferences] invalid mouse_buttons_enabled: 1",
      "[preferences] 加载 external_hardware_enabled = true",
      "[preferences] 加载 translation_target = JaToZh",
      "[preferences] translation pair source=ja destination=language:zh",
      "[preferences] send_on_completion 未设置，使用默认值（关闭）",
      "[preferences] 加载 save_history_text_enabled = true",
      "[preferences] 加载 history_text_retention = Hours24",
      "[preferences] 加载 mute_during_recording_enabled = false",
      "[preferences] agent_takeover_active 未设置，使用默认值（开启）",
      "[preferences] 加载 locale = en-US",
      "[preferences] region 未设置（有效区恒=构建区）",
      "[preferences] 加载 onboarding_completed = true",
      "[preferences] loaded voice_trigger_mode = Toggle",
      "[preferences] loaded mouse_middle_role = Dictation",
      "[preferences] loaded input_bindings (3 bindings)",
      "[preferences] windows_input_bindings_left 清洗掉 1 条异侧语音绑定: [KeyChord { primary: RightAlt, secondary: "
      "None }]",
      "[preferences] 加载 default_bindings_notice = shown",
  };
  EXPECT_EQ(captured.lines(), expected_lines);

  // The wrong-side speak is removed and a new one on left_alt is appended, which is why speak now
  // comes last instead of first.
  const InputBindings cleaned_left =
      bindings({{BindingInput::key(KeyName::LeftCtrl), BindingRole::Ask},
                {BindingInput::chord(KeyName::RightCtrl, KeyName::ArrowLeft), BindingRole::Undo},
                {BindingInput::key(KeyName::LeftAlt), BindingRole::Speak}});
  // Starting from the defaults keeps every field not named below at its default. That covers the
  // texts that could not be used: "1" for the mouse buttons, "2h" for the retention and "HOLD" for
  // the trigger mode.
  Preferences expected = model::default_preferences();
  expected.style_preference = model::StylePreference::Humor;
  expected.length_hint = model::LengthHint::Expand;
  expected.hotkey_main = "alt+space";
  expected.mic_device_id = "{0.0.1.00000000}.{f00d}";
  expected.send_action_mode = model::SendActionMode::CtrlEnter;
  expected.send_long_press_action = model::SendLongPressAction::OpenCodeReviewPanel;
  expected.external_hardware_enabled = true;
  expected.translation_target = model::TranslationTarget::JaToZh;
  expected.translation_source_language = "ja";
  expected.translation_destination = "language:zh";
  expected.save_history_text_enabled = true;
  expected.locale = "en-US";
  expected.onboarding_completed = true;
  expected.mouse_middle_role = model::MouseMiddleRole::Dictation;
  expected.windows_keyboard_scheme = WindowsKeyboardScheme::Left;
  // Although the left scheme is active, the old input_bindings list goes to the right profile,
  // which had no row of its own.
  expected.windows_input_bindings_right = custom_right();
  expected.windows_input_bindings_left = cleaned_left;
  expected.input_bindings = cleaned_left;
  expected.default_bindings_notice = "shown";
  EXPECT_EQ(env.store.preferences_snapshot(), expected);

  EXPECT_EQ(env.row("windows_keyboard_scheme"), "left");
  EXPECT_EQ(env.row("windows_input_bindings_right"), json(custom_right()));
  EXPECT_EQ(env.row("windows_input_bindings_left"), json(cleaned_left));
  // This row held the right-hand list before the load. It now repeats the active left profile, and
  // the former list lives on in the right profile's row.
  EXPECT_EQ(env.row("input_bindings"), json(cleaned_left));
  EXPECT_EQ(env.row("voice_language"), "fr");  // never read, never rewritten
}

TEST(PreferencesStoreLoad, EmptyDatabaseGivesDefaultsAndStoresTheProfiles) {
  Env env;
  base::CapturedLines captured;
  env.store.load_preferences();
  EXPECT_EQ(env.store.preferences_snapshot(), model::default_preferences());
  EXPECT_TRUE(captured.contains("[preferences] input_bindings 未设置，使用默认键位"));
  EXPECT_TRUE(captured.contains("[preferences] translation pair source=zh destination=language:en"));
  // Even an empty database gets these four rows on its first load, so later starts find explicit
  // profiles instead of deriving them again.
  EXPECT_EQ(env.row("windows_keyboard_scheme"), "right");
  EXPECT_EQ(env.row("windows_input_bindings_right"), json(model::default_right_hand_bindings()));
  EXPECT_EQ(env.row("windows_input_bindings_left"), json(model::default_left_hand_bindings()));
  EXPECT_EQ(env.row("input_bindings"), json(model::default_right_hand_bindings()));
}

TEST(PreferencesStoreLoad, StoredTextsAreReadLenientlyKeyByKey) {
  struct Case {
    std::string key;
    std::string stored;  // kTooBigValue: the row cannot be read
    std::string line;    // empty: the key prints nothing
    std::function<bool(const Preferences&)> holds;
  };
  // Quotes round a value are dropped, even unbalanced ones, as ""humor" shows. Case matters:
  // "Humor" is unknown and becomes Standard. An unknown choice is logged as if its fallback had
  // been loaded, while a bad boolean gets an "invalid" line and keeps its default, so
  // agent_takeover_active stays true for "True".
  const std::vector<Case> cases = {
      {"style_preference", "humor", "[preferences] 加载 style_preference = Humor",
       [](const Preferences& p) { return p.style_preference == model::StylePreference::Humor; }},
      {"style_preference", "\"\"humor\"", "[preferences] 加载 style_preference = Humor",
       [](const Preferences& p) { return p.style_preference == model::StylePreference::Humor; }},
      {"style_preference", "Humor", "[preferences] 加载 style_preference = Standard",
       [](const Preferences& p) { return p.style_preference == model::StylePreference::Standard; }},
      {"length_hint", "long", "[preferences] 加载 length_hint = Normal",
       [](const Preferences& p) { return p.length_hint == model::LengthHint::Normal; }},
      {"history_text_retention", "2h", "[preferences] 加载 history_text_retention = Hours24",
       [](const Preferences& p) { return p.history_text_retention == model::HistoryTextRetention::Hours24; }},
      {"history_text_retention", "7d", "[preferences] 加载 history_text_retention = Days7",
       [](const Preferences& p) { return p.history_text_retention == model::HistoryTextRetention::Days7; }},
      {"voice_trigger_mode", "HOLD", "[preferences] loaded voice_trigger_mode = Toggle",
       [](const Preferences& p) { return p.voice_trigger_mode == model::VoiceTriggerMode::Toggle; }},
      {"voice_trigger_mode", "hold", "[preferences] loaded voice_trigger_mode = Hold",
       [](const Preferences& p) { return p.voice_trigger_mode == model::VoiceTriggerMode::Hold; }},
      {"send_long_press_action", "disabled ", "[preferences] loaded send_long_press_action = Disabled",
       [](const Preferences& p) { return p.send_long_press_action == model::SendLongPressAction::Disabled; }},
      {"mouse_buttons_enabled", "1", "[preferences] invalid mouse_buttons_enabled: 1",
       [](const Preferences& p) { return !p.mouse_buttons_enabled; }},
      {"agent_takeover_active", "True", "[preferences] invalid agent_takeover_active: True",
       [](const Preferences& p) { return p.agent_takeover_active; }},
      {"agent_takeover_active", "\"false\"", "[preferences] 加载 agent_takeover_active = false",
       [](const Preferences& p) { return !p.agent_takeover_active; }},
      {"translation_target", "ZhToJa", "[preferences] 加载 translation_target = ZhToEn",
       [](const Preferences& p) { return p.translation_target == model::TranslationTarget::ZhToEn; }},
      {"mic_device_id", "", "", [](const Preferences& p) { return !p.mic_device_id; }},
      {"hotkey_undo", "\"\"", "", [](const Preferences& p) { return p.hotkey_undo == "ctrl+shift+z"; }},
      {"region", "intl", "[preferences] 加载 region = intl", [](const Preferences& p) { return p.region == "intl"; }},
      {"style_preference", kTooBigValue,
       "[preferences] 读取 style_preference 失败: settings 查询失败: string or blob too big",
       [](const Preferences& p) { return p.style_preference == model::StylePreference::Standard; }},
      {"mouse_middle_role", kTooBigValue,
       "[preferences] failed to read mouse_middle_role: settings 查询失败: string or blob too big",
       [](const Preferences& p) { return p.mouse_middle_role == model::MouseMiddleRole::Gesture; }},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored.substr(0, 20));
    env.clear();
    // A new store for each case starts again from default values. Reusing one would let a value
    // loaded for an earlier case hide a missing fallback.
    PreferencesStore store(env.db);
    if (c.stored == kTooBigValue) {
      env.make_unreadable(c.key);
    } else {
      env.put(c.key, c.stored);
    }
    base::CapturedLines captured;
    store.load_preferences();
    if (c.line.empty()) {
      // The spaces round the key make it match only as a whole word, not as a part of some longer
      // name.
      EXPECT_FALSE(captured.contains_fragment(" " + c.key + " ")) << "a line for " << c.key;
    } else {
      EXPECT_TRUE(captured.contains(c.line));
    }
    EXPECT_TRUE(c.holds(store.preferences_snapshot()));
    // A key whose value was unusable affects no other key.
    Preferences others = store.preferences_snapshot();
    // None of the cases should move these two values, so any difference means that one bad key
    // disturbed the loading of another.
    EXPECT_EQ(others.translation_source_language, "zh");
    EXPECT_EQ(others.input_bindings, model::default_right_hand_bindings());
  }
}

TEST(PreferencesStoreLoad, TranslationPairComesFromTheTargetUnlessStoredPairIsUsable) {
  struct Case {
    std::optional<std::string> source, destination, target;
    std::string expected_source, expected_destination;
  };
  // A stored pair wins only if both halves are present, valid and compatible: ko with language:ja
  // beats the target zh_to_sichuan. In the other cases the target supplies both halves, and
  // without a stored target the default gives zh and language:en. Case matters here too, so
  // language:EN is refused. A single valid half is not kept: language:fr without a source gives
  // way to zh_to_ko.
  const std::vector<Case> cases = {
      {"en", "style:wuhan", std::nullopt, "zh", "language:en"},
      {"en", "style:wuhan", "ja_to_zh", "ja", "language:zh"},
      {"ko", "language:ja", "zh_to_sichuan", "ko", "language:ja"},
      {"\"en\"", "same", std::nullopt, "en", "same"},
      {"zh", "style:sichuan", "en_to_zh", "zh", "style:sichuan"},
      {std::nullopt, "language:fr", "zh_to_ko", "zh", "language:ko"},
      {"mn-Cyrl", "language:en", "en_to_zh", "en", "language:zh"},
      {"en", "language:", "zh_to_beijing", "zh", "style:beijing"},
      {"en", "language:EN", std::nullopt, "zh", "language:en"},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("-") + " / " + c.destination.value_or("-"));
    env.clear();
    PreferencesStore store(env.db);
    if (c.source) env.put("translation_source_language", *c.source);
    if (c.destination) env.put("translation_destination", *c.destination);
    if (c.target) env.put("translation_target", *c.target);
    base::CapturedLines captured;
    store.load_preferences();
    const Preferences p = store.preferences_snapshot();
    EXPECT_EQ(p.translation_source_language, c.expected_source);
    EXPECT_EQ(p.translation_destination, c.expected_destination);
    // The line names the pair in use after any fallback, not the texts found in the rows.
    EXPECT_TRUE(captured.contains("[preferences] translation pair source=" + c.expected_source +
                                  " destination=" + c.expected_destination));
  }
}

TEST(PreferencesStoreLoad, OnlyActiveBindingsStoredWritesCompanionRowsInOrderInOneTransaction) {
  Env env;
  // Stored before auditing starts, so that the audit holds only what the load writes.
  env.put("input_bindings", json(custom_right()));
  env.audit_writes();
  env.store.load_preferences();

  // The right profile takes the stored bindings; the left one keeps their side-neutral f9.
  InputBindings derived_left = model::default_left_hand_bindings();
  derived_left.bindings.push_back({BindingInput::key(KeyName::F9), BindingRole::Translate});
  const Preferences p = env.store.preferences_snapshot();
  EXPECT_EQ(p.windows_keyboard_scheme, WindowsKeyboardScheme::Right);
  EXPECT_EQ(p.windows_input_bindings_right, custom_right());
  EXPECT_EQ(p.windows_input_bindings_left, derived_left);
  EXPECT_EQ(p.input_bindings, custom_right());

  // The order matters to the second half of this test: input_bindings comes last, so refusing it
  // means that three rows were already written and have to be taken back.
  EXPECT_EQ(env.audited(), (std::vector<std::string>{"windows_keyboard_scheme", "windows_input_bindings_right",
                                                     "windows_input_bindings_left", "input_bindings"}));
  EXPECT_EQ(env.row("windows_keyboard_scheme"), "right");
  EXPECT_EQ(env.row("windows_input_bindings_right"), json(custom_right()));
  EXPECT_EQ(env.row("windows_input_bindings_left"), json(derived_left));
  EXPECT_EQ(env.row("input_bindings"), json(custom_right()));

  // The same start with the last row refused: nothing of the write-back stays, the cache loads anyway.
  Env refused;
  // The row must be in place before its writes are refused, or this setup step would fail itself.
  refused.put("input_bindings", json(custom_right()));
  refused.refuse_writes_of("input_bindings");
  base::CapturedLines captured;
  refused.store.load_preferences();
  EXPECT_TRUE(
      captured.contains("[preferences] 固化 Windows 左右键盘档案失败: settings 原子 upsert 失败: refused by test"));
  EXPECT_EQ(refused.row("windows_keyboard_scheme"), std::nullopt);
  EXPECT_EQ(refused.row("windows_input_bindings_right"), std::nullopt);
  EXPECT_EQ(refused.row("windows_input_bindings_left"), std::nullopt);
  // Storing the profiles is a side task of the load. When it fails, the session still works with
  // the derived profiles, and only the rows are missing.
  EXPECT_EQ(refused.store.preferences_snapshot().windows_input_bindings_right, custom_right());
}

TEST(PreferencesStoreLoad, StoredProfilesDecideTheActiveBindings) {
  // f8 belongs to neither hand, so speak on it survives a move to the left. right_ctrl does not,
  // so ask is lost there.
  const InputBindings f8_right = bindings({{BindingInput::key(KeyName::F8), BindingRole::Speak},
                                           {BindingInput::key(KeyName::RightCtrl), BindingRole::Ask}});
  struct Case {
    std::string name;
    std::vector<SettingPair> rows;
    std::string line;  // empty: no particular line
    InputBindings right, left, active;
  };
  // An own profile row comes first; for the right side input_bindings is the second choice and the
  // defaults the last. Text that does not parse, or a list that breaks a rule, is dropped as a
  // whole and the next source is used. In the third case ask is removed without a replacement: the
  // cleaned list has speak on f8 and nothing else.
  const std::vector<Case> cases = {
      {"stored right profile makes input_bindings irrelevant",
       {{"input_bindings", json(custom_right())}, {"windows_input_bindings_right", json(f8_right)}},
       "",
       f8_right,
       model::derive_left_binding_profile(f8_right),
       f8_right},
      {"left scheme activates the left profile",
       {{"windows_keyboard_scheme", "\"left\""}},
       "",
       model::default_right_hand_bindings(),
       model::default_left_hand_bindings(),
       model::default_left_hand_bindings()},
      {"unknown scheme text is right; the left profile loses its right-side ask",
       {{"windows_keyboard_scheme", "Left"}, {"windows_input_bindings_left", json(f8_right)}},
       "[preferences] windows_input_bindings_left 清洗掉 1 条异侧语音绑定: [KeyChord { primary: RightCtrl, secondary: "
       "None }]",
       model::default_right_hand_bindings(),
       bindings({{BindingInput::key(KeyName::F8), BindingRole::Speak}}),
       model::default_right_hand_bindings()},
      {"unparsable profile is dropped",
       {{"input_bindings", json(custom_right())}, {"windows_input_bindings_right", "{\"bindings\":["}},
       "[preferences] windows_input_bindings_right 解析失败: ",
       custom_right(),
       model::derive_left_binding_profile(custom_right()),
       custom_right()},
      {"profile refused after cleaning is dropped",
       // Cleaned to the left, speak on right_alt goes and left_alt is taken by ask: no speak left.
       {{"windows_input_bindings_left", json(bindings({{BindingInput::key(KeyName::RightAlt), BindingRole::Speak},
                                                       {BindingInput::key(KeyName::LeftAlt), BindingRole::Ask}}))}},
       "[preferences] windows_input_bindings_left 校验失败，忽略该方案快照",
       model::default_right_hand_bindings(),
       model::default_left_hand_bindings(),
       model::default_right_hand_bindings()},
      {"unparsable input_bindings falls back to the defaults",
       {{"input_bindings", "\"right_alt\""}},
       "[preferences] input_bindings 解析失败: ",
       model::default_right_hand_bindings(),
       model::default_left_hand_bindings(),
       model::default_right_hand_bindings()},
      {"refused input_bindings falls back to the defaults",
       {{"input_bindings", json(bindings({{BindingInput::key(KeyName::RightCtrl), BindingRole::Ask}}))}},
       "[preferences] input_bindings 校验失败 MissingSpeak，回落默认键位",
       model::default_right_hand_bindings(),
       model::default_left_hand_bindings(),
       model::default_right_hand_bindings()},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.clear();
    PreferencesStore store(env.db);
    for (const auto& [key, value] : c.rows) env.put(key, value);
    base::CapturedLines captured;
    store.load_preferences();
    const Preferences p = store.preferences_snapshot();
    EXPECT_EQ(p.windows_input_bindings_right, c.right);
    EXPECT_EQ(p.windows_input_bindings_left, c.left);
    EXPECT_EQ(p.input_bindings, c.active);
    // The row follows the active profile in every case, so stored text that could not be parsed is
    // replaced here by a valid list.
    EXPECT_EQ(env.row("input_bindings"), json(c.active));
    if (!c.line.empty()) {
      // Only a fragment is compared, because the parser's own message follows some of these
      // prefixes.
      EXPECT_TRUE(captured.contains_fragment(c.line));
    }
  }
}

TEST(PreferencesStoreLoad, UnreadableBindingsRowsAreNotOverwritten) {
  const std::vector<std::string> all = {"windows_keyboard_scheme", "windows_input_bindings_right",
                                        "windows_input_bindings_left", "input_bindings"};
  Env env;
  // A failed read says nothing about the content, which may be perfectly good, so it must not be
  // replaced by a default. This differs from text that was read and found invalid. Each of the
  // four rows takes its turn as the unreadable one.
  for (const auto& unreadable : all) {
    SCOPED_TRACE(unreadable);
    env.clear();
    PreferencesStore store(env.db);
    env.make_unreadable(unreadable);
    base::CapturedLines captured;
    store.load_preferences();
    EXPECT_TRUE(
        captured.contains("[preferences] 读取 " + unreadable + " 失败: settings 查询失败: string or blob too big"));
    // Raised again so that the check itself can read the 3000 characters and prove that they are
    // still there.
    env.set_read_limit(1'000'000);
    EXPECT_EQ(env.row(unreadable), kTooBigValue);
    for (const auto& other : all) {
      if (other != unreadable) {
        // The other three rows are still written. One unreadable row must not stop the whole
        // write-back.
        EXPECT_NE(env.row(other), std::nullopt) << other;
      }
    }
    EXPECT_EQ(store.preferences_snapshot().input_bindings, model::default_right_hand_bindings());
  }
}

// ---- Changes ----

TEST(PreferencesStoreChange, SetPreferenceChecksStoresAndUpdatesTheCache) {
  const InputBindings f8 = bindings({{BindingInput::key(KeyName::F8), BindingRole::Speak}});
  // The same bindings as f8 but with extra spaces. It shows that the caller's text is stored
  // exactly as given, not serialized again from the parsed list.
  const std::string f8_spaced = " {\"bindings\": [{\"role\":\"speak\",\"input\":{\"keyboard\":[\"f8\",null]}}]} ";
  struct Case {
    std::string key, text;
    std::vector<SettingPair> before;  // changes made first, through the store
    std::string error;                // empty: accepted
    std::vector<SettingPair> rows;    // rows expected afterwards (after the `before` changes)
    std::string line;                 // empty: no particular line
    std::function<bool(const Preferences&)> holds;
  };
  // Compares the whole record, so a refused change that touched any field at all would be noticed.
  const auto unchanged = [](const Preferences& p) { return p == model::default_preferences(); };
  // Some keys take any text: "long" is stored as it is while the cache falls back to Normal.
  // Others refuse what they don't know and store nothing, as "Hold" with a capital shows. The two
  // halves of the translation pair are checked against each other from either side: beijing fails
  // while the source is ja, and en fails while the destination is sichuan.
  const std::vector<Case> cases = {
      {"length_hint",
       "long",
       {},
       "",
       {{"length_hint", "long"}},
       "[preferences] 已保存: length_hint = long",
       [](const Preferences& p) { return p.length_hint == model::LengthHint::Normal; }},
      {"style_preference",
       "Humor",
       {},
       "",
       {{"style_preference", "Humor"}},
       "",
       [](const Preferences& p) { return p.style_preference == model::StylePreference::Standard; }},
      {"hotkey_main",
       "",
       {},
       "",
       {{"hotkey_main", ""}},
       "[preferences] 已保存: hotkey_main = ",
       [](const Preferences& p) { return p.hotkey_main.empty(); }},
      {"mic_device_id",
       "",
       {},
       "",
       {{"mic_device_id", ""}},
       "[preferences] 已保存: mic_device_id = unset",
       [](const Preferences& p) { return !p.mic_device_id; }},
      {"mic_device_id",
       "usb-mic-7",
       {},
       "",
       {{"mic_device_id", "usb-mic-7"}},
       "[preferences] 已保存: mic_device_id = [redacted]",
       [](const Preferences& p) { return p.mic_device_id == "usb-mic-7"; }},
      {"onboarding_completed", "yes", {}, "invalid onboarding_completed: yes", {}, "", unchanged},
      {"onboarding_completed",
       "true",
       {},
       "",
       {{"onboarding_completed", "true"}},
       "",
       [](const Preferences& p) { return p.onboarding_completed; }},
      {"default_bindings_notice",
       "shown",
       {},
       "",
       {{"default_bindings_notice", "shown"}},
       "",
       [](const Preferences& p) { return p.default_bindings_notice == "shown"; }},
      {"default_bindings_notice", "seen", {}, "invalid default_bindings_notice: seen", {}, "", unchanged},
      {"windows_input_bindings_left",
       json(f8),
       {},
       "未知偏好键: windows_input_bindings_left",
       {},
       "[preferences] 未知 key: windows_input_bindings_left",
       unchanged},
      {"send_on_completion",
       "true",
       {},
       "",
       {{"send_on_completion", "true"}},
       "",
       [](const Preferences& p) { return p.send_on_completion; }},
      {"voice_trigger_mode", "Hold", {}, "invalid voice_trigger_mode: Hold", {}, "", unchanged},
      {"voice_trigger_mode",
       "hold",
       {},
       "",
       {{"voice_trigger_mode", "hold"}},
       "",
       [](const Preferences& p) { return p.voice_trigger_mode == model::VoiceTriggerMode::Hold; }},
      {"send_long_press_action", "open", {}, "invalid send_long_press_action: open", {}, "", unchanged},
      {"mouse_middle_role", "", {}, "invalid mouse_middle_role: ", {}, "", unchanged},
      {"history_text_retention", "24H", {}, "invalid history_text_retention: 24H", {}, "", unchanged},
      {"translation_target", "en_to_ja", {}, "invalid translation_target: en_to_ja", {}, "", unchanged},
      {"translation_source_language", "xx", {}, "invalid translation_source_language: xx", {}, "", unchanged},
      {"translation_destination",
       "style:beijing",
       {{"translation_source_language", "ja"}},
       "translation destination style:beijing is incompatible with source ja",
       {{"translation_source_language", "ja"}},
       "",
       [](const Preferences& p) { return p.translation_destination == "language:en"; }},
      {"translation_source_language",
       "en",
       {{"translation_destination", "style:sichuan"}},
       "translation destination style:sichuan is incompatible with source en",
       {{"translation_destination", "style:sichuan"}},
       "",
       [](const Preferences& p) { return p.translation_source_language == "zh"; }},
      {"translation_destination",
       "language:mn-Mong",
       {},
       "",
       {{"translation_destination", "language:mn-Mong"}},
       "",
       [](const Preferences& p) { return p.translation_destination == "language:mn-Mong"; }},
      {"input_bindings",
       "{}",
       {},
       "invalid input_bindings json: " + model::deserialize_input_bindings("{}").error(),
       {},
       "",
       unchanged},
      {"input_bindings",
       json(bindings({{BindingInput::key(KeyName::A), BindingRole::Speak}})),
       {},
       "invalid input_bindings: DisallowedTriggerKey(A)",
       {},
       "",
       unchanged},
      {"input_bindings",
       f8_spaced,
       {},
       "",
       {{"input_bindings", f8_spaced}, {"windows_input_bindings_right", f8_spaced}},
       "[preferences] 已保存: input_bindings = [bindings json]",
       [f8](const Preferences& p) {
         // The right side is active by default, so its profile follows the change. The left
         // profile stays at its default: unlike a load without profile rows, a change does not
         // carry the side-neutral f8 across.
         return p.input_bindings == f8 && p.windows_input_bindings_right == f8 &&
                p.windows_input_bindings_left == model::default_left_hand_bindings();
       }},
      {"windows_keyboard_scheme", "up", {}, "invalid windows_keyboard_scheme: up", {}, "", unchanged},
      {"locale", "zh-CN", {}, "", {{"locale", "zh-CN"}}, "", [](const Preferences& p) { return p.locale == "zh-CN"; }},
      {"region", "intl", {}, "", {{"region", "intl"}}, "", [](const Preferences& p) { return p.region == "intl"; }},
      {"voice_language",
       "en",
       {},
       "",
       {{"voice_language", "en"}},
       "",
       [](const Preferences& p) { return p.voice_language == "en"; }},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.text);
    env.clear();
    PreferencesStore store(env.db);
    // These go through the store and not through put(), because the pair check looks at the cached
    // values, which put() would leave unchanged.
    for (const auto& [key, text] : c.before) ASSERT_TRUE(store.set_preference(key, text).ok());
    base::CapturedLines captured;
    auto set = store.set_preference(c.key, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(set.ok()) << set.error();
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error(), c.error);
    }
    // Counting rows catches a companion row that nobody expected. After a refused change only the
    // rows of the earlier changes may exist.
    EXPECT_EQ(env.row_count(), static_cast<std::int64_t>(c.rows.size()));
    for (const auto& [key, value] : c.rows) EXPECT_EQ(env.row(key), value) << key;
    if (!c.line.empty()) {
      EXPECT_TRUE(captured.contains(c.line));
    }
    EXPECT_TRUE(c.holds(store.preferences_snapshot()));
  }
}

TEST(PreferencesStoreChange, ChangedTargetStoresItsPairSoARestartKeepsIt) {
  Env env;
  // Leaves a complete and valid pair in the rows, one that contradicts the target set next.
  ASSERT_TRUE(env.store.save_translation_pair("zh", "language:ja").ok());
  // A load prefers a usable stored pair over the target. If only the target were written here, the
  // old zh and language:ja would win at the next start and the user's choice would be lost.
  ASSERT_TRUE(env.store.set_preference("translation_target", "en_to_zh").ok());
  const Preferences p = env.store.preferences_snapshot();
  EXPECT_EQ(p.translation_source_language, "en");
  EXPECT_EQ(p.translation_destination, "language:zh");
  EXPECT_EQ(env.row("translation_target"), "en_to_zh");
  EXPECT_EQ(env.row("translation_source_language"), "en");
  EXPECT_EQ(env.row("translation_destination"), "language:zh");

  // A second store on the same database stands for a restart, since it knows nothing but the rows.
  PreferencesStore restarted(env.db);
  restarted.load_preferences();
  EXPECT_EQ(restarted.preferences_snapshot().translation_source_language, "en");
  EXPECT_EQ(restarted.preferences_snapshot().translation_destination, "language:zh");
  EXPECT_EQ(restarted.preferences_snapshot().translation_target, model::TranslationTarget::EnToZh);
}

TEST(PreferencesStoreChange, FailedWriteLeavesCacheAndCompanionRowsUnchanged) {
  // The refused row is the last of each change, so the rows before it must be rolled back.
  struct Case {
    std::string refused_key, key, text;
  };
  // Changing the bindings also writes the active side's profile, a new target also writes its
  // pair, and a new scheme also writes the bindings it activates. Only locale writes a single row.
  const std::vector<Case> cases = {
      {"locale", "locale", "fr"},
      {"windows_input_bindings_right", "input_bindings", json(custom_right())},
      {"translation_destination", "translation_target", "zh_to_ja"},
      {"input_bindings", "windows_keyboard_scheme", "left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case needs its own database, because clear() would leave the refusing triggers of the
    // case before in place.
    Env env;
    env.refuse_writes_of(c.refused_key);
    auto set = env.store.set_preference(c.key, c.text);
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().find("refused by test"), std::string::npos) << set.error();
    // The cache has to wait for the database. If it were changed first, the program would use a
    // value that is gone after a restart.
    EXPECT_EQ(env.store.preferences_snapshot(), model::default_preferences());
    EXPECT_EQ(env.row_count(), 0);
  }
}

TEST(PreferencesStoreChange, TranslationPairIsCheckedThenSavedTogether) {
  struct Case {
    std::string source, destination, error;
  };
  // Source and destination are checked one by one before they are checked together. style:wuhan is
  // a valid destination in itself and fails only next to the source en.
  const std::vector<Case> refused = {
      {"xx", "same", "invalid translation_source_language: xx"},
      {"mn-Cyrl", "same", "invalid translation_source_language: mn-Cyrl"},
      {"en", "language:", "invalid translation_destination: language:"},
      {"en", "style:shanghai", "invalid translation_destination: style:shanghai"},
      {"en", "style:wuhan", "translation destination style:wuhan is incompatible with source en"},
  };
  Env env;
  // The cases can share one Env because a refused pair must leave no trace, which the checks in
  // this loop confirm each time.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.source + " / " + c.destination);
    auto saved = env.store.save_translation_pair(c.source, c.destination);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(env.row_count(), 0);
    EXPECT_EQ(env.store.preferences_snapshot(), model::default_preferences());
  }

  base::CapturedLines captured;
  // The same language on both sides is allowed.
  auto saved = env.store.save_translation_pair("en", "language:en");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->translation_source_language, "en");
  EXPECT_EQ(saved->translation_destination, "language:en");
  EXPECT_EQ(saved->translation_target, model::TranslationTarget::ZhToEn);
  // The returned record is the state after the save, so a caller needs no second read to show it.
  EXPECT_EQ(*saved, env.store.preferences_snapshot());
  EXPECT_TRUE(captured.contains("[preferences] 已原子保存翻译源/目标"));
  EXPECT_EQ(env.row("translation_source_language"), "en");
  EXPECT_EQ(env.row("translation_destination"), "language:en");
  // Saving a pair leaves the target alone, both as a row and in the cache, even when the two no
  // longer agree.
  EXPECT_EQ(env.row("translation_target"), std::nullopt);

  // The second row refused: the first is rolled back and the cache keeps the old pair.
  env.refuse_writes_of("translation_destination");
  // This pair is valid, so the failure can only come from the refused write.
  auto failed = env.store.save_translation_pair("zh", "style:wuhan");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "settings 原子 upsert 失败: refused by test");
  // The source row was written before the refused one. Still reading en, and not zh, proves the
  // rollback.
  EXPECT_EQ(env.row("translation_source_language"), "en");
  EXPECT_EQ(env.store.preferences_snapshot().translation_source_language, "en");
  EXPECT_EQ(env.store.preferences_snapshot().translation_destination, "language:en");
}

TEST(PreferencesStoreChange, SchemeSwitchCleansValidatesAndWritesItsThreeRows) {
  Env env;
  env.store.load_preferences();
  env.audit_writes();
  // The left side active with a list that still speaks on right_alt (stored as given).
  ASSERT_TRUE(env.store.set_preference("windows_keyboard_scheme", "left").ok());
  // While the left side is active, a change is checked as a list but not cleaned by side, so speak
  // on right_alt gets into the left profile.
  const InputBindings mixed = bindings({{BindingInput::key(KeyName::RightAlt), BindingRole::Speak},
                                        {BindingInput::key(KeyName::LeftCtrl), BindingRole::Ask}});
  ASSERT_TRUE(env.store.set_preference("input_bindings", json(mixed)).ok());
  // Going to the right first makes the next call a real change of side, with the uncleaned list
  // waiting in the left profile.
  ASSERT_TRUE(env.store.set_preference("windows_keyboard_scheme", "right").ok());
  // Drops the records of the setup changes so that only the next switch is audited.
  testing::exec(*env.db, "DELETE FROM audit");

  base::CapturedLines captured;
  auto applied = env.store.apply_windows_keyboard_scheme(WindowsKeyboardScheme::Left);
  ASSERT_TRUE(applied.ok()) << applied.error();
  // left_ctrl is kept, right_alt is removed, and speak returns on left_alt at the end of the list.
  const InputBindings cleaned = bindings({{BindingInput::key(KeyName::LeftCtrl), BindingRole::Ask},
                                          {BindingInput::key(KeyName::LeftAlt), BindingRole::Speak}});
  EXPECT_EQ(*applied, cleaned);
  EXPECT_TRUE(captured.contains(
      "[preferences] left 方案档案清洗掉 1 条异侧语音绑定: [KeyChord { primary: RightAlt, secondary: None }]"));
  // Only the profile of the side switched to is written. The right profile is absent from the
  // list, so a switch never rewrites the side it leaves.
  EXPECT_EQ(env.audited(),
            (std::vector<std::string>{"windows_keyboard_scheme", "windows_input_bindings_left", "input_bindings"}));
  EXPECT_EQ(env.row("windows_keyboard_scheme"), "left");
  EXPECT_EQ(env.row("windows_input_bindings_left"), json(cleaned));
  EXPECT_EQ(env.row("input_bindings"), json(cleaned));
  const Preferences p = env.store.preferences_snapshot();
  EXPECT_EQ(p.windows_keyboard_scheme, WindowsKeyboardScheme::Left);
  EXPECT_EQ(p.windows_input_bindings_left, cleaned);
  EXPECT_EQ(p.input_bindings, cleaned);
  EXPECT_EQ(p.windows_input_bindings_right, model::default_right_hand_bindings());
}

TEST(PreferencesStoreChange, SchemeSwitchRefusesAProfileLeftWithoutSpeak) {
  Env env;
  // Valid as given; moved to the right side, speak on left_alt goes and right_alt is taken by ask.
  const InputBindings lopsided = bindings({{BindingInput::key(KeyName::LeftAlt), BindingRole::Speak},
                                           {BindingInput::key(KeyName::RightAlt), BindingRole::Ask}});
  // The list is accepted although the right side is active, since it has a speak binding as it
  // stands. Cleaning by side happens only on a switch.
  ASSERT_TRUE(env.store.set_preference("input_bindings", json(lopsided)).ok());
  const std::int64_t rows_before = env.row_count();
  // The right side is already active, yet the call still cleans and validates the list instead of
  // returning early.
  auto applied = env.store.apply_windows_keyboard_scheme(WindowsKeyboardScheme::Right);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "invalid target input_bindings: MissingSpeak");
  EXPECT_EQ(env.row_count(), rows_before);
  // No load ran in this test, so a scheme row could only come from the refused switch.
  EXPECT_EQ(env.row("windows_keyboard_scheme"), std::nullopt);
  EXPECT_EQ(env.store.preferences_snapshot().input_bindings, lopsided);
}

TEST(PreferencesStoreChange, UpdateCacheOnlyNeverWritesTheDatabase) {
  struct Case {
    std::string key, text, line;
    std::function<bool(const Preferences&)> holds;
  };
  const auto unchanged = [](const Preferences& p) { return p == model::default_preferences(); };
  const InputBindings f8 = bindings({{BindingInput::key(KeyName::F8), BindingRole::Speak}});
  // Strict keys refuse unknown text with a "rejected" line, while style_preference accepts "nope"
  // and falls back to its default. onboarding_completed, region and default_bindings_notice can be
  // changed through set_preference but are unknown here. An empty microphone id clears the device
  // and is logged as unset.
  const std::vector<Case> cases = {
      {"hotkey_main", "alt+shift+space", "[preferences] 缓存已更新: hotkey_main = alt+shift+space",
       [](const Preferences& p) { return p.hotkey_main == "alt+shift+space"; }},
      {"mic_device_id", "usb-mic-7", "[preferences] 缓存已更新: mic_device_id = [redacted]",
       [](const Preferences& p) { return p.mic_device_id == "usb-mic-7"; }},
      {"mic_device_id", "", "[preferences] 缓存已更新: mic_device_id = unset",
       [](const Preferences& p) { return !p.mic_device_id; }},
      {"style_preference", "nope", "[preferences] 缓存已更新: style_preference = nope", unchanged},
      {"mouse_middle_role", "Dictation", "[preferences] update_cache_only rejected mouse_middle_role: Dictation",
       unchanged},
      {"voice_trigger_mode", "hold ", "[preferences] update_cache_only rejected voice_trigger_mode: hold ", unchanged},
      {"history_text_retention", "1d", "[preferences] update_cache_only rejected history_text_retention: 1d",
       unchanged},
      {"send_long_press_action", "x", "[preferences] update_cache_only rejected send_long_press_action: x", unchanged},
      {"translation_target", "zh_to_ja", "[preferences] 缓存已更新: translation_target = zh_to_ja",
       [](const Preferences& p) {
         // A target changes three fields at once: zh_to_ja also sets the pair to zh and
         // language:ja, just as a stored change would.
         return p.translation_target == model::TranslationTarget::ZhToJa && p.translation_source_language == "zh" &&
                p.translation_destination == "language:ja";
       }},
      {"translation_target", "zh_to_jp", "[preferences] update_cache_only rejected translation_target: zh_to_jp",
       unchanged},
      {"translation_source_language", "ja", "[preferences] 缓存已更新: translation_source_language = ja",
       [](const Preferences& p) { return p.translation_source_language == "ja"; }},
      {"translation_destination", "style:wuhan", "[preferences] 缓存已更新: translation_destination = style:wuhan",
       [](const Preferences& p) { return p.translation_destination == "style:wuhan"; }},
      {"translation_destination", "Same", "[preferences] update_cache_only rejected translation_destination: Same",
       unchanged},
      {"mute_during_recording_enabled", "yes",
       "[preferences] update_cache_only rejected invalid mute_during_recording_enabled: yes", unchanged},
      {"send_on_completion", "true", "[preferences] 缓存已更新: send_on_completion = true",
       [](const Preferences& p) { return p.send_on_completion; }},
      {"onboarding_completed", "true", "[preferences] update_cache_only: 未知 key onboarding_completed", unchanged},
      {"region", "intl", "[preferences] update_cache_only: 未知 key region", unchanged},
      {"default_bindings_notice", "shown", "[preferences] update_cache_only: 未知 key default_bindings_notice",
       unchanged},
      {"windows_input_bindings_right", json(f8),
       "[preferences] update_cache_only: 未知 key windows_input_bindings_right", unchanged},
      {"input_bindings", "[",
       "[preferences] update_cache_only rejected input_bindings: " + model::deserialize_input_bindings("[").error(),
       unchanged},
      {"input_bindings", json(bindings({})), "[preferences] update_cache_only rejected input_bindings: validate failed",
       unchanged},
      {"input_bindings", json(f8), "[preferences] 缓存已更新: input_bindings = " + json(f8),
       [f8](const Preferences& p) { return p.input_bindings == f8 && p.windows_input_bindings_right == f8; }},
      {"windows_keyboard_scheme", "left", "[preferences] 缓存已更新: windows_keyboard_scheme = left",
       [](const Preferences& p) {
         // The scheme brings its own list along, so the active bindings become those of the left
         // profile already in the cache.
         return p.windows_keyboard_scheme == WindowsKeyboardScheme::Left &&
                p.input_bindings == model::default_left_hand_bindings();
       }},
      {"windows_keyboard_scheme", "middle", "[preferences] update_cache_only rejected windows_keyboard_scheme: middle",
       unchanged},
      {"locale", "ja", "[preferences] 缓存已更新: locale = ja", [](const Preferences& p) { return p.locale == "ja"; }},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.text);
    env.clear();
    PreferencesStore store(env.db);
    base::CapturedLines captured;
    store.update_cache_only(c.key, c.text);
    // Exactly one line is expected for each call, whether it is accepted or refused, so no outcome
    // goes unreported.
    EXPECT_EQ(captured.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(c.holds(store.preferences_snapshot()));
    EXPECT_EQ(env.row_count(), 0);
  }

  // The pair checks run against the cache.
  PreferencesStore store(env.db);
  // style:wuhan was accepted in the table, where the source was the default zh. With en in the
  // cache the same text must be refused, although no row of the pair exists.
  store.update_cache_only("translation_source_language", "en");
  base::CapturedLines captured;
  store.update_cache_only("translation_destination", "style:wuhan");
  EXPECT_TRUE(captured.contains("[preferences] update_cache_only rejected translation_destination: style:wuhan"));
  EXPECT_EQ(store.preferences_snapshot().translation_destination, "language:en");
}

// ---- Without a database ----

TEST(PreferencesStoreDegraded, ChangesLiveInMemoryAndVanishAfterARestart) {
  {
    // Capturing begins before the store is built, so that lines logged during the start are
    // covered too. The inner block ends the life of the first store before the second one is made.
    base::CapturedLines captured;
    auto store = start_preferences_store(nullptr);
    store->load_preferences();
    EXPECT_TRUE(captured.contains("[preferences] 无 DB，使用默认偏好"));
    ASSERT_TRUE(store->set_preference("locale", "fr").ok());
    ASSERT_TRUE(store->set_preference("input_bindings", json(custom_right())).ok());
    ASSERT_TRUE(store->save_translation_pair("en", "language:ja").ok());
    auto applied = store->apply_windows_keyboard_scheme(WindowsKeyboardScheme::Left);
    ASSERT_TRUE(applied.ok()) << applied.error();
    const Preferences p = store->preferences_snapshot();
    EXPECT_EQ(p.locale, "fr");
    // The bindings were set while the right side was still active, so the later switch to the left
    // leaves them in the right profile.
    EXPECT_EQ(p.windows_input_bindings_right, custom_right());
    EXPECT_EQ(p.translation_source_language, "en");
    EXPECT_EQ(p.windows_keyboard_scheme, WindowsKeyboardScheme::Left);
    EXPECT_TRUE(captured.contains("[preferences] 已保存: locale = fr"));
  }
  // Nothing was stored anywhere, so a new store without a database starts from the defaults again.
  auto restarted = start_preferences_store(nullptr);
  EXPECT_EQ(restarted->preferences_snapshot(), model::default_preferences());
}

TEST(PreferencesStoreDegraded, NormalStartLoadsTheStoredValues) {
  TempFolder temp;
  SharedDatabase db = testing::start(temp.path());
  ASSERT_TRUE(set_setting(*db, "locale", "fr").ok());
  // The start function loads by itself. This test never calls load_preferences, yet the stored
  // locale is already there.
  auto store = start_preferences_store(db);
  EXPECT_EQ(store->preferences_snapshot().locale, "fr");
  EXPECT_EQ(store->shared_snapshot()->locale, "fr");
}

// ---- Threads ----

// Holds a database write inside SQLite until released, so a test can act while a writer is in it.
struct WriteGate {
  // Guards both flags. They are set on different threads: entered on the writer's, released on the
  // test's.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  // Static because SQLite calls a plain function; the gate arrives as user data. The call runs on
  // the writer's thread in the middle of its write, so blocking here keeps that write open.
  static void pause(sqlite3_context* context, int, sqlite3_value**) {
    auto* gate = static_cast<WriteGate*>(sqlite3_user_data(context));
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    // Waiting gives up the mutex, without which release() could never set the flag. The flag stays
    // true afterwards, so the trigger on the second row of a pair passes without another pause.
    gate->changed.wait(lock, [gate] { return gate->released; });
    sqlite3_result_null(context);
  }
  void install(DatabaseManager& db) {
    {
      auto conn = db.lock();
      ASSERT_TRUE(conn.ok());
      // The function exists only on the connection it is registered with, which is the one the
      // store writes through. SQLite keeps the bare address of the gate, so the gate must live as
      // long as writes can fire the triggers.
      ASSERT_EQ(sqlite3_create_function((*conn)->raw(), "test_pause", 0, SQLITE_UTF8, this, &WriteGate::pause, nullptr,
                                        nullptr),
                SQLITE_OK);
    }
    testing::exec(db,
                  "CREATE TRIGGER pause_insert BEFORE INSERT ON settings BEGIN SELECT test_pause(); END;"
                  "CREATE TRIGGER pause_update BEFORE UPDATE ON settings BEGIN SELECT test_pause(); END");
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    // Returns false when no write arrives in time. The predicate also covers a writer that got
    // there before the wait began.
    return changed.wait_for(lock, kDeadlockGuard, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Set while holding the mutex, so a writer that has just checked the flag and is about to
    // sleep can't miss the wake-up.
    released = true;
    changed.notify_all();
  }
};

TEST(PreferencesStoreThreads, SnapshotsDoNotWaitForAWriterInsideTheDatabase) {
  Env env;
  WriteGate gate;
  gate.install(*env.db);
  std::thread writer([&env] { EXPECT_TRUE(env.store.save_translation_pair("en", "language:ja").ok()); });
  ASSERT_TRUE(gate.wait_entered());

  // Reads both kinds of snapshot on another thread. If one of them waited for the database, the
  // test thread could still notice it and open the gate.
  auto reader = std::async(std::launch::async, [&env] {
    return std::make_pair(env.store.preferences_snapshot(), env.store.shared_snapshot());
  });
  const bool answered = reader.wait_for(kDeadlockGuard) == std::future_status::ready;
  // The gate is opened and the writer joined before the result is checked. Leaving the test with
  // the writer still running would end the program, and a blocked reader would hold up the
  // future's destructor.
  gate.release();
  writer.join();
  ASSERT_TRUE(answered) << "a snapshot waited for the writer";
  const auto [copy, shared] = reader.get();
  // The snapshots were taken while the write was unfinished, so they show the old pair zh and
  // language:en in full, without any part of the new one.
  EXPECT_EQ(copy.translation_source_language, "zh");
  EXPECT_EQ(shared->translation_destination, "language:en");
  // Once the writer has been joined, the new pair must be visible.
  EXPECT_EQ(env.store.preferences_snapshot().translation_destination, "language:ja");
}

using test_support::StartGate;

TEST(PreferencesStoreThreads, RacingPairChangesNeverStoreADisallowedPair) {
  constexpr int kRounds = 40;
  Env env;
  base::CapturedLines quiet;
  for (int round = 0; round < kRounds; ++round) {
    // Puts the pair back to zh and language:en, from which either change is valid on its own. One
    // round rarely hits the critical moment, hence the repeats.
    ASSERT_TRUE(env.store.save_translation_pair("zh", "language:en").ok());
    // Each change is allowed against the current pair; together they are not.
    StartGate start(2);
    // Each thread writes only its own result, and both are read after the joins, so these
    // variables need no lock.
    base::Result<void> destination = base::Ok();
    base::Result<void> source = base::Ok();
    std::thread a([&] {
      start.arrive_and_wait();
      destination = env.store.set_preference("translation_destination", "style:beijing");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      source = env.store.set_preference("translation_source_language", "en");
    });
    a.join();
    b.join();
    // Exactly one change may win. If style:beijing comes first, the source en is refused; if en
    // comes first, style:beijing is refused. Two successes would mean that both were checked
    // against the old pair.
    EXPECT_NE(destination.ok(), source.ok()) << "round " << round;
    const Preferences p = env.store.preferences_snapshot();
    EXPECT_TRUE(model::is_translation_pair_allowed(p.translation_destination, p.translation_source_language));
    // The rows must agree with the cache as well, or a restart would bring back a different pair.
    EXPECT_EQ(env.row("translation_source_language"), p.translation_source_language);
    EXPECT_EQ(env.row("translation_destination"), p.translation_destination);
  }
}

TEST(PreferencesStoreThreads, RacingChangesKeepEveryUpdateInRowsAndCache) {
  constexpr int kChanges = 40;
  Env env;
  base::CapturedLines quiet;
  StartGate start(3);
  // Two keys changed side by side, and one key changed from two threads.
  auto change = [&](std::string key, std::string prefix) {
    // Key and prefix are taken by value, so each thread has its own strings, while the gate and
    // the store are shared by reference.
    start.arrive_and_wait();
    for (int i = 0; i < kChanges; ++i) EXPECT_TRUE(env.store.set_preference(key, prefix + std::to_string(i)).ok());
  };
  std::thread a(change, "locale", "fr-");
  std::thread b(change, "region", "r-");
  // Shares its key with the thread above but uses another prefix, so a stored value tells which of
  // the two wrote last.
  std::thread c(change, "region", "s-");
  a.join();
  b.join();
  c.join();
  const Preferences p = env.store.preferences_snapshot();
  // Only one thread changes the locale, so its last value is known: the counter ends at 39.
  EXPECT_EQ(p.locale, "fr-39");
  EXPECT_EQ(env.row("locale"), p.locale);
  // Either r-39 or s-39 may win, so only agreement is checked. If writing the row and updating the
  // cache were separate steps, the row could end with one thread's value and the cache with the
  // other's.
  EXPECT_EQ(env.row("region"), p.region);
}

}  // namespace
}  // namespace voxella::storage
