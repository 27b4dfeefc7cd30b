/*
 * Tests the step between a web page's call and the body of a command. A call is looked up by name,
 * its arguments are decoded, its window is checked, and only then does the body run, possibly on
 * the runtime, and answer through a responder. The fixture sends calls straight to the handler
 * with a minimal set of services and keeps the receiving end of the runtime channel, so a test can
 * see whether a refused call sent anything on. The table tests walk over the rows themselves, and
 * the last ones cover throwing jobs and the microphone probe.
 */
#include "app/commands/command_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/handoff_commands.h"
#include "base/json/value.h"
#include "platform/sim/fake_audio_host.h"
#include "desktop/audio/mic_probe.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
namespace json = base::json;

// An upper limit for answers that come from other threads. A test waits this long only when
// something fails to arrive.
constexpr auto kWait = 10s;
// The window labels that the permission tests try against the table.
const std::vector<std::string> kLabels{"main", "tray-popup", "capsule", "result-card", "agent-card"};

// If handled is false, the name was not a command and answer stays empty. If handled is true and
// answer is empty, the answer did not arrive in time.
struct Answered {
  bool handled = false;
  std::optional<framework::InvokeAnswer> answer;  // set once the call was answered
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : runtime_(2, 2), channel_(runtime::make_runtime_channel()) {
    // The services send into the channel whose receiver stays in channel_. Nothing drains it, so
    // whatever a command sends remains countable.
    services_ = std::make_shared<AppServices>(channel_.first);
    // Commands find their state through the app, so these objects must be registered before the
    // first call. Another test shows the error given when the services are missing.
    app_.manage(services_);
    app_.manage(std::make_shared<TrayPopupState>());
    app_.manage(std::make_shared<ApprovedAttachments>());
  }
  ~DispatcherTest() override { runtime_.shutdown(); }

  // Calls `command` with the args written as `args` from the window `label`, and waits for the
  // answer (async commands answer from the runtime).
  Answered call(std::string_view command, std::string_view args, std::string_view label = "main",
                std::optional<std::string> bytes = std::nullopt, std::string_view webview = {}) {
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = std::string(args);
    // Empty args count as an empty object. Text that does not parse leaves the payload at its
    // default, while args_text still carries it as written.
    if (auto parsed = json::parse(args.empty() ? "{}" : args)) request.payload = *parsed;
    request.bytes = std::move(bytes);
    request.window_label = std::string(label);
    // A page normally runs in the webview named like its window, so the two labels differ only
    // when a test asks for it.
    request.webview_label = std::string(webview.empty() ? label : webview);
    // Shared with the responder, because an answer may still come from a runtime thread after this
    // function has given up waiting and returned.
    auto promise = std::make_shared<std::promise<framework::InvokeAnswer>>();
    auto future = promise->get_future();
    framework::Responder responder([promise](framework::InvokeAnswer a) { promise->set_value(std::move(a)); });
    Answered out;
    out.handled = invoke_handler(app_, runtime_, request, responder);
    if (!out.handled) {
      // A name that is not handled must leave the responder unused, so that the framework can
      // still answer the call itself.
      EXPECT_FALSE(responder.answered()) << command;
      return out;
    }
    if (future.wait_for(kWait) == std::future_status::ready) out.answer = future.get();
    return out;
  }

  // The error text of an answered call, or "ok:" and the JSON answer.
  std::string outcome(std::string_view command, std::string_view args, std::string_view label = "main",
                      std::optional<std::string> bytes = std::nullopt) {
    // The four outcomes are kept apart in one string, so a test can compare a refusal, a timeout
    // and a result in the same way.
    auto a = call(command, args, label, std::move(bytes));
    if (!a.handled) return "not handled";
    if (!a.answer) return "no answer";
    return a.answer->ok ? "ok:" + json::write(a.answer->value) : a.answer->error;
  }

  // Counts the runtime commands sent so far. Zero after a refusal shows that its body did not pass
  // anything on.
  std::size_t queued() { return channel_.second.buffered(); }

  framework::App app_;
  base::Runtime runtime_;
  std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel_;
  std::shared_ptr<AppServices> services_;
};

