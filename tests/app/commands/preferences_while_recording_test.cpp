// The preference commands during a real recording: the program's runtime over the simulated
// desktop, the keyboard trigger's speak key and a spoken file on the microphone.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_dispatcher.h"
#include "app/commands/preference_commands.h"
#include "base/json/value.h"
#include "support/dictation_rig.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using app::testing::DictationRig;
using app::testing::Speech;
using app::testing::wait_until;

// Gives an empty string when the payload has no state or holds something other than a string, so
// such an event can't match a named state.
std::string state_of(const framework::EventMessage& e) {
  const base::json::Value* state = e.payload.find("state");
  return state && state->is_string() ? state->as_string() : "";
}

// Searches everything recorded so far, not just the latest event. A state the task has already
// left is still found, so polling can't miss a short one.
bool saw_state(const DictationRig& rig, std::string_view state) {
  for (const auto& e : rig.events->events()) {
    if (e.name == "task_state_changed" && state_of(e) == state) return true;
  }
  return false;
}

// Sends one command as the given window and waits up to 20 seconds for its answer. Success comes
// back as "ok:" plus the JSON value, a refusal as its bare error text.
std::string call(DictationRig& rig, std::string_view command, std::string_view args, std::string_view label = "main") {
  framework::InvokeRequest request;
  request.command = std::string(command);
  request.args_text = std::string(args);
  request.window_label = request.webview_label = std::string(label);
  // Shared with the responder, since a late answer may arrive after the wait has given up and this
  // function has returned.
  auto promise = std::make_shared<std::promise<framework::InvokeAnswer>>();
  auto future = promise->get_future();
  framework::Responder responder([promise](framework::InvokeAnswer a) { promise->set_value(std::move(a)); });
  EXPECT_TRUE(invoke_handler(rig.app, rig.async, request, responder));
  if (future.wait_for(std::chrono::seconds{20}) != std::future_status::ready) return "no answer";
  auto a = future.get();
  return a.ok ? "ok:" + base::json::write(a.value) : a.error;
}

TEST(PreferencesWhileRecording, OnlyTheBindingsAndTheDedicatedSettersWait) {
  core::testing::TempDir dir;
  const Speech spoken = app::testing::make_speech(dir, "busy", "the weather is fine today and tomorrow");
  if (spoken.wav.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  DictationRig rig;
  rig.backend.ws_route(std::string(app::testing::kStreamRoute), {app::testing::answering("fine")});
  auto services = std::make_shared<AppServices>(rig.started->sender);
  services->preferences = rig.preferences;
  services->app_status = rig.started->app_status;
  services->keyboard_slot_map = rig.trigger->cells();
  rig.app.manage(services);
  // Taken before the recording, to compare with what is published after the refused commands.
  const auto bindings = rig.trigger->cells()->published();

  ASSERT_TRUE(rig.load_wav(spoken.wav).ok());
  rig.tap_speak_key();
  // The commands may only be sent once the task is active; sent earlier they could be accepted and
  // the refusals below would not appear.
  ASSERT_TRUE(wait_until([&] { return saw_state(rig, "recording"); })) << "the recording did not start";

  const std::string busy(kTaskActiveText);
  // The value sent is the current bindings themselves, so the refusal can't be put down to a
  // malformed value.
  const std::string text = model::serialize_input_bindings(rig.preferences->preferences_snapshot().input_bindings);
  // The bindings are JSON text carried as a string inside JSON, so they are escaped and quoted
  // once more.
  const std::string quoted = base::json::write(base::json::Value(text));
  EXPECT_EQ(call(rig, "update_preference", R"({"key":"input_bindings","value":)" + quoted + "}"), busy);
  EXPECT_EQ(call(rig, "set_microphone_device", R"({"deviceId":"usb:Desk"})", "tray-popup"), busy);
  EXPECT_EQ(call(rig, "switch_windows_keyboard_scheme", R"({"scheme":"left"})"), busy);
  // The same generic command with another key goes through during the recording.
  EXPECT_EQ(call(rig, "update_preference", R"({"key":"locale","value":"en-US"})"), "ok:null");
  EXPECT_EQ(rig.trigger->cells()->published(), bindings) << "the running bindings were not replaced";

  // The second tap ends the recording that the first one started.
  rig.tap_speak_key();
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : rig.events->events()) {
      if (e.name == "debug_trace_updated") return true;
    }
    return false;
  })) << "the dictation did not end";

  const model::Preferences stored = rig.preferences->preferences_snapshot();
  EXPECT_EQ(stored.locale, "en-US");
  // The refused microphone and keyboard scheme left no trace in the stored preferences.
  EXPECT_EQ(stored.mic_device_id, std::nullopt);
  EXPECT_EQ(stored.windows_keyboard_scheme, model::WindowsKeyboardScheme::Right);
  std::vector<std::string> preference_events;
  for (const auto& e : rig.events->events()) {
    if (e.name == "locale_changed" || e.name == "preferences_changed")
      preference_events.push_back(e.name + " " + base::json::write(e.payload));
  }
  // A refused command must not announce a change either: one event, for the accepted locale.
  EXPECT_EQ(preference_events, std::vector<std::string>{R"(locale_changed "en-US")"});
}

}  // namespace
}  // namespace voxella::app::commands
