/*
 * Runs the preference commands over a real database in a temporary folder and checks where each
 * change lands: in the stored record, in the cached one, and in the live copies that the mouse,
 * keyboard and hotkey code use. A change is checked, saved, then pushed to its live copy, and some
 * keys are announced to the pages. The tests read stored(), cached(), the cells and the recorded
 * events to see how far a call got. Some poison a lock on purpose to show what happens when state
 * behind it can't be reached.
 */
#include "app/commands/preference_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/preferences_store.h"
#include "app/commands/command_fixture.h"
#include "app/runtime/loop/app_status.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "desktop/input/hotkey_manager.h"
#include "desktop/input/keyboard_trigger.h"
#include "desktop/input/mouse_trigger.h"
#include "framework/test_control.h"
#include "model/input_bindings.h"
#include "platform/sim/desktop.h"
#include "support/app_db_fixture.h"
#include "support/temp_folder.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace json = base::json;
using namespace std::chrono_literals;
using model::Preferences;

constexpr std::uint8_t kHold = 0;
constexpr std::uint8_t kToggle = 1;

// The events the commands sent, as "name payload".
std::vector<std::string> briefs(const framework::EventRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events()) out.push_back(e.name + " " + json::write(e.payload));
  return out;
}

// The commands over a real app.db, with the live copies start-up hands them: a mouse trigger
// control (its disabled handle), two mode cells and the keyboard trigger's bindings slot.
class PreferenceCommandsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    auto db = test_support::start_app_db(temp_.file("data"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    services_->preferences = storage::start_preferences_store(db_);
    services_->app_status = runtime::default_app_status();
    services_->mouse_trigger = std::make_shared<base::Mutex<std::unique_ptr<desktop::MouseTrigger>>>(
        desktop::run_mouse_trigger_disabled(desktop_.ports().input));
    keyboard_ = std::make_shared<desktop::KeyboardTriggerCells>();
    // Starts on toggle so that a later change to hold is visible in the cell.
    keyboard_->mode.store(kToggle);
    // Each cell shares ownership with the whole struct it sits in and points at its mode, so a
    // holder of the cell keeps that struct alive.
    services_->voice_trigger_mode_cells = {
        std::shared_ptr<std::atomic<std::uint8_t>>(mouse()->cells(), &mouse()->cells()->mode),
        std::shared_ptr<std::atomic<std::uint8_t>>(keyboard_, &keyboard_->mode)};
    services_->keyboard_slot_map = keyboard_;
    services_->keyboard_trigger_suspended = std::shared_ptr<std::atomic<bool>>(keyboard_, &keyboard_->suspended);
    app_.add_event_sink(events_);
  }

  // The lock ends with this expression, and the bare pointer stays usable only while the control
  // remains in place. Ignoring poison lets the tests read the control after a failed writer.
  desktop::MouseTrigger* mouse() { return services_->mouse_trigger->lock_ignoring_poison()->get(); }
  Preferences cached() const { return services_->preferences->preferences_snapshot(); }
  // What a fresh start would read from the database.
  Preferences stored() const {
    // A second store on the same database has no share in the cache of services_->preferences, so
    // a value that was cached but not saved doesn't show up here.
    storage::PreferencesStore fresh(db_);
    fresh.load_preferences();
    return fresh.preferences_snapshot();
  }
  std::string set(std::string_view key, std::string_view value, std::string_view label = "main") {
    return outcome_json("update_preference", json::Value(json::Object{{"key", key}, {"value", value}}), label);
  }

  // Stays ahead of desktop_, whose initialiser asks it for a path; members are built in the order
  // of declaration.
  test_support::TempFolder temp_{"voxella-preference-commands-"};
  platform::sim::SimDesktop desktop_{platform::sim::DesktopOptions{temp_.file("desk")}};
  storage::SharedDatabase db_;
  std::shared_ptr<desktop::KeyboardTriggerCells> keyboard_;
  std::shared_ptr<framework::EventRecorder> events_ = std::make_shared<framework::EventRecorder>();
};

