#pragma once
// Whole dictations in one process: the start-up's runtime step with the program's real services
// over a simulated desktop, the file-fed microphone, the streaming and rewrite clients talking to
// the fake backend over TCP, and the real keyboard trigger watching the simulated keyboard. Shared
// by the dictation suite and the stop-to-text benchmark; failures throw.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "adapters/storage/preferences_store.h"
#include "app/audio_wiring.h"
#include "app/bootstrap.h"
#include "app/bootstrap_database.h"
#include "app/bootstrap_runtime.h"
#include "app/floating_windows.h"
#include "framework/app.h"
#include "framework/test_control.h"
#include "platform/sim/desktop.h"
#include "platform/sim/fake_audio_host.h"
#include "desktop/input/keyboard_trigger.h"
#include "desktop/delivery/text_injector.h"
#include "support/audio_test_fixtures.h"
#include "support/fake_backend.h"
#include "support/source_tree.h"

namespace voxella::app::testing {

inline constexpr std::string_view kStreamRoute = "/api/asr/stream";
inline constexpr std::string_view kReady = R"({"type":"ready","request_id":"req-e2e"})";
inline constexpr std::uint8_t kVkRightAlt = 0xA5;

inline std::string final_json(std::string_view text) {
  return fmt::format(R"({{"type":"final","text":"{}","provider":"prov-e2e"}})", text);
}

// A proxy connection that is ready at once and answers `text` after the client's finish.
inline test_support::WsScript answering(std::string_view text) {
  using test_support::WsStep;
  return {WsStep::text(std::string(kReady)), WsStep::wait_finish(), WsStep::text(final_json(text))};
}

// A spoken fixture: an espeak-ng sentence made 48 kHz stereo by sox; empty path when a tool is
// missing.
struct Speech {
  std::string wav;
  double seconds = 0;
};
inline Speech make_speech(const core::testing::TempDir& dir, const std::string& name, const std::string& sentence) {
  using core::testing::run_command;
  Speech out;
  if (!core::testing::missing_tool({"espeak-ng", "sox", "soxi"}).empty()) return out;
  const std::string spoken = dir.file(name + "-spoken.wav");
  const std::string wav = dir.file(name + "-48k.wav");
  if (run_command("espeak-ng -w '" + spoken + "' '" + sentence + "'").status != 0) return out;
  if (!core::testing::sox_convert(spoken, wav, "-r 48000 -c 2 -b 16 -e signed-integer")) return out;
  const auto duration = run_command("soxi -D '" + wav + "'");
  if (duration.status != 0) return out;
  out.seconds = std::stod(duration.text);
  out.wav = wav;
  return out;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{30}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return true;
}

class DictationRig {
 public:
  DictationRig() {
    const std::string pid = std::to_string(::getpid());
    root = std::filesystem::temp_directory_path() / ("voxella-dictation-" + pid);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ::setenv("LOCALAPPDATA", root.c_str(), 1);
    ::setenv("PROXY_URL", (backend.base_url() + "/api").c_str(), 1);
    ::setenv("VOICE_PROXY_TOKEN", "voice-token-e2e", 1);
    ::setenv("VOXELLA_TEST_CONTROL", "1", 1);
    ::setenv("ASR_STOP_POST_ROLL_MS", "0", 1);
    backend.route("POST", "/api/rewrite/prewarm",
                  [](const test_support::FakeRequest&) { return test_support::FakeResponse::json("{}"); });
    app.add_event_sink(events);
    create_result_card_window(app);

    const std::filesystem::path configs = test_support::source_tree() / "configs";
    db = open_app_database(host_local_app_data, configs);
    if (!db) throw std::runtime_error("app.db did not open");
    preferences = storage::start_preferences_store(db);
    if (!preferences->set_preference("save_history_text_enabled", "true").ok())
      throw std::runtime_error("the history text switch was not stored");
    configuration = load_configuration(configs);
    started = bootstrap_runtime(async, app, db, configuration, preferences, runtime::make_runtime_channel(),
                                desktop.ports(), std::nullopt, nullptr,
                                [paused = paste_pauses](std::chrono::milliseconds d) {
                                  if (paused->load()) desktop::pause_on_project_clock(d);
                                });
    microphone = std::dynamic_pointer_cast<platform::sim::FakeAudioHost>(started->audio_host);
    if (!microphone) throw std::runtime_error("the test switch did not select the file-fed host");
    load_wav = test_microphone_loader(started->audio_host);
    const platform::os::OsPorts ports = desktop.ports();
    const model::Preferences stored = preferences->preferences_snapshot();
    auto made = desktop::start_keyboard_input_trigger(
        {ports.input, ports.windows, ports.processes.get_current_process_id()}, started->sender,
        stored.voice_trigger_mode, stored.input_bindings, started->capture_flag);
    if (!made.ok()) throw std::runtime_error(made.error());
    trigger = std::move(*made);
  }

  ~DictationRig() {
    trigger.reset();
    if (started) stop_runtime_tasks(*started);
    async.shutdown();
    for (const char* name : {"PROXY_URL", "VOICE_PROXY_TOKEN", "VOXELLA_TEST_CONTROL", "ASR_STOP_POST_ROLL_MS"})
      ::unsetenv(name);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  DictationRig(const DictationRig&) = delete;
  DictationRig& operator=(const DictationRig&) = delete;

  // The default speak binding, tapped on the simulated keyboard the trigger's hook watches.
  void tap_speak_key() { desktop.tap(kVkRightAlt); }

  // Off: the paste waits nothing for the target to take the keys (the simulated application
  // takes them at once). For runs that repeat or time whole dictations.
  void set_paste_pauses(bool on) { paste_pauses->store(on); }

  test_support::FakeBackend backend;
  std::filesystem::path root;
  framework::App app;
  std::shared_ptr<framework::EventRecorder> events = std::make_shared<framework::EventRecorder>();
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{
      std::filesystem::temp_directory_path() / ("voxella-dictation-desk-" + std::to_string(::getpid()))}};
  base::Runtime async{2, 4};
  storage::SharedDatabase db;
  std::shared_ptr<storage::PreferencesStore> preferences;
  LoadedConfiguration configuration;
  std::optional<RuntimeBootstrap> started;
  std::shared_ptr<platform::sim::FakeAudioHost> microphone;
  framework::WavLoader load_wav;
  std::unique_ptr<desktop::KeyboardInputTrigger> trigger;

 private:
  std::shared_ptr<std::atomic<bool>> paste_pauses = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace voxella::app::testing
