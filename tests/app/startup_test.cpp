/*
 * Runs the program's start-up hook over a simulated desktop and checks what it did. The Startup
 * fixture gives each test a private data folder, builds the table of start-up steps, lets the test
 * replace some of them and then calls setup_app; the test receives the names of the steps that
 * ran, the filtered log lines, the started objects and the managed services. Steps are compared
 * with expected_record, lines with golden files. Both the normal path and the degraded one, taken
 * without configs or a usable database, are covered. Plugin registration and updater settings are
 * tested apart, without the fixture.
 */
#include "platform/sim/sim_shell.h"
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "adapters/storage/telemetry_service.h"
#include "app/bootstrap_database.h"
#include "app/database_recovery.h"
#include "app/commands/app_services.h"
#include "app/commands/managed_states.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "framework/global_shortcut.h"
#include "main/application_context.h"
#include "main/page_store.h"
#include "main/site_hosts.h"
#include "platform/sim/desktop.h"
#include "platform/sim/sim_processes.h"
#include "support/source_tree.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

namespace fs = std::filesystem;

// The step names of the bootstrap's steps 13 to 31 that both paths share, given what differs.
std::vector<std::string> expected_record(bool degraded, bool keyboard) {
  // The name is recorded once per call, not once per step, which is why locate_config_dirs stands
  // in the list twice.
  std::vector<std::string> r{"apply_autostart_launch", "manage_states", "register_deep_links", "locate_config_dirs",
                             "check_required_config_files", "new_jsonl_only_telemetry_service", "write_startup_trace",
                             "bootstrap_app", "migrate_legacy_autostart", "upgrade_autostart_entry",
                             "run_update_wake_timer", "runtime_channel", "locate_config_dirs", "load_process_map",
                             "load_browser_title_rules", "build_context_router", "load_dictionary_files",
                             "load_error_codes", "default_app_status", "open_database", "new_telemetry_service"};
  // Both services need the open database, so the degraded path has neither step; the tests check
  // that their managed pointers are null there.
  if (!degraded) r.insert(r.end(), {"history_service", "user_dictionary_service"});
  r.insert(r.end(), {"preferences", "init_hotkey_manager", "register_startup_hotkeys", "shared_cells",
                     "start_mouse_trigger", "start_auto_dict_keyboard_watcher"});
  // Absent only when the keyboard trigger is switched off. A trigger that is started and fails is
  // still a recorded step.
  if (keyboard) r.push_back("start_keyboard_input_trigger");
  r.insert(r.end(), {"task_lists", "bootstrap_api_base_url"});
  if (!degraded) r.push_back("seed_rollout");
  r.insert(r.end(), {"refresh_remote_config", "route_line", "mic_probe", "manage_app_services",
                     "read_ultra_short_bypass", "run_loop"});
  // The two paths write their final line at different points: the degraded one before the tray and
  // the windows are created, the normal one after them.
  if (degraded) r.push_back("final_line");
  r.insert(r.end(), {"setup_tray", "create_tray_popup", "create_capsule_window", "create_result_card_window",
                     "create_agent_card_window", "tweak_main_window"});
  if (!degraded) r.push_back("final_line");
  r.push_back("setup_done");
  return r;
}

// The lines start-up writes itself, in order; the asynchronous ones of the runtime and the
// refresh task (whose timing is not start-up's) are left out, and the run's folders are named.
std::string startup_lines(const base::CapturedLines& captured, const fs::path& root) {
  // A line is kept only when it begins with one of these tags. A start-up line with a new tag
  // stays out of the golden files until the tag is added here.
  static constexpr std::string_view kTags[] = {"[bootstrap]", "[config]", "[telemetry]", "[route]",
                                               "[desktop]",   "[deep-link]", "[startup]"};
  std::string src = test_support::source_tree().lexically_normal().string();
  // Without this, a folder ending in a slash would swallow the separator: "/x/tree/configs" would
  // become "<src>configs" instead of "<src>/configs".
  if (src.ends_with('/')) src.pop_back();
  std::string out;
  for (std::string line : captured.lines()) {
    if (std::none_of(std::begin(kTags), std::end(kTags), [&](std::string_view t) { return line.starts_with(t); }))
      continue;
    // These two carry a start-up tag but come from the asynchronous refresh, so their place among
    // the other lines would change from run to run.
    if (line.starts_with("[bootstrap] /config fetched") || line.starts_with("[bootstrap] /config 变更")) continue;
    for (const auto& [from, to] : {std::pair{src, std::string("<src>")},
                                   std::pair{root.string(), std::string("<root>")}}) {
      // Replaces each occurrence in the line, not just the first. The search resumes at the
      // placeholder, which does not contain the folder's path, so the loop ends.
      for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at)) {
        line.replace(at, from.size(), to);
      }
    }
    out += line + "\n";
  }
  return out;
}