TEST(CommandTable, EveryNameIsFoundByItselfAndNearMissesAreNot) {
  ASSERT_EQ(command_table().size(), kCommandCount);
  for (const auto& row : command_table()) {
    // Comparing addresses and not names also catches a name used twice, since the lookup can
    // return only one of the two rows.
    EXPECT_EQ(find_command(row.name), &row) << row.name;
    std::string upper(row.name);
    // The shift works because the names begin with a lowercase letter: 'i' becomes 'I'. The lookup
    // must not ignore case.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(find_command(upper), nullptr) << upper;
    EXPECT_EQ(find_command(std::string(row.name) + " "), nullptr) << row.name;
    // Dropping the last letter shows that a prefix is not enough for a match.
    EXPECT_EQ(find_command(row.name.substr(0, row.name.size() - 1)), nullptr) << row.name;
  }
  EXPECT_EQ(find_command(""), nullptr);
}

// The rows still answering "not built yet", so the issues that write them can see what is left.
TEST(CommandTable, RowsWithoutABodyAreListed) {
  std::vector<std::string_view> unbuilt;
  for (const auto& row : command_table()) {
    if (!row.built()) unbuilt.push_back(row.name);
  }
  // 89 rows have a body. Giving another row its body lowers the left side by one, so the 89 has to
  // be raised with it.
  EXPECT_EQ(unbuilt.size(), kCommandCount - 89);
  for (auto name : {"is_dev_mode", "resume_insert", "list_help_me_do_tasks", "report_help_me_do_agent_result",
                    "copy_text_to_clipboard", "start_microphone_level_probe", "stop_microphone_level_probe",
                    "save_agent_artifact", "open_agent_artifact", "reveal_agent_artifact", "pick_files",
                    "read_context_files", "read_clipboard_text", "write_clipboard_text", "get_autostart_enabled",
                    "set_autostart_enabled", "list_audio_input_devices", "get_audio_device_info",
                    "open_sound_settings", "list_user_dictionary_entries", "get_preferences", "update_preference",
                    "set_microphone_device", "set_translation_preferences", "switch_windows_keyboard_scheme",
                    "get_floating_work_area", "check_macos_permissions", "request_macos_permission",
                    "activate_self_for_card", "yield_activation_after_card_hide", "commit_hotkey_main",
                    "commit_hotkey_binding", "suspend_hotkeys", "resume_hotkeys", "tray_popup_ready",
                    "tray_popup_show_ready", "hide_tray_popup", "tray_popup_open_main",
                    "tray_popup_request_main_action", "tray_popup_quit"}) {
    // The lookup result is dereferenced directly, so each name listed above has to exist in the
    // table.
    EXPECT_TRUE(find_command(name)->built()) << name;
  }
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheFramework) {
  // The names differ from real ones by case, by a trailing space, by one letter too many or by one
  // too few. The empty name is tried as well.
  for (auto name : {"Resume_insert", "resume_insert ", "", "is_dev_modes", "is_dev_mod"}) {
    EXPECT_EQ(outcome(name, "{}"), "not handled") << name;
  }
  EXPECT_EQ(queued(), 0u);
}

TEST_F(DispatcherTest, ConstantCommandsAnswerTheirConstantFromEveryWindow) {
  for (const auto& label : kLabels) {
    // These commands take no arguments, so an unknown key or an array in their place is ignored
    // and not refused.
    EXPECT_EQ(outcome("is_dev_mode", R"({"x":1})", label), "ok:false");
    EXPECT_EQ(outcome("is_login_item_launch", "{}", label), "ok:false");
    EXPECT_EQ(outcome("get_macos_fn_observation_count", "[]", label), "ok:0");
  }
}

