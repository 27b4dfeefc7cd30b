// The tray as the shell builds it: the icon and its four-item native menu, the two handlers on
// released clicks, the main window's restore with every step tried, and the main-window actions
// the tray leaves for the main page.

#include "app/tray.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/ico_file.h"
#include "base/log.h"
#include "main/default_icon.h"
#include "platform/sim/desktop.h"
#include "support/temp_folder.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using commands::MainWindowAction;
using framework::ButtonState;
using framework::MouseButton;
using framework::TrayIconEvent;
using framework::WindowFault;

// Drives the tray code against a simulated desktop and judges it by window state, menus shown,
// events received and log lines captured. A Shell owns the desktop, the app, the shared popup
// state, the services and a hidden main window; its click and pick helpers send input through the
// simulated notification area and then run the app's pending work, so effects are visible when
// they return. Most tests call setup_tray on a Shell first, because click and pick look the icon
// up by its id. Settings and update requests travel from the queueing call through a pending slot
// to consume, which empties it. The last two tests need no app: they check the action names in
// JSON and the decoding of the icon file.
constexpr std::string_view kTrayReady = "[tray] 系统托盘已初始化（Windows 四项原生后备菜单）";
// Looked for as absent: the unknown-id test proves by it that no near miss of the quit id starts
// the exit.
constexpr std::string_view kQuitStart = "[tray] 收到 quit 菜单事件，启动有界退出流程";

// Marks the lock poisoned: a holder failed inside it.
template <class Lock>
void poison(Lock& lock) {
  // The guard is named so that it lives until the throw; unwinding then releases it with an
  // exception in flight, which is what marks the lock. Later lock calls report an error instead of
  // handing out a guard.
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Builds an event for a direct call to the handler, for kinds such as hover and double click that
// the click helper does not produce. It carries the main tray's id, so an ignored event is ignored
// for its kind, button or state and not for a foreign id.
TrayIconEvent event(TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
  TrayIconEvent e;
  e.kind = kind;
  e.id = std::string(kMainTrayId);
  e.button = button;
  e.state = state;
  return e;
}

// The tray's own lines: the capture also takes lines that threads left by earlier tests in this
// process may still write (the audio prewarm's, for one).
std::vector<std::string> tray_lines(const base::CapturedLines& lines) {
  std::vector<std::string> own;
  for (const auto& line : lines.lines()) {
    // The closing bracket is part of the match, so lines tagged [tray-popup] are left out as well.
    if (line.starts_with("[tray]")) own.push_back(line);
  }
  return own;
}

// Ties an application's tray to a simulated notification area.
struct Desktop {
  // Declared before the desktop, which is constructed from its path and is therefore destroyed
  // first, while the folder still exists.
  test_support::TempFolder root{"voxella-app-tray-"};
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{root.path()}};
  void attach(framework::App& app) {
    framework::Monitor screen;
    screen.size = {1920, 1080};
    screen.work_size = {1920, 1040};
    screen.primary = true;
    app.set_monitors({screen});
    // The app receives plain pointers into this object, so a Desktop must outlive the app it is
    // attached to. That is why it is declared ahead of the app wherever the two appear together.
    app.set_tray_ports(framework::TrayPorts{&desktop.tray(), &desktop.chrome()});
  }
  // A user's click on the icon, then its events on the main thread.
  void click(framework::App& app, MouseButton button) {
    auto tray = app.tray_by_id(kMainTrayId);
    ASSERT_TRUE(tray);
    const auto pressed = button == MouseButton::Left    ? platform::sim::TrayButton::Left
                         : button == MouseButton::Right ? platform::sim::TrayButton::Right
                                                        : platform::sim::TrayButton::Middle;
    // The simulated area knows an icon by its native window and id, not by the tray's name. A
    // failed ASSERT here leaves this helper but not the calling test, which carries on to its own
    // checks.
    ASSERT_TRUE(desktop.tray().click(tray->native_window(), tray->native_id(), pressed));
    app.run_pending();
  }
  std::size_t menus_shown() { return desktop.tray().shown_menus().size(); }
};

// A whole application for one test. Members are destroyed in reverse order, so the app goes before
// the desktop whose ports it points to. The listener captures this, so a Shell must stay where it
// was built.
struct Shell {
  Desktop desk;
  framework::App app;
  std::shared_ptr<commands::TrayPopupState> state = std::make_shared<commands::TrayPopupState>();
  std::shared_ptr<commands::AppServices> services;
  std::vector<std::string> pending_targets;  // targets of main_window_action_pending
  base::CapturedLines lines;