// Compares with tests/app/golden/<name>.txt; VOXELLA_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path file = test_support::source_tree() / "tests/app/golden" / (name + ".txt");
  if (const char* update = std::getenv("VOXELLA_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    // In this mode nothing is compared, so a run with the variable set passes whatever the lines
    // say; the rewritten files have to be read before they are kept.
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // A fatal assertion leaves only this helper; the calling test goes on after it.
  ASSERT_TRUE(in) << "missing golden file " << file;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << file;
}

class Startup : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. Tests
    // within one process share the name, so each start wipes what may be left there.
    root_ = fs::temp_directory_path() / ("voxella-startup-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    ::setenv("LOCALAPPDATA", (root_ / "data").c_str(), 1);
    // Nothing listens there: the /config refresh fails fast and writes no start-up line.
    ::setenv("PROXY_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("TARN_KB_TRIGGER");
  }
  void TearDown() override {
    ::unsetenv("TARN_KB_TRIGGER");
    fs::remove_all(root_);
  }

  // Runs the setup hook over the simulated desktop with `swap` applied to the program's steps.
  // `with_configs` false: the executable sits where no configs folder is found.
  struct Run {
    // The names of the steps in the order they ran, taken once setup_app has returned.
    std::vector<std::string> record;
    // The filtered lines up to the same moment. What the program logs later, while the check runs,
    // is not in here.
    std::string lines;
    Bootstrapped started;
    // The services as the application hands them out, fetched separately so that a test can
    // compare them with those in started.
    std::shared_ptr<commands::AppServices> managed;
  };
  template <class Swap>
  void run(bool with_configs, Swap swap, const std::function<void(Run&)>& check) {
    // Locals are destroyed in reverse order, so the desktop outlives the application, the runtime
    // and the shortcuts built on its ports.
    platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root_ / "desktop"});
    framework::App app;
    base::Runtime async(2, 2);
    const platform::os::OsPorts ports = desktop.ports();
    framework::GlobalShortcuts shortcuts(app, ports.input, ports.hotkeys);
    StartupSeam seam(desktop_startup_steps(app, async, ports, &desktop.chrome()));
    // Replacements have to be in the table before setup_app runs, since all steps are called from
    // there.
    swap(seam.steps());
    // Only the path differs between the two cases: the source tree's root, or the empty bin folder
    // that SetUp made.
    const fs::path executable = with_configs ? test_support::source_tree() / "voxella" : root_ / "bin" / "voxella";
    base::CapturedLines captured;
    // The whole start-up happens inside this initialiser, with the line capture already in place.
    // The other members are filled in from the seam and the application afterwards.
    Run r{{}, {}, setup_app(seam, BootstrapInputs{app, async, ports, shortcuts, executable}), nullptr};
    r.record = seam.record();
    r.lines = startup_lines(captured, root_);
    r.managed = app.try_state<commands::AppServices>();
    check(r);
    // What start-up started is stopped while the runtime still works, and only then is the runtime
    // shut down. A fatal assertion in the check returns from its lambda alone, so both lines still
    // run.
    stop_started(r.started);
    async.shutdown();
  }

  fs::path root_;
};

const auto kRealSteps = [](StartupSteps&) {};