TEST_F(DispatcherTest, ArgumentsAreDecodedStrictlyWithTheExactTexts) {
  struct Case {
    std::string_view command;
    std::string_view label;
    std::string_view args;
    std::string expected;
  };
  // An array or a plain string has no keys, so the first needed key counts as missing. Numbers are
  // checked at the edge of their type: 4294967295 is the largest u32 and passes, 4294967296 does
  // not, and 9223372036854775808 is one above the largest i64. Two spellings of one field, "type"
  // and "entry_type", count as a duplicate. Where the arguments are valid, the answer comes from
  // the body, which finds its service absent in this fixture.
  const std::vector<Case> cases{
      {"replace_selection", "main", "{}",
       "invalid args `taskId` for command `replace_selection`: command replace_selection missing required key taskId"},
      {"replace_selection", "result-card", "[]",
       "invalid args `taskId` for command `replace_selection`: command replace_selection missing required key taskId"},
      {"replace_selection", "result-card", R"("x")",
       "invalid args `taskId` for command `replace_selection`: command replace_selection missing required key taskId"},
      {"agent_card_followup_capture", "agent-card", R"({"start":"true","intent":"speak"})",
       "invalid args `start` for command `agent_card_followup_capture`: invalid type: string \"true\", expected a "
       "boolean"},
      {"agent_card_followup_capture", "agent-card", R"({"start":true,"cancel":true})",
       "invalid args `intent` for command `agent_card_followup_capture`: command agent_card_followup_capture missing "
       "required key intent"},
      {"get_recent_history", "main", R"({"limit":4294967296})",
       "invalid args `limit` for command `get_recent_history`: invalid value: integer `4294967296`, expected u32"},
      {"get_recent_history", "main", R"({"limit":-1})",
       "invalid args `limit` for command `get_recent_history`: invalid value: integer `-1`, expected u32"},
      {"get_recent_history", "main", R"({"limit":1.5})",
       "invalid args `limit` for command `get_recent_history`: invalid type: floating point `1.5`, expected u32"},
      {"get_history_text", "main", R"({"id":9223372036854775808})",
       "invalid args `id` for command `get_history_text`: invalid value: integer `9223372036854775808`, expected i64"},
      {"add_user_dictionary_entry", "main", R"({"input":{"term":"a","term":"b"}})",
       "invalid args `input` for command `add_user_dictionary_entry`: duplicate field `term`"},
      {"report_help_me_do_agent_result", "agent-card", R"({"taskId":"t","taskId":"u","status":"failed"})",
       "invalid args `taskId` for command `report_help_me_do_agent_result`: duplicate field `taskId`"},
      // Valid arguments reach the body; a row without one says so.
      {"get_recent_history", "main", R"({"limit":4294967295,"extra":[1,{"a":2}]})", "历史服务不可用（降级模式）"},
      {"add_user_dictionary_entry", "main", R"({"input":{"term":"a","priority":null}})",
       "user dictionary service unavailable"},
      {"add_user_dictionary_entry", "main", R"({"input":{"term":"a","type":"x","entry_type":"y"}})",
       "invalid args `input` for command `add_user_dictionary_entry`: duplicate field `entry_type`"},
      // null is "not set" for an optional argument; a required one needs a value of its type.
      {"set_microphone_device", "main", R"({"deviceId":null})", "read app state: app status unavailable"},
      {"get_history_text", "main", R"({"id":null})",
       "invalid args `id` for command `get_history_text`: invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.command, c.args, c.label), c.expected) << c.command << " " << c.args;
  }
  EXPECT_EQ(queued(), 0u);
}

TEST_F(DispatcherTest, ABytesPayloadFailsEveryKeyedArgumentOnly) {
  // The arguments would be empty anyway, but the text has to name the bytes payload as the cause
  // and not a missing key. A command without keyed arguments does not care about the payload.
  EXPECT_EQ(outcome("get_recent_history", "", "main", std::string("\x01\x02", 2)),
            "invalid args `limit` for command `get_recent_history`: command get_recent_history expected a value for "
            "key limit but the IPC call used a bytes payload");
  EXPECT_EQ(outcome("is_dev_mode", "", "main", std::string("abc")), "ok:false");
}

// A valid argument of each type, so only the window decides.
std::string valid_args(const CommandRow& row) {
  json::Object args;
  for (const auto& p : row.inputs()) {
    // Injected inputs are supplied by the app and are not part of what the page sends.
    if (p.injected) continue;
    switch (p.type) {
      case ArgType::String:
        args.emplace_back(std::string(p.key), json::Value("t1"));
        break;
      case ArgType::Bool:
        args.emplace_back(std::string(p.key), json::Value(true));
        break;
      case ArgType::U32:
      case ArgType::U64:
      case ArgType::I64:
        // The value 1 fits all three integer types, signed or not.
        args.emplace_back(std::string(p.key), json::Value(std::uint64_t{1}));
        break;
      case ArgType::F64:
        args.emplace_back(std::string(p.key), json::Value(1.5));
        break;
      case ArgType::StringList:
        args.emplace_back(std::string(p.key), json::Value(json::Array{json::Value("a")}));
        break;
      case ArgType::Record:
        // The popup's action is a record read by its enum codec: one of its names.
        args.emplace_back(std::string(p.key), p.key == "action" ? json::Value("open_settings")
                                                                 : json::Value(json::Object{{"term", json::Value("a")}}));
        break;
    }
  }
  return json::write(json::Value(std::move(args)));
}

TEST_F(DispatcherTest, RestrictedCommandsRefuseEveryOtherWindowAndTouchNothing) {
  // Counted so that the test cannot pass by finding no restricted row at all.
  std::size_t refusals = 0;
  std::vector<std::string> events;
  app_.listen("help_me_do_task_upsert", [&](const framework::EventMessage& e) { events.push_back(e.name); });
  for (const auto& row : command_table()) {
    if (!row.restricted()) continue;
    for (const auto& label : kLabels) {
      if (row.admits(label)) continue;
      // The arguments are valid, so the refusal text of the row can only be caused by the window.
      EXPECT_EQ(outcome(row.name, valid_args(row), label), row.refusal) << row.name << " from " << label;
      ++refusals;
    }
  }
  EXPECT_GT(refusals, 0u);
  EXPECT_EQ(queued(), 0u);
  // Events are delivered when pending work runs. Without this call the list would be empty even if
  // a command had emitted one.
  app_.run_pending();
  EXPECT_TRUE(events.empty());
}

TEST_F(DispatcherTest, ArgumentErrorsWinOverTheWindowRefusal) {
  // An empty taskId is still a string and decodes, so the answer comes from the window check. The
  // refusal wording differs from command to command.
  EXPECT_EQ(outcome("replace_selection", R"({"taskId":""})", "main"),
            "replace_selection must come from result-card webview");
  EXPECT_EQ(outcome("notify_result_card_ready", "{}", "main"), "result-card ready must come from result-card webview");
  EXPECT_EQ(outcome("prepare_agent_insert", R"({"taskId":"t","text":"x"})", "capsule"), "not allowed");
}

TEST_F(DispatcherTest, AWebviewThatIsNotItsWindowsOwnIsRefusedBeforeTheBody) {
  // The window is the right one for this command. Only the inner webview has a different label,
  // and that alone is enough to be refused.
  auto a = call("replace_selection", R"({"taskId":"t1"})", "result-card", std::nullopt, "result-card-inner");
  ASSERT_TRUE(a.answer);
  EXPECT_EQ(a.answer->error, "current webview is not a WebviewWindow");
  EXPECT_EQ(queued(), 0u);
}

TEST(Dispatcher, MissingServicesAnswerTheStateText) {
  // Built by hand because the fixture would register the services whose absence is tested here.
  framework::App app;
  base::Runtime runtime(1, 1);
  framework::InvokeRequest request;
  request.command = "resume_insert";
  request.window_label = request.webview_label = "main";
  std::promise<framework::InvokeAnswer> promise;
  auto future = promise.get_future();
  framework::Responder responder([&](framework::InvokeAnswer a) { promise.set_value(std::move(a)); });
  ASSERT_TRUE(invoke_handler(app, runtime, request, responder));
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get().error,
            "state not managed for field `services` on command `resume_insert`. You must call `.manage()` before "
            "using this command");
  runtime.shutdown();
}

