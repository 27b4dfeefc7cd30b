/*
 * Drives the shortcut commands against a real hotkey manager, a preferences database in a
 * temporary folder and the suspend flags of the mouse and keyboard triggers. Committing a shortcut
 * changes the live registration first and stores it second, with a rollback when storing fails, so
 * the tests compare the manager, the registered list and a fresh read of the database. Suspending
 * and resuming moves the three triggers together, and a suspension also ends when the page that
 * asked for it closes or hides. Failures are injected on both sides: registrations through a
 * scripted shortcut facility, writes through database triggers.
 */
#include "app/commands/shortcut_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/preferences_store.h"
#include "app/commands/command_fixture.h"
#include "base/json/value.h"
#include "base/log.h"
#include "desktop/input/hotkey_manager.h"
#include "desktop/input/keyboard_trigger.h"
#include "desktop/input/mouse_trigger.h"
#include "framework/global_shortcut.h"
#include "platform/sim/desktop.h"
#include "support/app_db_fixture.h"
#include "support/temp_folder.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace json = base::json;
using desktop::HotkeySlot;
using namespace std::chrono_literals;

// The framework's own shortcut notation, with registrations that a test can make fail: the
// unregistering at once, the registering after a number of successes.
class ScriptedShortcuts final : public desktop::GlobalShortcutFacility {
 public:
  // Parsing and the canonical text below come from the framework, so the tests see its real
  // spelling rules; only the registrations are scripted.
  base::Result<desktop::Shortcut> parse(std::string_view text) const override {
    return framework::parse_shortcut(text);
  }
  std::string canonical_text(const desktop::Shortcut& shortcut) const override {
    return framework::shortcut_canonical_text(shortcut);
  }
  base::Result<void> unregister_all() override {
    std::lock_guard lock(mutex_);
    // A scripted failure leaves the registered list as it was.
    if (fail_unregister) return base::Err(std::string("the hotkey thread is gone"));
    registered_.clear();
    return base::Ok();
  }
  // Replaces the whole list in one go. One call uses up one success however many shortcuts it
  // carries, and a refused call leaves the list unchanged.
  base::Result<void> register_shortcuts(const std::vector<desktop::Shortcut>& list, desktop::ShortcutHandler) override {
    std::lock_guard lock(mutex_);
    // Without a value the successes are unlimited. With 1, the next call succeeds and the one
    // after it fails.
    if (successes_left) {
      if (*successes_left == 0) return base::Err(std::string("already registered by another program"));
      --*successes_left;
    }
    registered_ = list;
    return base::Ok();
  }
  // The canonical texts registered now.
  std::vector<std::string> registered() const {
    // Commits may run on other threads while a test reads, so each access takes the lock.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : registered_) out.push_back(framework::shortcut_canonical_text(s));
    return out;
  }
  // Counts from now on: 0 refuses the very next registration, nullopt lifts the limit.
  void fail_registrations_after(std::optional<int> successes) {
    std::lock_guard lock(mutex_);
    successes_left = successes;
  }
  void set_fail_unregister(bool fail) {
    std::lock_guard lock(mutex_);
    fail_unregister = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<desktop::Shortcut> registered_;
  std::optional<int> successes_left;
  bool fail_unregister = false;
};

// Counts matching lines, not occurrences; a line holding the fragment twice counts once.
std::size_t count_with(const base::CapturedLines& lines, std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& line : lines.lines()) n += line.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

class ShortcutCommandsTest : public testing::CommandFixture {
 protected:
  // Builds the services the commands use: a database-backed preferences store, a manager with the
  // default shortcuts registered, and both triggers running. A fatal failure on the way stops the
  // setup.
  void SetUp() override {
    auto db = test_support::start_app_db(temp_.file("data"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    services_->preferences = storage::start_preferences_store(db_);
    manager_ = desktop::init_hotkey_manager(
        shortcuts_, channel_.first, [](std::string_view, json::Value) { return base::Result<void>(base::Ok()); },
        [this](boost::asio::awaitable<void> t) { runtime_.spawn(std::move(t)); });
    ASSERT_TRUE(manager_->register_startup_hotkeys(desktop::default_hotkey_bindings()).ok());
    services_->hotkey_manager = manager_;
    services_->mouse_trigger = std::make_shared<base::Mutex<std::unique_ptr<desktop::MouseTrigger>>>(
        desktop::run_mouse_trigger_disabled(desktop_.ports().input));
    mouse()->set_suspended(false);  // the disabled handle starts suspended; a running hook does not
    keyboard_ = std::make_shared<desktop::KeyboardTriggerCells>();
    // This pointer aims at the suspended flag but shares ownership of the whole cells object, so
    // the flag can't dangle while the services hold it.
    services_->keyboard_trigger_suspended = std::shared_ptr<std::atomic<bool>>(keyboard_, &keyboard_->suspended);
    // Connects the automatic resume for a page that closes or hides, which the page test below
    // depends on.
    resume_triggers_on_page_loss(app_, runtime_, services_);
  }

  // The lock is released on return, so the pointer is valid only while the services keep the same
  // trigger in place.
  desktop::MouseTrigger* mouse() { return services_->mouse_trigger->lock_ignoring_poison()->get(); }
  std::string commit(std::string_view role, std::string_view shortcut) {
    // Built as a JSON object and not as text, so a role or shortcut with special characters is
    // escaped.
    return outcome_json("commit_hotkey_binding", json::Value(json::Object{{"role", role}, {"shortcut", shortcut}}));
  }
  // "hotkeys mouse keyboard", each "on" (suspended) or "off".
  std::string cells() {
    // All three flags are read through the one function the commands offer, so one string can be
    // compared for the whole state.
    const json::Value v = trigger_cells(*services_);
    auto word = [&](const char* key) { return v.find(key)->as_bool() ? "on" : "off"; };
    return fmt::format("{} {} {}", word("hotkeys"), word("mouse"), word("keyboard"));
  }
  model::HotkeyBindings stored() const {
    // A new store loaded from the database shows what was really persisted, not what the running
    // store remembers.
    storage::PreferencesStore fresh(db_);
    fresh.load_preferences();
    const auto p = fresh.preferences_snapshot();
    return {p.hotkey_main, p.hotkey_send, p.hotkey_undo};
  }
  void exec(const std::string& sql) {
    auto conn = db_->lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec(sql).ok()) << sql;
  }
  // The settings row of one key refuses every write.
  void refuse_writes_of(std::string_view key) {
    // The key goes into both the trigger's name and its condition, so it must be usable as part of
    // an SQL identifier. The abort text surfaces in the command's answer, where the tests look for
    // it.
    exec(
        fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON settings WHEN NEW.key = '{0}' "
                    "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                    key));
  }
  // Waits, on the project's side of a loaded machine, until the cells read `want`.
  bool cells_become(const std::string& want) {
    // At most 2000 rounds with 5 ms of sleep, so at least 10 seconds pass before it gives up.
    for (int i = 0; i < 2000; ++i) {
      // No thread runs the application's loop in these tests; queued work moves only when it is
      // run here.
      app_.run_pending();
      if (cells() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Must be declared before the simulated desktop, whose folder is taken from it during
  // construction.
  test_support::TempFolder temp_{"voxella-shortcut-commands-"};
  platform::sim::SimDesktop desktop_{platform::sim::DesktopOptions{temp_.file("desk")}};
  storage::SharedDatabase db_;
  ScriptedShortcuts shortcuts_;
  std::shared_ptr<desktop::HotkeyManager> manager_;
  std::shared_ptr<desktop::KeyboardTriggerCells> keyboard_;
};

TEST_F(ShortcutCommandsTest, RolesAreMatchedExactlyAndTheAnswerIsTheCanonicalText) {
  const model::HotkeyBindings before = stored();
  EXPECT_EQ(commit("Send", "ctrl+alt+k"), "unknown hotkey role: Send");
  EXPECT_EQ(commit("", "ctrl+alt+k"), "unknown hotkey role: ");
  // A refused role changes neither the live bindings nor the stored ones.
  EXPECT_EQ(manager_->current_bindings(), desktop::default_hotkey_bindings());
  EXPECT_EQ(stored(), before);

  {
    base::CapturedLines lines;
    // The order of modifiers is normalised: shift+ctrl+z is answered as ctrl+shift+z. The next
    // commit shows the same for capitals and spaces.
    EXPECT_EQ(commit("undo", "shift+ctrl+z"), R"(ok:"ctrl+shift+z")");
    EXPECT_EQ(commit("send", "Shift + Alt + K"), R"(ok:"alt+shift+k")");
    EXPECT_TRUE(lines.contains("[hotkey] 发送键已更新: ctrl+shift+enter → alt+shift+k"));
  }
  // "main" through the generic command is the main command.
  EXPECT_EQ(commit("main", "ctrl+alt+m"), R"(ok:"ctrl+alt+m")");
  // The dedicated command replaces the ctrl+alt+m committed just before, so the stored main
  // shortcut below is ctrl+alt+n.
  EXPECT_EQ(outcome("commit_hotkey_main", R"({"shortcut":"alt+ctrl+n"})"), R"(ok:"ctrl+alt+n")");
  EXPECT_EQ(stored(), (model::HotkeyBindings{"ctrl+alt+n", "alt+shift+k", "ctrl+shift+z"}));
  EXPECT_EQ(manager_->current_bindings(), stored());
  // The main shortcut is bound and stored but not in this list: only send and undo are registered
  // with the facility.
  EXPECT_EQ(shortcuts_.registered(), (std::vector<std::string>{"alt+shift+k", "ctrl+shift+z"}));

  // The manager's refusals are answered unchanged and nothing is persisted.
  EXPECT_EQ(commit("send", "ctrl+alt+n"), "主键与发送键 ctrl+alt+n 冲突");
  // The send shortcut keeps its earlier value because the wanted one already belongs to main.
  EXPECT_EQ(stored().send, "alt+shift+k");
}

TEST_F(ShortcutCommandsTest, AFailedStoreRollsTheLiveShortcutBack) {
  // Only writes of the send key fail; registrations still work, so the first rollback can succeed.
  refuse_writes_of("hotkey_send");
  {
    base::CapturedLines lines;
    const std::string answer = commit("send", "ctrl+alt+k");
    EXPECT_TRUE(answer.starts_with("热键已恢复为 ctrl+shift+enter，但持久化失败: ")) << answer;
    // The cause given by the database is passed on inside the answer.
    EXPECT_NE(answer.find("disk I/O error"), std::string::npos) << answer;
    EXPECT_TRUE(lines.contains("[hotkey] 持久化失败，回滚: ctrl+shift+enter"));
  }
  // Manager, registered list and database must agree on the old shortcut after the rollback.
  EXPECT_EQ(manager_->get_hotkey_string(HotkeySlot::Send), "ctrl+shift+enter");
  EXPECT_EQ(shortcuts_.registered(), (std::vector<std::string>{"ctrl+shift+enter", "ctrl+shift+z"}));
  EXPECT_EQ(stored().send, "ctrl+shift+enter");

  // The rollback cannot register either: the restart text with both causes.
  shortcuts_.fail_registrations_after(1);
  // The one remaining success is spent on making ctrl+alt+k live. The store then fails, and the
  // rollback's registration finds the count at zero.
  const std::string answer = commit("send", "ctrl+alt+k");
  EXPECT_TRUE(answer.starts_with("严重错误：持久化失败(")) << answer;
  EXPECT_NE(answer.find("disk I/O error"), std::string::npos) << answer;
  // The rollback's own error is nested in the answer behind the storage error, so both causes can
  // be read.
  EXPECT_NE(answer.find(") 且回滚也失败(严重错误：热键注册失败("), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("，请重启应用")) << answer;
  EXPECT_EQ(stored().send, "ctrl+shift+enter");
}

TEST_F(ShortcutCommandsTest, ConcurrentCommitsLeaveTheLiveShortcutTheStoredOne) {
  // One of the two shortcuts cannot be stored. Were the commits not serialised, the other one
  // would go live between the failing commit's change and its rollback, and the rollback would
  // bring back a shortcut the database no longer holds.
  exec(
      "CREATE TRIGGER refuse_a BEFORE INSERT ON settings WHEN NEW.value_json LIKE '%alt+a%' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  // Twenty rounds give the two threads a chance to meet in different orders.
  for (int round = 0; round < 20; ++round) {
    auto a = std::async(std::launch::async, [&] { return commit("send", "ctrl+alt+a"); });
    auto b = std::async(std::launch::async, [&] { return commit("send", "ctrl+alt+b"); });
    const std::string failed = a.get();
    // The restored shortcut isn't checked because it depends on who came first: ctrl+alt+b if the
    // other commit ran before, otherwise the one the round began with.
    EXPECT_TRUE(failed.starts_with("热键已恢复为 ")) << failed;
    EXPECT_EQ(b.get(), R"(ok:"ctrl+alt+b")");
    // The rule under test: whatever the order, the live send shortcut equals the stored one.
    ASSERT_EQ(manager_->get_hotkey_string(HotkeySlot::Send), stored().send) << "round " << round;
    // Puts a third shortcut in place, so the next round starts from neither of the two competing
    // ones.
    ASSERT_EQ(
        outcome_json("commit_hotkey_binding", json::Value(json::Object{{"role", "send"}, {"shortcut", "ctrl+alt+c"}})),
        R"(ok:"ctrl+alt+c")");
  }
}

TEST_F(ShortcutCommandsTest, SuspendAndResumeMoveEveryTriggerAndAreIdempotent) {
  {
    base::CapturedLines lines;
    EXPECT_EQ(outcome("suspend_hotkeys", "{}"), "ok:null");
    EXPECT_EQ(cells(), "on on on");
    // Suspending really unregisters the shortcuts; they are not just ignored while held.
    EXPECT_TRUE(shortcuts_.registered().empty());
    EXPECT_TRUE(lines.contains("[mouse_trigger] 已挂起"));
    EXPECT_TRUE(lines.contains("[commands] 键盘触发钩子已挂起（录制快捷键）"));
  }
  // A second suspension, here from another window, is accepted like the first.
  EXPECT_EQ(outcome("suspend_hotkeys", "{}", "tray-popup"), "ok:null");
  {
    base::CapturedLines lines;
    EXPECT_EQ(outcome("resume_hotkeys", "{}"), "ok:null");
    EXPECT_EQ(cells(), "off off off");
    // Resuming registers the same shortcuts again as before the suspension.
    EXPECT_EQ(shortcuts_.registered(), (std::vector<std::string>{"ctrl+shift+enter", "ctrl+shift+z"}));
    EXPECT_TRUE(lines.contains("[mouse_trigger] 已恢复"));
    EXPECT_TRUE(lines.contains("[commands] 键盘触发钩子已恢复"));
  }
  // A resume while active still clears the hooks' flags.
  mouse()->set_suspended(true);
  EXPECT_EQ(outcome("resume_hotkeys", "{}"), "ok:null");
  EXPECT_EQ(cells(), "off off off");

  // Without a keyboard trigger only the other two move.
  services_->keyboard_trigger_suspended.reset();
  base::CapturedLines lines;
  EXPECT_EQ(outcome("suspend_hotkeys", "{}"), "ok:null");
  // With no keyboard flag in the services, the keyboard's log line must stay out as well.
  EXPECT_FALSE(lines.contains_fragment("键盘触发钩子"));
  EXPECT_TRUE(manager_->suspended());
  EXPECT_TRUE(mouse()->suspended());
}

TEST_F(ShortcutCommandsTest, RegistrationFailuresAreAnsweredAndTheHooksFollowThePart) {
  shortcuts_.set_fail_unregister(true);
  EXPECT_EQ(outcome("suspend_hotkeys", "{}"), "[hotkey] unregister_all 失败: the hotkey thread is gone");
  // When unregistering fails the mouse and keyboard hooks aren't suspended either, so nothing is
  // left half held.
  EXPECT_EQ(cells(), "off off off");
  shortcuts_.set_fail_unregister(false);

  ASSERT_EQ(outcome("suspend_hotkeys", "{}"), "ok:null");
  shortcuts_.fail_registrations_after(0);
  const std::string failed = outcome("resume_hotkeys", "{}");
  EXPECT_NE(failed.find("already registered by another program"), std::string::npos) << failed;
  // After a failed resume the hotkeys stay suspended while the mouse and keyboard hooks are
  // released. The two directions differ: a failed suspend moves nothing, a failed resume still
  // frees the hooks.
  EXPECT_EQ(cells(), "on off off");
  shortcuts_.fail_registrations_after(std::nullopt);
  // The manager remained suspended, so a later resume can finish the job once registering works
  // again.
  EXPECT_EQ(outcome("resume_hotkeys", "{}"), "ok:null");
  EXPECT_EQ(cells(), "off off off");
  EXPECT_EQ(shortcuts_.registered(), (std::vector<std::string>{"ctrl+shift+enter", "ctrl+shift+z"}));
}

TEST_F(ShortcutCommandsTest, ASuspensionEndsWhenItsPageGoesAway) {
  framework::WindowOptions options;
  options.label = "main";
  auto window = app_.create_window(options);
  ASSERT_TRUE(window.ok()) << window.error();

  struct Case {
    const char* what;
    std::function<void()> lose;
    const char* line;
  };
  // Two ways to lose the page, each with its own log line; everything else about the two cases
  // must be equal.
  const std::vector<Case> cases{
      {"reload", [&] { app_.page_bridge_closed("main", 1); },
       "[commands] 录制快捷键的窗口 main 已断开，输入触发已自动恢复"},
      {"hide", [&] { ASSERT_TRUE((*window)->hide().ok()); },
       "[commands] 录制快捷键的窗口 main 已隐藏，输入触发已自动恢复"},
  };
  for (const auto& c : cases) {
    // Each round ends with the window hidden, so it is shown again before the next suspension.
    ASSERT_TRUE((*window)->show().ok());
    ASSERT_EQ(outcome("suspend_hotkeys", "{}"), "ok:null");
    // Capturing starts after the suspension, so the lines counted below belong to the loss of the
    // page alone.
    base::CapturedLines lines;
    // Another window's page going away leaves the recording alone.
    app_.page_bridge_closed("capsule", 1);
    c.lose();
    EXPECT_TRUE(cells_become("off off off")) << c.what;
    EXPECT_EQ(shortcuts_.registered(), (std::vector<std::string>{"ctrl+shift+enter", "ctrl+shift+z"})) << c.what;
    // The same page closing again, or hiding after, says nothing more.
    app_.page_bridge_closed("main", 1);
    (void)(*window)->hide();
    // Runs what the repeated close and hide have queued and then leaves 50 ms, so that a wrong
    // second resume would have time to log its line.
    app_.run_pending();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_with(lines, "输入触发已自动恢复"), 1u) << c.what;
    EXPECT_TRUE(lines.contains(c.line)) << c.what;
  }

  // A reload's page may hold the triggers before the page it replaced is seen to close: that
  // close leaves the new page's hold alone, and its own close ends it.
  ASSERT_TRUE((*window)->show().ok());
  {
    base::CapturedLines lines;
    // The hold is taken by page 2 of the same window. Closing page 1 must not release it, although
    // the label is the same; the number tells them apart.
    ASSERT_EQ(outcome("suspend_hotkeys", "{}", "main", 2), "ok:null");
    app_.page_bridge_closed("main", 1);
    app_.run_pending();
    std::this_thread::sleep_for(50ms);
    // Checked after the pending work and a pause, because a wrong release would arrive late.
    EXPECT_EQ(cells(), "on on on");
    EXPECT_FALSE(lines.contains_fragment("自动恢复"));
    app_.page_bridge_closed("main", 2);
    EXPECT_TRUE(cells_become("off off off"));
    EXPECT_EQ(count_with(lines, "输入触发已自动恢复"), 1u);
  }

  // A page that resumed by itself is not resumed again.
  ASSERT_TRUE((*window)->show().ok());
  ASSERT_EQ(outcome("suspend_hotkeys", "{}"), "ok:null");
  ASSERT_EQ(outcome("resume_hotkeys", "{}"), "ok:null");
  base::CapturedLines lines;
  // The hold ended with the explicit resume, so hiding the window has nothing to release and must
  // log nothing.
  ASSERT_TRUE((*window)->hide().ok());
  app_.run_pending();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(lines.contains_fragment("自动恢复"));
}

}  // namespace
}  // namespace voxella::app::commands
