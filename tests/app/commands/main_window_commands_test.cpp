/*
 * Checks the commands that show, restore and restart the app's main window, and the gate that
 * holds back voice recording until a user has signed in. The fixture tests mostly run a command,
 * compare its answer text and then read the windows, the queued tray action and the recorded
 * events for what changed. The last test drives a running rig instead, with a simulated speak key
 * and a spoken file. Gate and token state is shared by the whole process, so both setups reset it
 * when they end.
 */
#include "app/commands/main_window_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_fixture.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/tray.h"
#include "core/backend/proxy_user_token.h"
#include "framework/test_control.h"
#include "support/dictation_rig.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

constexpr std::string_view kSwitchEvent = "switch_to_provider_settings";

class MainWindowCommandsTest : public testing::CommandFixture {
 protected:
  // The windows start hidden, so a main window that is visible later was shown by the command
  // under test. The tray state is handed to the app and also kept here, which lets a test plant an
  // action and look at it afterwards.
  MainWindowCommandsTest() {
    services_->app_status = runtime::default_app_status();
    app_.manage(tray_);
    app_.add_event_sink(events_);
    for (const char* label : {"main", "tray-popup", "agent-card"}) {
      framework::WindowOptions o;
      o.label = label;
      o.visible = false;
      EXPECT_TRUE(app_.create_window(o)) << label;
    }
  }
  // Neither value belongs to the app or to services_: both are reached through free functions and
  // would carry over into the next test in this process.
  ~MainWindowCommandsTest() override {
    runtime::voice_gate_ready().store(false);
    core::proxy_user_token_store().store(std::nullopt);
  }
  std::shared_ptr<framework::Window> main() { return app_.get_window("main"); }
  // Counts only broadcasts: an event sent to one target has its target set and is left out.
  std::size_t switch_events() const {
    std::size_t n = 0;
    for (const auto& e : events_->events()) n += e.name == kSwitchEvent && !e.target ? 1 : 0;
    return n;
  }
  void queue(MainWindowAction action) { **tray_->pending_main_window_action.lock() = action; }
  std::optional<MainWindowAction> pending() { return **tray_->pending_main_window_action.lock(); }

  std::shared_ptr<TrayPopupState> tray_ = std::make_shared<TrayPopupState>();
  std::shared_ptr<framework::EventRecorder> events_ = std::make_shared<framework::EventRecorder>();
};