  // Either flag leaves a managed object out, so that the errors for a missing one can be provoked.
  // The state and services stay reachable as members, which lets a test poison a lock or change
  // the status behind the app's back.
  explicit Shell(bool with_state = true, bool with_services = true) {
    desk.attach(app);
    if (with_state) app.manage(state);
    if (with_services) {
      services = std::make_shared<commands::AppServices>(runtime::make_runtime_channel().first);
      services->app_status = runtime::default_app_status();
      app.manage(services);
    }
    app.listen(std::string(kMainWindowActionPending),
               [this](const framework::EventMessage& m) { pending_targets.push_back(m.target.value_or("<all>")); });
    framework::WindowOptions o;
    o.label = "main";
    // Starts hidden, so that a visible main window later proves that a restore ran.
    o.visible = false;
    if (!app.create_window(o)) throw std::runtime_error("main not created");
    app.run_pending();
  }
  std::shared_ptr<framework::Window> main() { return app.get_window("main"); }
  std::shared_ptr<framework::TrayIcon> tray() { return app.tray_by_id(kMainTrayId); }
  // Takes the waiting action as the main page would. A lock or status error fails the test and
  // reads as no action; tests that expect an error call the function directly instead.
  std::optional<MainWindowAction> consume() {
    auto taken = consume_pending_main_window_action(*state, services.get());
    EXPECT_TRUE(taken) << taken.error();
    return taken ? *taken : std::nullopt;
  }
  // A user's pick in the native menu: a right click, then the item.
  void pick(const std::string& item) {
    auto command = tray()->menu_command(item);
    ASSERT_TRUE(command) << command.error();
    // The choice is armed before the click, because the menu opens and is answered while the click
    // is being handled. Needs a tray that has already been set up.
    desk.desktop.tray().pick_next_menu_item(*command);
    desk.click(app, MouseButton::Right);
  }
};

TEST(Tray, SetupBuildsTheIconWithTheFourFixedItemsAndSavesTheFallbackMenu) {
  Shell shell;
  setup_tray(shell.app);
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip(), "VOXELLA");
  EXPECT_FALSE(tray->menu_on_left_click());
  const auto menu = tray->menu();
  ASSERT_TRUE(menu);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"show", "打开 VOXELLA"}, {"settings", "设置"}, {"check_update", "检查更新"}, {"quit", "退出 VOXELLA"}};
  ASSERT_EQ(menu->items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menu->items[i].id, expected[i].first);
    EXPECT_EQ(menu->items[i].text, expected[i].second);
    EXPECT_TRUE(menu->items[i].enabled);
    EXPECT_EQ(menu->items[i].kind, framework::MenuItem::Kind::Normal);
  }
  const auto file = tray_icon_file();
  // The tray gets the icon file's bytes unchanged; choosing an image size is left to the
  // notification area, checked next.
  EXPECT_EQ(tray->icon(), std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()),
                                                    reinterpret_cast<const std::uint8_t*>(file.data()) + file.size()));
  // In the notification area: the tooltip and tray.ico's 16-pixel image.
  auto shown = shell.desk.desktop.tray().icon(tray->native_window(), tray->native_id());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tip, u"VOXELLA");
  auto image = shell.desk.desktop.chrome().icon(shown->icon);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->image_width, 16);
  auto saved = shell.state->fallback_menu.lock();
  ASSERT_TRUE(saved);
  const auto& kept = **saved;
  // Two levels are checked: that something was saved, and that the saved pointer is not null.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->items.size(), 4u);
  // Equality, not a search: a successful setup writes its ready line and no other tray line.
  EXPECT_EQ(tray_lines(shell.lines), std::vector<std::string>{std::string(kTrayReady)});
}

TEST(Tray, SetupFailuresAreWrittenAndLeaveNoOrAPartialTray) {
  {
    // A poisoned fallback-menu lock is written and the icon is built all the same.
    Shell shell;
    poison(shell.state->fallback_menu);
    setup_tray(shell.app);
    EXPECT_TRUE(shell.tray());
    EXPECT_TRUE(shell.lines.contains("[tray] 保存 Windows 原生后备菜单失败: tray fallback menu lock poisoned"));
    EXPECT_TRUE(shell.lines.contains(kTrayReady));
  }
  {
    // The icon cannot be built: its line, no success line.
    Shell shell;
    // Occupies the main tray's id first, which makes the icon's creation inside setup_tray fail on
    // the duplicate.
    framework::TrayOptions taken;
    taken.id = std::string(kMainTrayId);
    ASSERT_TRUE(shell.app.create_tray(taken));
    setup_tray(shell.app);
    EXPECT_TRUE(shell.lines.contains("[tray] ⚗ 托盘初始化失败: a tray icon with id `main-tray` already exists"));
    EXPECT_FALSE(shell.lines.contains(kTrayReady));
  }
}