TEST_F(Startup, NormalPathRunsEveryStepInOrderAndRegistersTheRuntimesOwnObjects) {
  run(true, kRealSteps, [](Run& r) {
    EXPECT_FALSE(r.started.degraded);
    EXPECT_EQ(r.record, expected_record(false, true));
    ASSERT_NE(r.managed, nullptr);
    EXPECT_EQ(r.managed, r.started.services) << "one AppServices, the one start-up built";
    EXPECT_NE(r.managed->history.get(), nullptr);
    // Compares addresses: commands and the runtime loop have to work on the same history object,
    // not on two that hold equal data.
    EXPECT_EQ(r.managed->history.get(), r.started.runtime.history);
    EXPECT_NE(r.managed->result_center, nullptr);
    EXPECT_EQ(r.managed->result_center, r.started.runtime.result_center);
    EXPECT_NE(r.managed->user_dictionary.get(), nullptr);
    EXPECT_EQ(r.managed->credential_lock, r.started.runtime.credential_lock);
    EXPECT_EQ(r.managed->audio_ducking_handle, r.started.runtime.ducking);
    EXPECT_EQ(r.managed->rollout_config, r.started.runtime.rollout);
    EXPECT_NE(r.managed->telemetry, nullptr);
    EXPECT_NE(r.managed->hotkey_manager, nullptr);
    EXPECT_NE(r.managed->mic_probe, nullptr);
    EXPECT_NE(r.managed->help_me_do, nullptr);
    EXPECT_NE(r.managed->keyboard_slot_map, nullptr);
    EXPECT_NE(r.managed->keyboard_trigger_suspended, nullptr);
    EXPECT_EQ(r.managed->voice_trigger_mode_cells.size(), 2u) << "the mouse trigger's cell, then the keyboard's";
    expect_golden("normal", r.lines);
  });
}

TEST_F(Startup, NoConfigsFolderRunsTheDegradedPathToItsEnd) {
  run(false, kRealSteps, [](Run& r) {
    EXPECT_TRUE(r.started.degraded);
    EXPECT_EQ(r.record, expected_record(true, true));
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(r.managed, nullptr);
    EXPECT_EQ(r.managed->history.get(), nullptr);
    EXPECT_EQ(r.managed->user_dictionary.get(), nullptr);
    EXPECT_EQ(r.managed->result_center, r.started.runtime.result_center);
    EXPECT_TRUE(r.started.runtime.loop.has_value()) << "the runtime loop runs without a database";
    expect_golden("no_configs", r.lines);
  });
}

// A refused mouse hook, a shortcut fallback and a failed keyboard trigger, on each path.
TEST_F(Startup, FailedAndFallenBackInputStepsWriteTheirLinesOnBothPaths) {
  // Replaces three steps: two fail outright, and the shortcut step succeeds with bindings of its
  // own, as after a fallback.
  const auto failing = [](StartupSteps& steps) {
    steps.start_mouse_trigger = [](MouseTriggerStart) -> base::Result<std::unique_ptr<desktop::MouseTrigger>> {
      return base::Err("hook refused");
    };
    steps.register_startup_hotkeys = [](desktop::HotkeyManager&, const model::HotkeyBindings&) {
      return base::Result<model::HotkeyBindings>(model::HotkeyBindings{"alt+q", "alt+w", "alt+e"});
    };
    steps.start_keyboard_input_trigger =
        [](KeyboardTriggerStart) -> base::Result<std::unique_ptr<desktop::KeyboardInputTrigger>> {
      return base::Err("thread refused");
    };
  };
  for (const bool with_configs : {true, false}) {
    SCOPED_TRACE(with_configs ? "normal path" : "degraded path");
    run(with_configs, failing, [&](Run& r) {
      ASSERT_NE(r.managed, nullptr);
      // Each input trigger that starts adds one cell: two on the normal path, one with the
      // keyboard trigger off, none when both fail as here.
      EXPECT_TRUE(r.managed->voice_trigger_mode_cells.empty()) << "neither trigger's cell";
      EXPECT_EQ(r.managed->keyboard_slot_map, nullptr);
      EXPECT_EQ(r.managed->keyboard_trigger_suspended, nullptr);
      ASSERT_NE(r.managed->mouse_trigger, nullptr);
      // A refused hook still leaves a trigger object in the services, so that callers need no null
      // check; it merely has no thread.
      EXPECT_FALSE((*r.managed->mouse_trigger->lock_ignoring_poison())->has_thread()) << "the disabled handle";
      // The fallback reaches the preference cache only.
      const model::Preferences cached = r.managed->preferences->preferences_snapshot();
      // The first and third of the replaced bindings, alt+q and alt+e, arrive as the main and undo
      // shortcuts.
      EXPECT_EQ(cached.hotkey_main, "alt+q");
      EXPECT_EQ(cached.hotkey_undo, "alt+e");
      expect_golden(with_configs ? "failed_inputs_normal" : "failed_inputs_degraded", r.lines);
    });
  }
}