TEST(Dispatcher, ARemotePageReachesNoCommand) {
  framework::App app;
  base::Runtime runtime(1, 1);
  // The call goes through the app's own invoke path, where the origin of the page is checked. The
  // other tests hand their requests directly to the handler.
  app.add_invoke_handler(make_invoke_handler(app, runtime));
  framework::InvokeRequest request;
  // This command answers in every window tried above, so a refusal here can only be due to the
  // remote origin.
  request.command = "is_dev_mode";
  request.window_label = request.webview_label = "main";
  request.origin = main::PageOrigin::remote("https://example.invalid/");
  std::optional<framework::InvokeAnswer> got;
  app.invoke(std::move(request), framework::Responder([&](framework::InvokeAnswer a) { got = std::move(a); }));
  app.run_pending();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->error, main::acl_refusal("is_dev_mode"));
  runtime.shutdown();
}

TEST_F(DispatcherTest, AThrowingJobAnswersItsFamilyTextAndTheNextJobWorks) {
  struct Case {
    std::string_view command;
    std::string expected;
  };
  // Each family of commands puts its own phrase in front of the common "task panicked: boom".
  // These texts reach the page, so they are compared whole.
  const std::vector<Case> cases{
      {"store_credential", "spawn_blocking 失败: task panicked: boom"},
      {"add_user_dictionary_entry", "spawn_blocking failed: task panicked: boom"},
      {"pick_files", "pick_files join failed: task panicked: boom"},
      {"get_recent_history", "查询任务失败: task panicked: boom"},
      {"copy_text_to_clipboard", "执行失败: task panicked: boom"},
      {"update_preference", "spawn_blocking 失败: task panicked: boom"},
      {"set_microphone_device", "spawn: task panicked: boom"},
  };
  for (const auto& c : cases) {
    Call call{*find_command(c.command), app_, runtime_, "main"};
    auto run = [&](std::function<Answer()> job) {
      // The coroutine puts the job's result here. It is an optional because there is no answer
      // until the job has run.
      auto out = std::make_shared<std::optional<Answer>>();
      // Everything is passed as a parameter and not captured: parameters are kept in the
      // coroutine's own frame, while captures would live only as long as the lambda object.
      auto body = [](Call& call, std::function<Answer()> job,
                     std::shared_ptr<std::optional<Answer>> out) -> boost::asio::awaitable<void> {
        out->emplace(co_await run_job(call, std::move(job)));
      };
      // Joining makes sure that the result is in place before the next line reads it.
      EXPECT_TRUE(runtime_.spawn(body(call, std::move(job), out)).join());
      return std::move(out->value());
    };
    auto failed = run([]() -> Answer { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed) << c.command;
    EXPECT_EQ(failed.error(), c.expected);
    // A second job after the throw shows that the runtime still works and that the error did not
    // stick to the call.
    auto next = run([]() -> Answer { return std::string("true"); });
    ASSERT_TRUE(next) << c.command;
    EXPECT_EQ(*next, "true");
  }
}

TEST_F(DispatcherTest, TheProbeCommandsStartAndStopTheServicesProbe) {
  // Without a probe service a start is an error, but a stop succeeds because there is nothing to
  // end.
  EXPECT_EQ(outcome("start_microphone_level_probe", "{}"), "microphone probe unavailable");
  EXPECT_EQ(outcome("stop_microphone_level_probe", "{}"), "ok:null");

  auto host = std::make_shared<platform::sim::FakeAudioHost>();
  platform::sim::FakeDeviceSetup mic;
  mic.name = "Desk";
  host->add_device(std::move(mic));
  services_->mic_probe = std::make_shared<desktop::MicProbe>(host, nullptr);
  EXPECT_EQ(outcome("stop_microphone_level_probe", "{}", "tray-popup"), "ok:null");  // none runs
  // Each start gets the next id, and the probe before it need not be stopped first. A missing
  // deviceId and a null one are both accepted, and "fake:Desk" names the device added above.
  EXPECT_EQ(outcome("start_microphone_level_probe", "{}", "tray-popup"), "ok:1");
  EXPECT_EQ(outcome("start_microphone_level_probe", R"({"deviceId":null})", "capsule"), "ok:2");
  EXPECT_EQ(outcome("start_microphone_level_probe", R"({"deviceId":"fake:Desk"})"), "ok:3");
  EXPECT_EQ(services_->mic_probe->state().lock_ignoring_poison()->last_probe_id, 3u);
  EXPECT_EQ(outcome("stop_microphone_level_probe", "{}"), "ok:null");
  // The stop handle is cleared as soon as the command answers, while the threads of the probes may
  // take a little longer to end.
  EXPECT_EQ(services_->mic_probe->state().lock_ignoring_poison()->probe_stop, nullptr);
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The loop also ends when the time is up, so the count is checked again after it.
  while (services_->mic_probe->live_threads() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(services_->mic_probe->live_threads(), 0u);
  // Three probes were started but only one stop was sent, so the two that were replaced must have
  // closed their streams as well.
  EXPECT_EQ(host->open_streams(), 0u);
}

}  // namespace
}  // namespace voxella::app::commands