TEST_F(MainWindowCommandsTest, RefusedCallersChangeNothing) {
  // The starting values are the opposite of what accepted calls would leave: an action waiting,
  // main minimised and hidden, and authed true while the calls send false. Work done in spite of a
  // refusal would show below.
  queue(MainWindowAction::OpenSettings);
  ASSERT_TRUE(main()->minimize());
  core::proxy_user_token_store().voice_gate_authed().store(true);
  struct Case {
    const char* command;
    const char* args;
    const char* label;
    const char* refusal;
  };
  const Case cases[] = {
      {"consume_pending_main_window_action", "{}", "tray-popup",
       "pending main-window actions can only be consumed by main"},
      {"consume_pending_main_window_action", "{}", "agent-card",
       "pending main-window actions can only be consumed by main"},
      {"restore_main_window_from_main", "{}", "tray-popup", "restore main window command is restricted to main"},
      {"restore_main_window_from_main", "{}", "agent-card", "restore main window command is restricted to main"},
      {"mark_voice_gate_ready", R"({"authed":false})", "agent-card", "not allowed"},
      {"mark_voice_gate_ready", R"({"authed":false})", "capsule", "not allowed"},
      {"mark_voice_gate_ready", R"({"authed":false})", "tray-popup", "not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.command, c.args, c.label), c.refusal) << c.command << " " << c.label;
  EXPECT_EQ(pending(), MainWindowAction::OpenSettings) << "the action stays for main";
  EXPECT_TRUE(main()->is_minimized());
  EXPECT_FALSE(main()->is_visible());
  EXPECT_FALSE(runtime::voice_gate_ready().load());
  EXPECT_TRUE(core::proxy_user_token_store().voice_gate_authed().load());
}

TEST_F(MainWindowCommandsTest, MainRestoresItselfAndTakesTheWaitingActionOnce) {
  ASSERT_TRUE(main()->minimize());
  EXPECT_EQ(outcome("restore_main_window_from_main", "{}"), "ok:null");
  EXPECT_FALSE(main()->is_minimized());
  EXPECT_TRUE(main()->is_visible());
  EXPECT_TRUE(main()->is_focused());

  EXPECT_EQ(outcome("consume_pending_main_window_action", "{}"), "ok:null");
  queue(MainWindowAction::OpenSettings);
  EXPECT_EQ(outcome("consume_pending_main_window_action", "{}"), R"(ok:"open_settings")");
  EXPECT_EQ(outcome("consume_pending_main_window_action", "{}"), "ok:null");
  queue(MainWindowAction::CheckUpdate);
  EXPECT_EQ(outcome("consume_pending_main_window_action", "{}"), R"(ok:"check_update")");
  // An update check that waited while a task started is dropped.
  queue(MainWindowAction::CheckUpdate);
  // The null alone could mean the action was kept back; the empty slot checked below shows that it
  // was thrown away, so it can't come up after the task.
  runtime::set_status_recording(services_->app_status, "trace-1");
  EXPECT_EQ(outcome("consume_pending_main_window_action", "{}"), "ok:null");
  EXPECT_EQ(pending(), std::nullopt);

  // A failed show does not end the command: focus is still tried and the two texts are joined with
  // a semicolon.
  main()->set_fault(framework::WindowFault::Show, "no show");
  main()->set_fault(framework::WindowFault::SetFocus, "no focus");
  EXPECT_EQ(outcome("restore_main_window_from_main", "{}"), "show: no show; set_focus: no focus");
}

TEST_F(MainWindowCommandsTest, ProviderSettingsShowsAndFocusesAMinimisedMainWithoutUnminimisingIt) {
  ASSERT_TRUE(main()->minimize());
  EXPECT_EQ(outcome("open_provider_settings", "{}", "agent-card"), "ok:null");
  EXPECT_TRUE(main()->is_visible());
  EXPECT_TRUE(main()->is_minimized());
  // A minimised window cannot hold the focus; the request itself succeeded.
  EXPECT_EQ(switch_events(), 1u);

  ASSERT_TRUE(main()->unminimize());
  ASSERT_TRUE(main()->hide());
  EXPECT_EQ(outcome("open_provider_settings", "{}"), "ok:null");
  EXPECT_TRUE(main()->is_focused());
  EXPECT_EQ(switch_events(), 2u);

  main()->set_fault(framework::WindowFault::SetFocus, "focus refused");
  EXPECT_EQ(outcome("open_provider_settings", "{}"), "set_focus main window failed: focus refused");
  // The focus fault is still set, yet only the show text comes back: this command stops at its
  // first failing step, where restoring gathers both.
  main()->set_fault(framework::WindowFault::Show, "show refused");
  EXPECT_EQ(outcome("open_provider_settings", "{}"), "show main window failed: show refused");
  EXPECT_EQ(switch_events(), 2u) << "nothing is sent after a failed step";

  ASSERT_TRUE(main()->destroy());
  EXPECT_EQ(outcome("open_provider_settings", "{}"), "主窗口未找到");
}

TEST_F(MainWindowCommandsTest, AFailingBroadcastIsAnswered) {
  auto refused = [](std::string_view, base::json::Value) -> base::Result<void> { return base::Err("bad payload"); };
  EXPECT_EQ(open_provider_settings_with(app_, refused).error(), "emit switch_to_provider_settings failed: bad payload");
  EXPECT_TRUE(main()->is_visible()) << "the earlier steps stay done";
}

TEST_F(MainWindowCommandsTest, RestartIsNeverAnswered) {
  framework::InvokeRequest request;
  request.command = "restart_app";
  request.args_text = "{}";
  request.window_label = request.webview_label = "main";
  bool answered = false;
  {
    // The inner block ends the responder's life before answered is read, so an answer sent on its
    // destruction would be counted too.
    framework::Responder responder([&](framework::InvokeAnswer) { answered = true; });
    EXPECT_TRUE(invoke_handler(app_, runtime_, request, responder));
  }  // a dropped responder would reject the call
  EXPECT_FALSE(answered);
  EXPECT_EQ(app_.run().kind, framework::RunOutcome::Kind::Restart);
}

// The gate on the program's runtime: the simulated keyboard's speak key and a spoken file.
TEST(VoiceGateCommand, NotSignedInRefusesTheRecordingUntilAUserTokenArrives) {
  using app::testing::DictationRig;
  // Declared ahead of the rig and so destroyed after it: the spoken file lasts as long as the rig
  // may read it.
  core::testing::TempDir dir;
  const auto spoken = app::testing::make_speech(dir, "gate", "the gate opens after sign in");
  if (spoken.wav.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  DictationRig rig;
  rig.backend.ws_route(std::string(app::testing::kStreamRoute), {app::testing::answering("fine")});
  auto services = std::make_shared<AppServices>(rig.started->sender);
  services->app_status = rig.started->app_status;
  rig.app.manage(services);
  // Clears the token on entry as well, in case an earlier test left one. As an object it also runs
  // when an ASSERT returns early, and it goes before the rig.
  struct GateReset {
    GateReset() { core::proxy_user_token_store().store(std::nullopt); }
    ~GateReset() {
      runtime::voice_gate_ready().store(false);
      core::proxy_user_token_store().store(std::nullopt);
    }
  } reset;
  auto call = [&rig](std::string_view command, std::string_view args) {
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = std::string(args);
    request.window_label = request.webview_label = "main";
    std::string out = "no answer";
    // out is a local taken by reference, so only a command that answers before invoke_handler
    // returns may go through call; "no answer" remains if none came.
    framework::Responder responder([&out](framework::InvokeAnswer a) { out = a.ok ? "ok" : a.error; });
    EXPECT_TRUE(invoke_handler(rig.app, rig.async, request, responder));
    return out;  // both commands are sync
  };
  auto seen = [&rig](auto match) {
    for (const auto& e : rig.events->events()) {
      if (match(e)) return true;
    }
    return false;
  };
  auto login_notice = [](const framework::EventMessage& e) {
    const auto* code = e.payload.find("code");
    return e.name == "error_notice" && code && code->is_string() && code->as_string() == "ERR_LOGIN_001";
  };
  auto recording = [](const framework::EventMessage& e) {
    const auto* state = e.payload.find("state");
    return e.name == "task_state_changed" && state && state->is_string() && state->as_string() == "recording";
  };

  // Ready and authed are two separate values: this call marks the gate ready but records that
  // nobody is signed in, which is what the first press runs into.
  EXPECT_EQ(call("mark_voice_gate_ready", R"({"authed":false})"), "ok");
  EXPECT_TRUE(runtime::voice_gate_ready().load());
  EXPECT_FALSE(core::proxy_user_token_store().voice_gate_authed().load());
  ASSERT_TRUE(rig.load_wav(spoken.wav).ok());
  rig.tap_speak_key();
  // Waiting for the notice first gives the press time to be handled; only then does the absence of
  // a recording event mean something.
  EXPECT_TRUE(app::testing::wait_until([&] { return seen(login_notice); })) << "no sign-in notice";
  EXPECT_FALSE(seen(recording));

  // The gate command is not sent again: the token alone lets the next press record.
  EXPECT_EQ(call("set_proxy_user_token", R"({"token":"t"})"), "ok");
  rig.tap_speak_key();
  EXPECT_TRUE(app::testing::wait_until([&] { return seen(recording); })) << "the signed-in press did not record";
  // This press ends the recording that the one before began, so it has to come after the recording
  // event.
  rig.tap_speak_key();
  // The task ends before the rig goes, so no recording is left running at its teardown.
  auto idle = [](const framework::EventMessage& e) {
    const auto* state = e.payload.find("state");
    return e.name == "task_state_changed" && state && state->is_string() && state->as_string() == "idle";
  };
  EXPECT_TRUE(app::testing::wait_until([&] { return seen(idle); })) << "the signed-in task did not end";
}

}  // namespace
}  // namespace voxella::app::commands