TEST_F(PreferenceCommandsTest, GenericUpdatesAreStoredAndReachTheirLiveCopies) {
  // Both keys are moved off the values expected at the end, so that Enter and Standard below prove
  // the unknown value x was mapped to them and not just ignored.
  ASSERT_EQ(set("send_action_mode", "disabled"), "ok:null");
  ASSERT_EQ(set("style_preference", "humor"), "ok:null");
  const Preferences before = stored();

  struct Case {
    std::string key;
    std::string value;
    std::string answer;
    std::string line;  // a line the call writes; empty: none checked
  };
  // Keys differ in how they take an unknown value: the first two accept x and fall back, others
  // refuse it with an invalid text. Unknown keys get a text of their own, and that includes the
  // two per-scheme bindings although the record has those fields. For the mouse keys the refused
  // value follows the accepted one, so the end state also shows that a refusal keeps the earlier
  // value.
  const std::vector<Case> cases{
      {"send_action_mode", "x", "ok:null", "[preferences] 已保存: send_action_mode = x"},
      {"style_preference", "x", "ok:null", ""},
      {"history_text_retention", "2h", "invalid history_text_retention: 2h", ""},
      {"windows_input_bindings_left", "{}", "未知偏好键: windows_input_bindings_left",
       "[preferences] 未知 key: windows_input_bindings_left"},
      {"windows_input_bindings_right", "{}", "未知偏好键: windows_input_bindings_right", ""},
      {"Locale", "en-US", "未知偏好键: Locale", ""},
      {"mouse_middle_role", "dictation", "ok:null", "[mouse_trigger] middle_role=Dictation"},
      {"mouse_middle_role", "Dictation", "invalid mouse_middle_role: Dictation", ""},
      {"mouse_buttons_enabled", "true", "ok:null", "[mouse_trigger] enabled=true"},
      {"mouse_buttons_enabled", "1", "invalid mouse_buttons_enabled: 1", ""},
      {"voice_trigger_mode", "hold", "ok:null", ""},
      {"send_long_press_action", "open_code_review_panel", "ok:null", ""},
      {"default_bindings_notice", "later", "invalid default_bindings_notice: later", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps a line of an earlier row from satisfying this one.
    base::CapturedLines lines;
    EXPECT_EQ(set(c.key, c.value), c.answer) << c.key << " = " << c.value;
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.contains(c.line)) << c.key << " = " << c.value;
    }
  }

  const Preferences after = stored();
  EXPECT_EQ(after.send_action_mode, model::SendActionMode::Enter);
  EXPECT_EQ(after.style_preference, model::StylePreference::Standard);
  EXPECT_EQ(after.history_text_retention, before.history_text_retention);
  EXPECT_EQ(after.windows_input_bindings_left, before.windows_input_bindings_left);
  EXPECT_EQ(after.windows_input_bindings_right, before.windows_input_bindings_right);
  EXPECT_EQ(after.locale, "");
  EXPECT_EQ(after.mouse_middle_role, model::MouseMiddleRole::Dictation);
  EXPECT_TRUE(after.mouse_buttons_enabled);
  EXPECT_EQ(after.voice_trigger_mode, model::VoiceTriggerMode::Hold);
  EXPECT_EQ(after.send_long_press_action, model::SendLongPressAction::OpenCodeReviewPanel);
  EXPECT_EQ(after.default_bindings_notice, before.default_bindings_notice);
  EXPECT_EQ(cached(), after);

  // The running services took the new values; a refused value left them alone.
  EXPECT_EQ(mouse()->middle_role(), model::MouseMiddleRole::Dictation);
  EXPECT_TRUE(mouse()->enabled());
  // One voice_trigger_mode save has to reach both triggers, the mouse's and the keyboard's.
  for (const auto& cell : services_->voice_trigger_mode_cells) EXPECT_EQ(cell->load(), kHold);
  // None of these keys is one the pages reload the record for.
  EXPECT_TRUE(briefs(*events_).empty());
}

TEST_F(PreferenceCommandsTest, DedicatedKeysAndOtherWindowsAreRefusedBeforeAnythingChanges) {
  const Preferences before = stored();
  for (auto key : {"hotkey_main", "hotkey_send", "hotkey_undo", "mic_device_id", "translation_target",
                   "windows_keyboard_scheme", "translation_destination", "translation_source_language"}) {
    // The same value goes to every key and the same text comes back, so the key alone decides,
    // before the value is looked at.
    EXPECT_EQ(set(key, "zh_to_ja"), "preference must be changed via its dedicated command") << key;
  }
  // Labels are compared exactly: Main is not main.
  for (auto label : {"tray-popup", "capsule", "Main"}) {
    EXPECT_EQ(set("mouse_buttons_enabled", "true", label), "generic preference updates are restricted to main");
  }
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(mouse()->enabled());
  EXPECT_TRUE(briefs(*events_).empty());
}