TEST(Tray, LeftReleaseRestoresAMinimisedMainAndOtherEventsDoNothing) {
  Shell shell;
  setup_tray(shell.app);
  // Main is now both hidden and minimised, so the left click further down has to undo two separate
  // conditions.
  ASSERT_TRUE(shell.main()->minimize());
  // Presses, double clicks, middle clicks and hovers leave main alone and open no menu.
  const TrayIconEvent ignored[] = {
      event(TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down),
      event(TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up),
      event(TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up),
      event(TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up),
      event(TrayIconEvent::Kind::Leave, MouseButton::Left, ButtonState::Up),
  };
  for (const auto& event : ignored) on_tray_icon_event(shell.app, event);
  shell.desk.click(shell.app, MouseButton::Middle);
  EXPECT_TRUE(shell.main()->is_minimized());
  EXPECT_FALSE(shell.main()->is_visible());
  EXPECT_EQ(shell.desk.menus_shown(), 0u);

  shell.desk.click(shell.app, MouseButton::Left);
  EXPECT_FALSE(shell.main()->is_minimized());
  EXPECT_TRUE(shell.main()->is_visible());
  EXPECT_TRUE(shell.main()->is_focused());
  EXPECT_EQ(shell.desk.menus_shown(), 0u);

  // With main closed and the close processed, the icon still answers clicks; the restore finds no
  // window and its error ends up in the log.
  ASSERT_TRUE(shell.main()->close());
  shell.app.run_pending();
  shell.desk.click(shell.app, MouseButton::Left);
  EXPECT_TRUE(shell.lines.contains("[tray] 左键恢复主窗口失败: main window not found"));
}

TEST(Tray, RightReleaseOpensTheNativeMenuUntilThePopupToggleTakesOver) {
  Shell shell;
  setup_tray(shell.app);
  shell.desk.click(shell.app, MouseButton::Right);
  EXPECT_EQ(shell.desk.menus_shown(), 1u);
  EXPECT_FALSE(shell.main()->is_visible());

  // With the popup's toggle: only the release calls it, and its failure is written.
  Desktop desk;
  framework::App app;
  desk.attach(app);
  base::CapturedLines lines;
  int toggles = 0;
  // The simulated click consists of a press and a release, so a count of one shows that the press
  // is passed over. The returned error must appear at the end of the logged line.
  setup_tray(app, [&toggles](framework::App&) -> base::Result<void> {
    ++toggles;
    return base::Err("popup gone");
  });
  desk.click(app, MouseButton::Right);
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(lines.contains("[tray-popup] 右键切换失败，已尝试恢复原生菜单: popup gone"));
}

TEST(Tray, RestoreTriesAllThreeStepsAndJoinsTheFailures) {
  struct Case {
    std::vector<WindowFault> faults;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {{}, ""},
      {{WindowFault::Unminimize}, "unminimize: refused"},
      {{WindowFault::Show}, "show: refused"},
      {{WindowFault::SetFocus}, "set_focus: refused"},
      {{WindowFault::Unminimize, WindowFault::SetFocus}, "unminimize: refused; set_focus: refused"},
      {{WindowFault::Unminimize, WindowFault::Show, WindowFault::SetFocus},
       "unminimize: refused; show: refused; set_focus: refused"},
  };
  // Each case gets a fresh Shell, since faults stay on the window. With unminimize and set_focus
  // refused, the error joins both texts in step order with "; ", yet main is visible because show
  // ran between them.
  for (const auto& c : cases) {
    Shell shell;
    ASSERT_TRUE(shell.main()->minimize());
    for (auto fault : c.faults) shell.main()->set_fault(fault, std::string("refused"));
    auto restored = restore_main_window(shell.app);
    EXPECT_EQ(restored ? "" : restored.error(), c.expected);
    // A failed step does not stop the later ones.
    const bool show_refused = std::find(c.faults.begin(), c.faults.end(), WindowFault::Show) != c.faults.end();
    EXPECT_EQ(shell.main()->is_visible(), !show_refused) << c.expected;
  }
}