TEST_F(Startup, ShortcutsThatCannotRegisterAndAnOffKeyboardTrigger) {
  ::setenv("TARN_KB_TRIGGER", "0", 1);
  run(true,
      [](StartupSteps& steps) {
        // The step as a whole fails here, unlike the fallback above, and start-up still reaches
        // its last step.
        steps.register_startup_hotkeys = [](desktop::HotkeyManager&, const model::HotkeyBindings&) {
          return base::Result<model::HotkeyBindings>(base::Err("no shortcut could be registered"));
        };
      },
      [](Run& r) {
        EXPECT_EQ(r.record, expected_record(false, false));
        EXPECT_NE(r.lines.find("[bootstrap] ⚠ 热键注册失败: no shortcut could be registered\n"), std::string::npos)
            << r.lines;
        EXPECT_EQ(r.lines.find("低级键盘触发钩子"), std::string::npos) << "no keyboard trigger and no line";
        EXPECT_EQ(r.managed->voice_trigger_mode_cells.size(), 1u);
      });
}

bool has_step(const std::vector<std::string>& record, std::string_view step) {
  return std::find(record.begin(), record.end(), step) != record.end();
}

// Another connection holds app.db while the program starts: the degraded path, then the retry
// brings the history, the dictionary and the telemetry's rows up once the holder lets go.
TEST_F(Startup, ADatabaseHeldAtStartIsTriedAgainAndItsServicesComeUpWithoutARestart) {
  // SetUp pointed LOCALAPPDATA into the test's folder, so this path lies below it. The folder is
  // made by hand because the holder opens the file before the program does.
  const fs::path db_path = app_database_path();
  fs::create_directories(db_path.parent_path());
  std::optional<storage::Connection> holder;
  {
    auto opened = storage::Connection::open(db_path, std::chrono::milliseconds{0});
    ASSERT_TRUE(opened) << opened.error();
    holder.emplace(std::move(*opened));
  }
  // The open transaction keeps the program's own connection out until the COMMIT below, after the
  // degraded start has been checked.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  // Frozen before the program starts, so that the retry's 2 s are measured from a known instant.
  base::FrozenClock clock;
  run(true, kRealSteps, [&](Run& r) {
    EXPECT_TRUE(r.started.degraded);
    ASSERT_TRUE(has_step(r.record, "database_recovery")) << "the retry starts after the loop";
    EXPECT_EQ(r.managed->history.get(), nullptr);
    EXPECT_EQ(r.managed->user_dictionary.get(), nullptr);
    EXPECT_FALSE(r.managed->telemetry->has_database());
    ASSERT_TRUE(holder->exec("COMMIT"));
    holder.reset();
    // Nothing comes up before the first retry, due 2 s after the start.
    clock.advance(std::chrono::milliseconds{1999});
    // Gives a retry that came too early some real time to show itself; the frozen clock stands at
    // 1999 ms meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(r.managed->history.get(), nullptr) << "tried again before its time";
    clock.advance(std::chrono::milliseconds{1});
    // Real time only for the retry's blocking jobs to bring the services up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    // The retry works on other threads, so its result is polled. The 60 s limit is used up only
    // when the test fails.
    while (r.managed->history.get() == nullptr && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ASSERT_NE(r.managed->history.get(), nullptr);
    EXPECT_NE(r.managed->user_dictionary.get(), nullptr);
    EXPECT_TRUE(r.managed->telemetry->has_database());
    // The loop is not handed the new storage directly: it lies in this slot, still untaken because
    // no command has been sent.
    EXPECT_TRUE(r.started.runtime.late_storage->lock_ignoring_poison()->has_value())
        << "the loop's history waits for its next command";
  });
}

TEST_F(Startup, AFileThatIsNotADatabaseIsLeftAsItIsAndNamedOnce) {
  const fs::path db_path = app_database_path();
  fs::create_directories(db_path.parent_path());
  std::string garbage(4096, '\0');
  // A fixed pattern that begins 7, 138, 18 and never reaches 251: no database, yet the same in
  // each run, so the file can be compared byte for byte at the end.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  std::ofstream(db_path, std::ios::binary) << garbage;
  run(true, kRealSteps, [&](Run& r) {
    EXPECT_TRUE(r.started.degraded);
    EXPECT_FALSE(has_step(r.record, "database_recovery")) << "never tried again";
    // The notice is what the user gets to see, so it has to carry an error code and the full path
    // of the file.
    ASSERT_TRUE(r.started.runtime.storage_notice.has_value());
    EXPECT_EQ(r.started.runtime.storage_notice->code, "ERR_STO_002");
    EXPECT_NE(r.started.runtime.storage_notice->message.find(db_path.string()), std::string::npos);
    // The captured lines had the test folder replaced by "<root>", so the expected path is
    // rewritten alike. The notice above did not pass through that filter and holds the plain path.
    const std::string named = "<root>/" + db_path.lexically_relative(root_).string();
    EXPECT_NE(r.lines.find("[bootstrap] ⚠ " + named + " 不是可读的数据库"), std::string::npos) << r.lines;
  });
  std::ifstream in(db_path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, garbage) << "the file byte for byte as it was";
}

TEST_F(Startup, TheStartupTraceIsOneRedactedLine) {
  run(false, kRealSteps, [&](Run&) {
    std::ifstream in(storage::telemetry_dir(host_local_app_data) / "perf_traces.jsonl");
    ASSERT_TRUE(in);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One start writes exactly one trace, so a second line would mean that the trace step ran or
    // wrote twice.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("trace_id":"startup")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("task_id":"system")"), std::string::npos) << lines[0];
    // The result field holds a fixed placeholder instead of what the step returned.
    EXPECT_NE(lines[0].find(R"("result":"redacted_result")"), std::string::npos) << lines[0];
  });
}

TEST(ProcessEntry, PluginsAndHandlersInTheirOrder) {
  struct Case {
    const char* value;  // nullptr: unset
    bool single_instance;
  };
  // Only the exact value "1" allows several instances. "01", "true", the empty string and "1 "
  // with its trailing space leave the check on.
  const Case cases[] = {{nullptr, true}, {"true", true}, {"01", true}, {"1 ", true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    const core::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      // Any other name reads as unset, so the outcome depends on this variable alone.
      if (name != "TARN_ALLOW_MULTI_INSTANCE" || !c.value) return std::nullopt;
      return std::string(c.value);
    };
    framework::App app;
    platform::sim::SimShell shell;
    register_plugins(app, env, shell);
    std::vector<std::string> expected{"global-shortcut", "opener", "dialog", "deep-link", "updater", "process"};
    // The single-instance plugin has to come before all others; switching it off leaves their
    // order unchanged.
    if (c.single_instance) expected.insert(expected.begin(), "single-instance");
    EXPECT_EQ(app.setup_order(), expected);
  }
}

// A page store without pages. The updater test needs a store to generate a context and never looks
// up a page.
class NoPages : public main::PageStore {
 public:
  std::optional<std::string_view> find(std::string_view) const override { return std::nullopt; }
};

TEST(UpdaterSettings, DevelopmentBuildsTakeTheTestEndpointAndKey) {
  const main::ApplicationContext context = main::generate_context(std::make_unique<NoPages>());
  base::Runtime async(1, 1);
  platform::sim::SimProcesses processes(u"C:\\voxella.exe", 4242);
  const UpdaterInputs inputs{context, processes, async, fs::path("/data")};
  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;  // empty: the built-in one
    std::string key;       // empty: the built-in one
  };
  // Variables set to the empty string count as unset, and the key can be replaced without the
  // endpoint.
  const Case cases[] = {
      {{}, "", ""},
      {{{"VOXELLA_UPDATER_PUBKEY", ""}, {"VOXELLA_UPDATER_ENDPOINT", ""}}, "", ""},
      {{{"VOXELLA_UPDATER_PUBKEY", "a2V5"}}, "", "a2V5"},
      {{{"VOXELLA_UPDATER_ENDPOINT", "https://127.0.0.1:9/releases/latest.json"}, {"VOXELLA_UPDATER_PUBKEY", "a2V5"}},
       "https://127.0.0.1:9/releases/latest.json",
       "a2V5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    const core::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      // The map's default comparison takes no string_view, hence the copy into a string.
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto settings = updater_settings(env, inputs);
    ASSERT_TRUE(settings) << settings.error();
#if defined(VOXELLA_DEV_CONFIGS)
    // Builds with VOXELLA_DEV_CONFIGS take each value from the environment and fall back to the
    // built-in one separately.
    EXPECT_EQ(settings->endpoint, c.endpoint.empty() ? std::string(main::kReleaseManifestUrl) : c.endpoint);
    EXPECT_EQ(settings->public_key, c.key.empty() ? std::string(main::kUpdaterPublicKey) : c.key);
#else
    // In other builds the same variables are set and must have no effect: endpoint and key stay
    // the built-in ones.
    EXPECT_EQ(settings->endpoint, std::string(main::kReleaseManifestUrl));
    EXPECT_EQ(settings->public_key, std::string(main::kUpdaterPublicKey));
#endif
  }
}

}  // namespace
}  // namespace voxella::app