TEST_F(PreferenceCommandsTest, APoisonedMouseControlKeepsTheLiveValueAndTheSaveSucceeds) {
  // The guard is destroyed while the exception unwinds, which marks the mutex poisoned; the guard
  // has to be inside the try block for this to work.
  try {
    auto held = services_->mouse_trigger->lock_ignoring_poison();
    throw std::runtime_error("a writer failed inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(services_->mouse_trigger->is_poisoned());
  base::CapturedLines lines;
  EXPECT_EQ(set("mouse_buttons_enabled", "true"), "ok:null");
  EXPECT_EQ(set("mouse_middle_role", "dictation"), "ok:null");
  EXPECT_FALSE(mouse()->enabled());
  EXPECT_EQ(mouse()->middle_role(), model::MouseMiddleRole::Gesture);
  EXPECT_FALSE(lines.contains_fragment("[mouse_trigger]"));
  EXPECT_TRUE(stored().mouse_buttons_enabled);
  EXPECT_EQ(stored().mouse_middle_role, model::MouseMiddleRole::Dictation);
}

TEST_F(PreferenceCommandsTest, BindingsReachTheLiveSlotAndAreTheOnlyKeyAnnounced) {
  const std::string text = model::serialize_input_bindings(cached().input_bindings);
  EXPECT_EQ(set("locale", "en-US"), "ok:null");
  EXPECT_EQ(set("input_bindings", text), "ok:null");
  ASSERT_NE(keyboard_->published(), nullptr);
  EXPECT_EQ(*keyboard_->published(), cached().input_bindings);

  // Two stages can refuse: { fails to parse, while an empty bindings list parses and then lacks
  // the speak binding.
  const std::string broken = set("input_bindings", "{");
  EXPECT_TRUE(broken.starts_with("invalid input_bindings json: ")) << broken;
  EXPECT_EQ(set("input_bindings", R"({"bindings":[]})"), "invalid input_bindings: MissingSpeak");

  // The whole list is compared, so the two refused calls sent nothing. A locale save has its own
  // event with the bare value.
  EXPECT_EQ(briefs(*events_), (std::vector<std::string>{R"(locale_changed "en-US")",
                                                        R"(preferences_changed {"keys":["input_bindings"]})"}));
  EXPECT_EQ(stored().locale, "en-US");

  // Without a keyboard trigger the bindings are still saved and announced.
  services_->keyboard_slot_map.reset();
  EXPECT_EQ(set("input_bindings", text), "ok:null");
  EXPECT_EQ(briefs(*events_).size(), 3u);
}

// A fake shortcut facility: every text is its own shortcut; the handler is kept for the test.
class FakeShortcuts final : public desktop::GlobalShortcutFacility {
 public:
  base::Result<desktop::Shortcut> parse(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    // emplace keeps an existing entry, so a text gets its number once: the first text becomes 1,
    // the second 2, and parsing the first again gives 1.
    auto [it, added] = codes_.emplace(std::string(text), static_cast<std::uint32_t>(codes_.size() + 1));
    return desktop::Shortcut{0, it->second};
  }
  std::string canonical_text(const desktop::Shortcut& shortcut) const override {
    std::lock_guard lock(mutex_);
    // Looks the number up backwards; a shortcut that parse never gave out yields an empty text.
    for (const auto& [text, code] : codes_) {
      if (code == shortcut.vk) return text;
    }
    return {};
  }
  base::Result<void> unregister_all() override { return base::Ok(); }
  base::Result<void> register_shortcuts(const std::vector<desktop::Shortcut>&,
                                        desktop::ShortcutHandler handler) override {
    // The shortcuts themselves are dropped: the test presses by calling the handler directly, and
    // a later registration replaces it.
    handler_ = std::move(handler);
    return base::Ok();
  }
  desktop::ShortcutHandler handler_;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::uint32_t> codes_;
};

TEST_F(PreferenceCommandsTest, ARefusingLongPressSetterIsTheAnswerThoughTheValueIsSaved) {
  // Time moves only through advance, so the long press comes due at a point the test picks and
  // without waiting.
  base::FrozenClock clock;
  FakeShortcuts shortcuts;
  std::vector<base::TaskHandle<void>> timers;
  // The long press's page event fails while its timer holds the gesture's lock, which poisons it.
  auto emit = [](std::string_view, base::json::Value) -> base::Result<void> {
    throw std::runtime_error("the page host went away");
  };
  // The manager's timers are started through this callback, which keeps their handles so that the
  // test can join them.
  auto manager = desktop::init_hotkey_manager(shortcuts, channel_.first, emit, [&](boost::asio::awaitable<void> t) {
    timers.push_back(runtime_.spawn(std::move(t)));
  });
  ASSERT_TRUE(manager->register_startup_hotkeys(desktop::default_hotkey_bindings()).ok());
  services_->hotkey_manager = manager;
  // This save still finds the gesture lock whole; the same call after the failed timer does not.
  ASSERT_EQ(set("send_long_press_action", "open_code_review_panel"), "ok:null");

  // Parsing the same text again gives the same number as before, so the handler takes this as the
  // Send key.
  const auto send = shortcuts.parse(manager->get_hotkey_string(desktop::HotkeySlot::Send));
  shortcuts.handler_(*send, desktop::ShortcutState::Pressed);
  clock.advance(desktop::kSendLongPressDelay + 50ms);
  ASSERT_EQ(timers.size(), 1u);
  // join waits for the timer to end, so the lock is poisoned before the next save reaches for it.
  EXPECT_FALSE(timers[0].join()) << "the timer ended in the failed emit";

  EXPECT_EQ(set("send_long_press_action", "disabled"),
            "[hotkey] send gesture lock failed: " + std::string(base::kPoisonedLockText));
  // The setter runs after the save, so an error answer does not mean the old value is still
  // stored.
  EXPECT_EQ(stored().send_long_press_action, model::SendLongPressAction::Disabled);
}

TEST_F(PreferenceCommandsTest, TheMicrophoneIsSetAndClearedAndAnnounced) {
  EXPECT_EQ(outcome("set_microphone_device", R"({"deviceId":"usb:Desk"})", "tray-popup"), "ok:null");
  EXPECT_EQ(stored().mic_device_id, std::optional<std::string>("usb:Desk"));
  // A null and a missing deviceId both clear the choice. Clearing what is already clear is
  // announced too, while the refused capsule call adds nothing: three successes, three events.
  EXPECT_EQ(outcome("set_microphone_device", R"({"deviceId":null})"), "ok:null");
  EXPECT_EQ(stored().mic_device_id, std::nullopt);
  EXPECT_EQ(outcome("set_microphone_device", "{}"), "ok:null");
  EXPECT_EQ(outcome("set_microphone_device", "{}", "capsule"),
            "preference control is restricted to main and tray-popup");
  const std::string announced = R"(preferences_changed {"keys":["mic_device_id"]})";
  EXPECT_EQ(briefs(*events_), (std::vector<std::string>{announced, announced, announced}));
}

TEST_F(PreferenceCommandsTest, TheTranslationPairIsCheckedThenStoredTogether) {
  // style:sichuan is a valid destination, as the zh call below shows; it is refused here for the
  // source it is paired with.
  EXPECT_EQ(outcome("set_translation_preferences", R"({"source":"en","destination":"style:sichuan"})"),
            "translation destination style:sichuan is incompatible with source en");
  EXPECT_EQ(outcome("set_translation_preferences", R"({"source":"mn-Cyrl","destination":"same"})"),
            "invalid translation_source_language: mn-Cyrl");
  EXPECT_EQ(outcome("set_translation_preferences", R"({"source":"en","destination":"language:xx"})"),
            "invalid translation_destination: language:xx");
  EXPECT_TRUE(briefs(*events_).empty());
  EXPECT_EQ(stored().translation_destination, "language:en");

  const std::string answer =
      outcome("set_translation_preferences", R"({"source":"zh","destination":"style:sichuan"})", "tray-popup");
  ASSERT_TRUE(answer.starts_with("ok:")) << answer;
  Preferences expected = stored();
  EXPECT_EQ(expected.translation_source_language, "zh");
  EXPECT_EQ(expected.translation_destination, "style:sichuan");
  // The answer is the complete record as now stored, not just the two changed fields.
  EXPECT_EQ(answer, "ok:" + model::serialize_preferences(expected));
  EXPECT_EQ(briefs(*events_),
            (std::vector<std::string>{
                R"(preferences_changed {"keys":["translation_source_language","translation_destination"]})"}));
}

TEST_F(PreferenceCommandsTest, TheKeyboardSchemeSwitchesTheActiveProfileWithOrWithoutTheTrigger) {
  EXPECT_EQ(outcome("switch_windows_keyboard_scheme", R"({"scheme":"Left"})"), "invalid windows keyboard scheme: Left");
  EXPECT_TRUE(briefs(*events_).empty());

  const std::string answer = outcome("switch_windows_keyboard_scheme", R"({"scheme":"left"})", "tray-popup");
  ASSERT_TRUE(answer.starts_with("ok:")) << answer;
  auto record = json::parse(answer.substr(3));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->find("windows_keyboard_scheme")->as_string(), "left");
  // Switching makes the left profile the active one, so input_bindings must match it in the record
  // and in the live slot.
  EXPECT_EQ(json::write(*record->find("input_bindings")), json::write(*record->find("windows_input_bindings_left")));
  ASSERT_NE(keyboard_->published(), nullptr);
  EXPECT_EQ(*keyboard_->published(), stored().windows_input_bindings_left);
  EXPECT_EQ(stored().windows_keyboard_scheme, model::WindowsKeyboardScheme::Left);

  services_->keyboard_slot_map.reset();
  EXPECT_TRUE(outcome("switch_windows_keyboard_scheme", R"({"scheme":"right"})").starts_with("ok:"));
  EXPECT_EQ(stored().windows_keyboard_scheme, model::WindowsKeyboardScheme::Right);
  const std::string announced = R"(preferences_changed {"keys":["windows_keyboard_scheme","input_bindings"]})";
  EXPECT_EQ(briefs(*events_), (std::vector<std::string>{announced, announced}));
}

TEST_F(PreferenceCommandsTest, TheTaskGuardRefusesWhileBusyAndReportsAPoisonedStatus) {
  runtime::set_status_transcribing(services_->app_status);
  const std::string busy(kTaskActiveText);
  // { would be refused as bad JSON, yet the answer is the busy text: the guard comes before
  // parsing.
  EXPECT_EQ(set("input_bindings", "{"), busy);
  EXPECT_EQ(outcome("set_microphone_device", "{}"), busy);
  EXPECT_EQ(outcome("set_translation_preferences", R"({"source":"zh","destination":"same"})"), busy);
  // The guard comes before the scheme is looked at.
  EXPECT_EQ(outcome("switch_windows_keyboard_scheme", R"({"scheme":"Left"})"), busy);
  // Not every key is guarded: this one is saved during a task.
  EXPECT_EQ(set("mute_during_recording_enabled", "true"), "ok:null");

  try {
    auto held = services_->app_status->write_ignoring_poison();
    throw std::runtime_error("the runtime failed inside");
  } catch (const std::runtime_error&) {
  }
  // A poisoned status can't tell whether a task runs, so the save is refused with the lock's text
  // instead of being let through as idle.
  EXPECT_EQ(set("input_bindings", "{"), "read app state: " + std::string(base::kPoisonedLockText));
  EXPECT_TRUE(briefs(*events_).empty());
}

TEST_F(PreferenceCommandsTest, GetPreferencesAnswersTheCachedRecordToEveryWindow) {
  ASSERT_EQ(set("region", "intl"), "ok:null");
  for (auto label : {"main", "tray-popup", "capsule", "agent-card"}) {
    EXPECT_EQ(outcome("get_preferences", "{}", label), "ok:" + model::serialize_preferences(cached())) << label;
  }
  // Without a store the command answers the default record rather than an error.
  services_->preferences.reset();
  EXPECT_EQ(outcome("get_preferences", "{}"), "ok:" + model::serialize_preferences(model::default_preferences()));
}

}  // namespace
}  // namespace voxella::app::commands