TEST(Tray, SettingsPicksLeaveOneActionThatMainFetchesOnce) {
  Shell shell;
  setup_tray(shell.app);
  shell.pick("settings");
  // The second pick finds the first action still waiting. Main is notified twice, but the slot
  // holds one action: the first consume returns it and the second finds nothing.
  shell.pick("settings");
  EXPECT_TRUE(shell.main()->is_visible());
  EXPECT_EQ(shell.pending_targets, (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(shell.consume(), MainWindowAction::OpenSettings);
  EXPECT_EQ(shell.consume(), std::nullopt);

  shell.pick("show");
  EXPECT_EQ(shell.consume(), std::nullopt);
  // This text is part of the line written when a menu action fails, so its absence means that all
  // three picks succeeded.
  for (const auto& line : shell.lines.lines()) EXPECT_EQ(line.find("菜单动作"), std::string::npos) << line;
}

TEST(Tray, CheckUpdateIsRefusedDuringATaskAndWithheldWhenATaskStartsAfterIt) {
  Shell shell;
  setup_tray(shell.app);
  // The status is changed through the same services object the app manages, so the menu handler
  // sees a task in progress. The refusal comes before any effect: no window shown, no event sent.
  runtime::set_status_recording(shell.services->app_status, "trace-1");
  shell.pick("check_update");
  EXPECT_TRUE(
      shell.lines.contains("[tray] 菜单动作 `check_update` 失败: check update is unavailable while a task is active"));
  EXPECT_FALSE(shell.main()->is_visible());
  EXPECT_TRUE(shell.pending_targets.empty());

  runtime::set_status_idle(shell.services->app_status);
  shell.pick("check_update");
  EXPECT_TRUE(shell.main()->is_visible());
  // The status is checked a second time when main fetches. The action was accepted while idle, a
  // recording begins before the fetch, and consume clears the slot and returns nothing, so going
  // idle again does not bring it back.
  runtime::set_status_recording(shell.services->app_status, "trace-2");
  EXPECT_EQ(shell.consume(), std::nullopt);  // dropped, not kept for later
  runtime::set_status_idle(shell.services->app_status);
  EXPECT_EQ(shell.consume(), std::nullopt);

  // A dropped request does not block a later one.
  ASSERT_TRUE(request_update_check(shell.app));
  EXPECT_EQ(shell.consume(), MainWindowAction::CheckUpdate);
}

TEST(Tray, ActionErrorsNameWhatIsMissing) {
  {
    Shell shell(false, false);
    auto queued = queue_main_window_action(shell.app, MainWindowAction::OpenSettings);
    EXPECT_EQ(queued.error(), "tray popup state unavailable");
    // State and services are both absent here, so this text also shows that the services are
    // looked up before the popup state.
    EXPECT_EQ(request_update_check(shell.app).error(), "app services unavailable");
  }
  {
    Shell shell;
    poison(shell.state->pending_main_window_action);
    EXPECT_EQ(queue_main_window_action(shell.app, MainWindowAction::OpenSettings).error(),
              "pending main-window action lock poisoned");
    EXPECT_FALSE(shell.main()->is_visible());  // nothing else happens
    EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).error(),
              "pending main-window action lock poisoned");
  }
  {
    // The restore fails: its text, and the action still waits.
    Shell shell;
    // The action is stored and main is notified even though the window cannot be shown; the
    // returned error concerns the restore alone.
    shell.main()->set_fault(WindowFault::Show, std::string("refused"));
    EXPECT_EQ(queue_main_window_action(shell.app, MainWindowAction::OpenSettings).error(), "show: refused");
    shell.app.run_pending();
    EXPECT_EQ(shell.pending_targets, std::vector<std::string>{"main"});
    EXPECT_EQ(shell.consume(), MainWindowAction::OpenSettings);
  }
  {
    Shell shell;
    // Queued while the status is still readable, so that consume later has an update check to
    // weigh against the poisoned status.
    ASSERT_TRUE(queue_main_window_action(shell.app, MainWindowAction::CheckUpdate));
    // Written out because this lock is taken with write(), while the poison helper calls lock().
    try {
      auto guard = shell.services->app_status->write();
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    const std::string poisoned = "read app state: " + std::string(base::kPoisonedLockText);
    EXPECT_EQ(request_update_check(shell.app).error(), poisoned);
    EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).error(), poisoned);
  }
}

TEST(Tray, UnknownMenuIdsAreIgnored) {
  // Ids are compared whole: no quit, no restore, no line.
  Shell shell;
  // The near misses differ from real ids by case, a trailing space or an extra character, which
  // would expose folding, trimming or prefix matching. The tray is not set up, so not even the
  // ready line is expected.
  for (const char* id : {"unknown", "Quit", "quit ", "show2"}) on_tray_menu_event(shell.app, framework::MenuEvent{id});
  EXPECT_FALSE(shell.lines.contains(kQuitStart));
  EXPECT_TRUE(tray_lines(shell.lines).empty());
  EXPECT_FALSE(shell.main()->is_visible());
}

TEST(MainWindowActionJson, TwoNamesBothWaysAndAnyOtherRefusedNamingBoth) {
  for (auto action : {MainWindowAction::OpenSettings, MainWindowAction::CheckUpdate}) {
    auto back = commands::main_window_action_from_json(commands::to_json(action));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, action);
  }
  EXPECT_EQ(base::json::write(commands::to_json(MainWindowAction::CheckUpdate)), R"("check_update")");
  // The first value is the enumerator's spelling, not the JSON name open_settings; the others are
  // not strings at all. Each error must list both accepted names.
  for (const base::json::Value& bad : {base::json::Value("OpenSettings"), base::json::Value(1), base::json::Value()}) {
    auto decoded = commands::main_window_action_from_json(bad);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("`open_settings`"), std::string::npos) << decoded.error();
    EXPECT_NE(decoded.error().find("`check_update`"), std::string::npos) << decoded.error();
  }
}

TEST(TrayIcon, TheShippedFileHoldsFiveBitmapsAndABadOneFallsBack) {
  const auto file = tray_icon_file();
  // Five square 32-bit images: a 6-byte header and five 16-byte entries make 86, and the images,
  // each a 40-byte header, pixels and a mask with rows padded to 4 bytes, take 1128, 1720, 2440,
  // 4264 and 6760. The total is 16398.
  EXPECT_EQ(file.size(), 16398u);
  auto images = read_ico(file);
  ASSERT_TRUE(images) << images.error();
  std::vector<std::uint32_t> sides;
  for (const auto& image : *images) {
    EXPECT_EQ(image.width, image.height);
    EXPECT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    sides.push_back(image.width);
  }
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 20, 24, 32, 40}));
  // Transparent corners, an opaque middle.
  const auto& big = images->back();
  EXPECT_EQ(big.rgba[3], 0);
  // Row 20, column 20 of the 40-pixel image: pixel 820, whose alpha is the last of its four bytes,
  // at index 3283.
  EXPECT_EQ(big.rgba[(20 * 40 + 20) * 4 + 3], 255);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> corrupt;
    const char* error;
  };
  // Offsets follow the icon layout. Byte 2 starts the file type, byte 6 is the first entry's
  // width, and the first bitmap begins at 86 with its bit depth 14 bytes in. Cutting at 100 keeps
  // the directory whole but ends inside that bitmap, so the error names image 1.
  const Case cases[] = {
      {"cut", [](auto& b) { b.resize(100); }, "image 1 lies outside the file"},
      {"type", [](auto& b) { b[2] = std::byte{2}; }, "not an icon file"},
      {"depth", [](auto& b) { b[86 + 14] = std::byte{8}; }, "image 1: bitmap has 8 bits per pixel"},
      {"size", [](auto& b) { b[6] = std::byte{17}; }, "image 1: bitmap of 16 x 16 does not match its entry of 17 x 16"},
      {"empty", [](auto& b) { b.clear(); }, "file shorter than the icon header"},
  };
  for (const auto& c : cases) {
    base::CapturedLines lines;
    // A fresh copy for each case, so one corruption does not carry over into the next.
    std::vector<std::byte> bytes(file.begin(), file.end());
    c.corrupt(bytes);
    auto decoded = read_ico(bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
    auto icon = tray_icon_bytes(bytes);
    EXPECT_EQ(tray_lines(lines),
              std::vector<std::string>{std::string("[tray] ⚠ tray.ico 解码失败，回落 default_window_icon: ") + c.error})
        << c.what;
    // What the icon gets is the default window icon, pixel for pixel.
    auto fallback = read_ico(std::as_bytes(std::span(icon)));
    ASSERT_TRUE(fallback) << fallback.error();
    ASSERT_EQ(fallback->size(), 1u);
    const main::Icon expected = main::default_window_icon();
    EXPECT_EQ((*fallback)[0].width, expected.width);
    EXPECT_EQ((*fallback)[0].rgba, std::vector<std::uint8_t>(expected.rgba.begin(), expected.rgba.end()));
  }
}

}  // namespace
}  // namespace voxella::app
