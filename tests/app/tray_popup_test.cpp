// The tray popup's native side: placement, the right click, the show handshake and its watchdog on
// a frozen clock, focus-loss hiding, the six command bodies as their rows call them, and the rule
// that every failure puts the native menu back. The popup page is a recording stand-in; window,
// tray and event calls are recorded through the popup's swappable operations.

#include "app/tray_popup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/commands/command_dispatcher.h"
#include "app/tray.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/sim/desktop.h"
#include "support/temp_folder.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using commands::MainWindowAction;
using framework::MouseButton;
namespace json = base::json;

// The upper limit of waits in real time. A passing test leaves them as soon as its condition
// holds, so only a failing one takes this long.
constexpr auto kRealWait = 10s;
// Copied word for word from the line the watchdog writes. Two tests check that it is absent, and
// after a change of wording on one side those checks would pass without proving anything.
constexpr std::string_view kTimeoutLine = "[tray-popup] renderer 展示握手超时，已恢复原生后备菜单";
constexpr std::string_view kRefused = "command is restricted to the tray popup";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- placement

TEST(TrayPopupGeometry, FollowsTheTaskbarSideClampsIntoTheWorkAreaAndSaturates) {
  // At scale 1 the popup is 336 by 496, stands 6 px from the icon and stays 8 px inside the work
  // area. First case: y = 1040 − 6 − 496 = 538 is above the limit 1032 − 8 − 496 and becomes 528;
  // x = 1812 − 168 = 1644 is cut to 1920 − 8 − 336 = 1576.
  struct Case {
    const char* name;
    // Rectangles are x, y, width, height. A work area of {60, 0, 1860, 1080} therefore ends at
    // 1920 and leaves a gap on the left only.
    PixelRect icon, monitor, work;
    double scale;
    TrayPopupGeometry expected;
  };
  // Where this rectangle is also passed as the work area there is no gap on any side, as with a
  // taskbar that hides itself.
  const PixelRect screen{0, 0, 1920, 1080};
  // Only 647 below the largest 32-bit signed value, so the offsets of a few thousand in the
  // saturation cases go past it, and past the smallest one when negated.
  constexpr double kBig = 2147483000.0;
  // A tie in numbers: the work area {40, 0, 1880, 1040} leaves 40 px on the left and 40 px at the
  // bottom, and left wins. Its x is 20 + 24 + 6 = 50, already inside the limit of 48, while y =
  // 1062 − 248 = 814 is cut to 536.
  const Case cases[] = {
      {"taskbar at the bottom", {1800, 1040, 24, 24}, screen, {0, 0, 1920, 1032}, 1, {1576, 528, 336, 496, TraySide::Bottom}},
      // Right of the icon, centred on it (y = 500 − 248), 8 px inside the work area.
      {"taskbar on the left", {20, 500, 24, 24}, screen, {60, 0, 1860, 1080}, 1, {68, 264, 336, 496, TraySide::Left}},
      {"taskbar on the left, icon near the top", {20, 10, 24, 24}, screen, {60, 0, 1860, 1080}, 1,
       {68, 8, 336, 496, TraySide::Left}},
      {"taskbar on the right", {1890, 500, 24, 24}, screen, {0, 0, 1860, 1080}, 1, {1516, 264, 336, 496, TraySide::Right}},
      {"taskbar at the top", {1800, 8, 24, 24}, screen, {0, 40, 1920, 1040}, 1, {1576, 48, 336, 496, TraySide::Top}},
      // Largest gap wins; equal gaps go left, right, top, bottom.
      {"left and bottom tie → left", {20, 1050, 24, 24}, screen, {40, 0, 1880, 1040}, 1,
       {50, 536, 336, 496, TraySide::Left}},
      {"top and bottom tie → top", {900, 10, 24, 24}, screen, {0, 30, 1920, 1020}, 1,
       {744, 40, 336, 496, TraySide::Top}},
      // No gap (auto-hide): the nearest edge; right and bottom both 20 px away → bottom.
      {"auto-hide, right/bottom tie", {1888, 1048, 24, 24}, screen, screen, 1, {1576, 546, 336, 496, TraySide::Bottom}},
      {"auto-hide, right strictly nearer", {1888, 600, 24, 24}, screen, screen, 1, {1546, 364, 336, 496, TraySide::Right}},
      {"auto-hide, left strictly nearest", {2, 600, 24, 24}, screen, screen, 1, {32, 364, 336, 496, TraySide::Left}},
      {"auto-hide, left equal to the top → not left", {2, 2, 24, 24}, screen, screen, 1, {8, 32, 336, 496, TraySide::Top}},
      {"a gap under 1 px is no gap", {1888, 600, 24, 24}, screen, {0, 0, 1920, 1079.5}, 1,
       {1546, 364, 336, 496, TraySide::Right}},
      {"work area smaller than the popup", {100, 100, 24, 24}, screen, {50, 60, 200, 300}, 1,
       {58, 68, 336, 496, TraySide::Right}},
      {"scale 2 doubles size, gap and inset", {3600, 2080, 48, 48}, {0, 0, 3840, 2160}, {0, 0, 3840, 2064}, 2,
       {3152, 1056, 672, 992, TraySide::Bottom}},
      {"scale NaN → 1", {1800, 1040, 24, 24}, screen, {0, 0, 1920, 1032}, kNaN, {1576, 528, 336, 496, TraySide::Bottom}},
      {"scale 0 → 1", {1800, 1040, 24, 24}, screen, {0, 0, 1920, 1032}, 0, {1576, 528, 336, 496, TraySide::Bottom}},
      {"scale −1 → 1", {1800, 1040, 24, 24}, screen, {0, 0, 1920, 1032}, -1, {1576, 528, 336, 496, TraySide::Bottom}},
      {"scale ∞ → 1", {1800, 1040, 24, 24}, screen, {0, 0, 1920, 1032}, std::numeric_limits<double>::infinity(),
       {1576, 528, 336, 496, TraySide::Bottom}},
      {"size clamped to u32", {0, 0, 1, 1}, screen, screen, 1e12,
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 4294967295u, 4294967295u,
        TraySide::Top}},
      {"near +2^31 → saturated", {kBig + 3000, kBig + 3000, 24, 24}, {kBig, kBig, 4000, 4000}, {kBig, kBig, 4000, 3952},
       1, {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 336, 496,
           TraySide::Bottom}},
      {"near −2^31 → saturated", {-kBig - 4000, -kBig - 4000, 24, 24}, {-kBig - 4100, -kBig - 4100, 100, 100},
       {-kBig - 4100, -kBig - 4052, 100, 52}, 1,
       {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), 336, 496,
        TraySide::Top}},
      {"NaN coordinates → 0", {kNaN, kNaN, 24, 24}, {kNaN, kNaN, 100, 100}, {kNaN, kNaN, 100, 100}, 1,
       {0, 0, 336, 496, TraySide::Bottom}},
  };
  for (const Case& c : cases) {
    // With scale 2 the distances double as well: y is the smaller of 2080 − 12 − 992 = 1076 and
    // 2064 − 16 − 992 = 1056.
    const TrayPopupGeometry g = tray_popup_geometry(c.icon, c.monitor, c.work, c.scale);
    EXPECT_EQ(g.x, c.expected.x) << c.name;
    EXPECT_EQ(g.y, c.expected.y) << c.name;
    EXPECT_EQ(g.width, c.expected.width) << c.name;
    EXPECT_EQ(g.height, c.expected.height) << c.name;
    EXPECT_EQ(g.side, c.expected.side) << c.name;
  }
}

// ---------------------------------------------------------------- the shell around the popup

// The framework's operations, each call recorded, any one made to fail by name. "reposition"
// fails only the move that follows a resize.
struct RecordingOps {
  // The watchdog calls the operations from a runtime thread while the test reads the records, so
  // both containers are used under this lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Keyed by operation name. A fault stays set for the life of the object, so each later call of
  // that operation fails too.
  std::map<std::string, std::string> faults;

  void fail(const std::string& op, std::string error) {
    std::lock_guard lock(mutex);
    faults[op] = std::move(error);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    // Empties the record, so the next call returns only what happened since.
    return std::exchange(calls, {});
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    // Matches by prefix because several entries carry their arguments, such as "set_size 336x496".
    // Unlike taken(), this leaves the record as it is.
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Records `call` under `op`; the fault's error when one is set.
  std::optional<std::string> note(const std::string& op, std::string call) {
    std::lock_guard lock(mutex);
    // Has to be read before the new call is appended, or the last entry would be the call itself.
    // The toggle moves the popup, resizes it and moves it again; only that second move follows a
    // set_size.
    const bool after_resize = !calls.empty() && calls.back().starts_with("set_size");
    calls.push_back(std::move(call));
    // The call is recorded before the fault is looked up, so a failed operation shows up in the
    // record as well.
    if (auto it = faults.find(op); it != faults.end()) return it->second;
    if (op == "set_position" && after_resize) {
      if (auto it = faults.find("reposition"); it != faults.end()) return it->second;
    }
    return std::nullopt;
  }

  // Wraps the framework's operations: note a call, return the fault if one is set, otherwise do
  // the actual work, so windows and tray really change. The lambdas keep a pointer to this object,
  // which therefore must not move or go away while they are in use.
  TrayPopupOps ops() {
    TrayPopupOps real = framework_tray_popup_ops();
    TrayPopupOps o = real;
    o.is_visible = [this, real](framework::Window& w) -> base::Result<bool> {
      if (auto e = note("is_visible", "is_visible")) return base::Err(*e);
      return real.is_visible(w);
    };
    // Covers the operations that take nothing but the window. Their name serves both as the
    // fault's key and as the recorded text.
    auto plain = [this](std::string op, std::function<base::Result<void>(framework::Window&)> f) {
      return [this, op, f](framework::Window& w) -> base::Result<void> {
        if (auto e = note(op, op)) return base::Err(*e);
        return f(w);
      };
    };
    o.show = plain("show", real.show);
    o.hide = plain("hide", real.hide);
    o.set_focus = plain("set_focus", real.set_focus);
    o.set_position = [this, real](framework::Window& w, framework::PhysicalPosition p) -> base::Result<void> {
      if (auto e = note("set_position", fmt::format("set_position {},{}", p.x, p.y))) return base::Err(*e);
      return real.set_position(w, p);
    };
    o.set_size = [this, real](framework::Window& w, framework::PhysicalSize s) -> base::Result<void> {
      if (auto e = note("set_size", fmt::format("set_size {}x{}", s.width, s.height))) return base::Err(*e);
      return real.set_size(w, s);
    };
    o.set_tray_menu = [this, real](framework::TrayIcon& t, std::optional<framework::Menu> m) -> base::Result<void> {
      if (auto e = note("set_tray_menu", m ? "set_tray_menu native" : "set_tray_menu none")) return base::Err(*e);
      return real.set_tray_menu(t, std::move(m));
    };
    o.emit = [this, real](framework::App& app, std::string_view event, json::Value payload) -> base::Result<void> {
      // The payload is written out as text for the record first, because the forwarding call below
      // moves it away.
      if (auto e = note("emit", fmt::format("emit {} {}", event, json::write(payload)))) return base::Err(*e);
      return real.emit(app, event, std::move(payload));
    };
    o.reload_page = [this, real](framework::App& app, std::string_view label) -> base::Result<void> {
      if (auto e = note("reload", fmt::format("reload {}", label))) return base::Err(*e);
      return real.reload_page(app, label);
    };
    // Only recorded, not passed on, so the simulated application goes on running and can be
    // inspected after a quit.
    o.quit = [this](framework::App&) { note("quit", "quit"); };
    return o;
  }
};

// The popup page as the program sees it: it hears each show request and each reload, and
// answers only when the test says so.
struct StandInPage {
  std::mutex mutex;
  // Request ids in the order the page heard them, filled by the event listener in PopupShell.
  std::vector<std::uint64_t> requests;
  std::size_t reloads = 0;

  std::uint64_t last() {
    std::lock_guard lock(mutex);
    // Zero means that no request has arrived; the first one carries id 1.
    return requests.empty() ? 0 : requests.back();
  }
  std::size_t reload_count() {
    std::lock_guard lock(mutex);
    return reloads;
  }
};

// A complete small program around the popup: simulated desktop, application, runtime, tray, a
// hidden main window and the popup itself. Tests act on it as the user does through right_click(),
// as the page does through call(), and read the effects from the windows, the recorder, the page
// and the log lines. The page starts out undeclared, so ready() comes before anything that should
// open the popup.
struct PopupShell {
  test_support::TempFolder root{"voxella-app-tray-popup-"};
  platform::sim::SimDesktop desktop{platform::sim::DesktopOptions{root.path()}};
  framework::App app;
  base::Runtime async{2, 2};
  std::shared_ptr<commands::TrayPopupState> state = std::make_shared<commands::TrayPopupState>();
  std::shared_ptr<commands::AppServices> services;
  RecordingOps recorder;
  StandInPage page;
  base::CapturedLines lines;

  explicit PopupShell(bool with_tray = true) {
    // The state, the services and the recorded operations are handed to the application before
    // tray and popup are created, so that creation and all later calls find them there.
    app.manage(state);
    services = std::make_shared<commands::AppServices>(runtime::make_runtime_channel().first);
    services->app_status = runtime::default_app_status();
    app.manage(services);
    app.manage(std::make_shared<TrayPopupOps>(recorder.ops()));
    // A monitor 1080 high with a work area of 1032 leaves 48 px for a taskbar at the bottom. That
    // gives the y of 528 = 1032 − 8 − 496 in the recorded positions.
    framework::Monitor m;
    m.name = "primary";
    m.size = {1920, 1080};
    m.work_size = {1920, 1032};
    m.primary = true;
    app.set_monitors({m});
    app.set_tray_ports(framework::TrayPorts{&desktop.tray(), &desktop.chrome()});
    framework::WindowOptions o;
    o.label = "main";
    o.visible = false;
    // An exception, because fatal gtest assertions cannot be used in a constructor.
    if (!app.create_window(o)) throw std::runtime_error("main not created");
    // Tests of a missing tray leave the icon out. They must not call native_menu_on() or
    // right_click(), which dereference it.
    if (with_tray) setup_tray(app, [this](framework::App& a) { return toggle_tray_popup(a, async); });
    create_tray_popup(app);
    // Plays the page's part: it notes the id of each show request and answers nothing until the
    // test calls show_ready.
    app.listen(std::string(kTrayPopupWillShow), [this](const framework::EventMessage& m) {
      std::lock_guard lock(page.mutex);
      page.requests.push_back(m.payload.find("requestId")->as_uint());
    });
    app.on_page_reload([this](const std::string& label) {
      // Reloads of other windows do not count.
      if (label != kTrayPopupLabel) return;
      std::lock_guard lock(page.mutex);
      ++page.reloads;
    });
    app.run_pending();
    // Drops the calls that the setup itself made, so the lists in the tests begin with their own
    // first action.
    recorder.taken();
  }
  // Members go away in reverse order, the recorder and the page before the runtime. A watchdog
  // still waiting there uses both, so the runtime is stopped first.
  ~PopupShell() { async.shutdown(); }

  std::shared_ptr<framework::Window> popup() { return app.get_window(kTrayPopupLabel); }
  std::shared_ptr<framework::Window> main() { return app.get_window("main"); }
  std::shared_ptr<framework::TrayIcon> tray() { return app.tray_by_id(kMainTrayId); }
  // The tests' sign of which mode the icon is in: with a menu set, a right click opens the native
  // menu; without one it reaches the popup toggle.
  bool native_menu_on() { return tray()->menu().has_value(); }

  // A page call through the command table: the error text, or "null" / the JSON answer.
  std::string call(std::string_view command, std::string_view args = "{}", std::string_view from = "tray-popup") {
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = std::string(args);
    // The raw text is always sent. Text that does not parse simply leaves the payload at its
    // default.
    if (auto parsed = json::parse(args)) request.payload = *parsed;
    request.window_label = std::string(from);
    request.webview_label = std::string(from);
    // Shared with the responder's callback, so an answer that comes after the wait below has given
    // up still finds a valid promise.
    auto promise = std::make_shared<std::promise<framework::InvokeAnswer>>();
    auto future = promise->get_future();
    framework::Responder responder([promise](framework::InvokeAnswer a) { promise->set_value(std::move(a)); });
    if (!commands::invoke_handler(app, async, request, responder)) return "not handled";
    if (future.wait_for(kRealWait) != std::future_status::ready) return "no answer";
    auto answer = future.get();
    // A command can queue window events, such as a focus change. They are delivered here, before
    // the caller looks at the windows.
    app.run_pending();
    return answer.ok ? json::write(answer.value) : answer.error;
  }
  std::string show_ready(std::uint64_t id) { return call("tray_popup_show_ready", fmt::format(R"({{"requestId":{}}})", id)); }

  void ready() { ASSERT_EQ(call("tray_popup_ready"), "null"); }
  // A user's right click on the icon in the simulated notification area, then its events.
  void right_click() {
    // Goes through the simulated notification area rather than the toggle function, so the choice
    // between the native menu and the popup is under test as well.
    ASSERT_TRUE(desktop.tray().click(tray()->native_window(), tray()->native_id(), platform::sim::TrayButton::Right));
    app.run_pending();
  }
  // Counts native menus opened since the desktop was made. Tests compare two readings to see
  // whether a click opened one.
  std::size_t native_menus_shown() { return desktop.tray().shown_menus().size(); }
  // A right click that opened a show request, and the page's answer to it.
  void open() {
    // Needs a page that is ready and a popup that is closed; with the popup open, the click would
    // hide it instead.
    right_click();
    ASSERT_EQ(show_ready(page.last()), "null");
    ASSERT_TRUE(popup()->is_visible());
  }
  void set_task_state(std::string current) {
    // The lock's result is checked before use, and the guard keeps the status locked until the
    // function returns.
    auto guard = services->app_status->write();
    ASSERT_TRUE(guard);
    (*guard)->current_state = std::move(current);
  }
  // Waits in real time until `done` holds (the watchdog runs on the async runtime).
  template <class F>
  bool eventually(F done) {
    // Uses the system's steady clock directly. A test's frozen clock does not move by itself and
    // could never reach the limit.
    const auto until = std::chrono::steady_clock::now() + kRealWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// ---------------------------------------------------------------- creation and the ready handshake

TEST(TrayPopup, CreatedOnceHiddenWithItsSettingsAndTheNativeMenuStaysUntilReady) {
  PopupShell shell;
  auto popup = shell.popup();
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->url().target, "tray-popup.html");
  EXPECT_EQ(popup->title(), "VOXELLA");
  EXPECT_EQ(popup->inner_size(), (framework::PhysicalSize{336, 496}));
  EXPECT_FALSE(popup->is_visible());
  EXPECT_FALSE(popup->is_focused());
  EXPECT_FALSE(popup->decorations());
  EXPECT_TRUE(popup->transparent());
  EXPECT_TRUE(popup->always_on_top());
  EXPECT_FALSE(popup->always_on_bottom());
  EXPECT_TRUE(popup->skip_taskbar());
  EXPECT_FALSE(popup->shadow());
  EXPECT_FALSE(popup->resizable());
  EXPECT_FALSE(popup->minimizable());
  EXPECT_FALSE(popup->maximizable());
  EXPECT_TRUE(shell.lines.contains("[tray-popup] 隐藏 WebView 已创建，等待 renderer ready"));
  // Simulated windows have no webview, so this step of the creation fails with a line, and the
  // popup is created all the same.
  EXPECT_TRUE(shell.lines.contains("[webview2] with_webview 调用失败，未能禁用加速键: the window has no webview"));

  // A second creation changes nothing: no second window, no second handler.
  create_tray_popup(shell.app);
  EXPECT_EQ(shell.app.get_window(kTrayPopupLabel), popup);

  // Before the page is ready a right click opens the native menu and the toggle does nothing.
  shell.right_click();
  EXPECT_EQ(shell.native_menus_shown(), 1u);
  // Not even the visibility query ran: until the page is ready, the toggle leaves before its first
  // operation.
  EXPECT_TRUE(shell.recorder.taken().empty());

  shell.ready();
  EXPECT_TRUE(shell.state->renderer_ready.load());
  // Being ready and having no native menu go together, since the menu would otherwise take the
  // right click.
  EXPECT_FALSE(shell.native_menu_on());
  shell.right_click();
  EXPECT_EQ(shell.native_menus_shown(), 1u);
  // The whole course of one opening. The simulated icon's centre is at 1732, so x = 1732 − 168 =
  // 1564, below the limit of 1576, and nothing is cut. The last entry only asks the page to
  // prepare; no "show" appears yet.
  EXPECT_EQ(shell.recorder.taken(), (std::vector<std::string>{"set_tray_menu none", "is_visible",
                                                               "set_position 1564,528", "set_size 336x496",
                                                               "set_position 1564,528",
                                                               R"(emit tray_popup_will_show {"requestId":1})"}));
  EXPECT_FALSE(shell.popup()->is_visible());  // only the page's answer shows it
  EXPECT_EQ(shell.show_ready(1), "null");
  EXPECT_TRUE(shell.popup()->is_visible());
  EXPECT_TRUE(shell.popup()->is_focused());
  EXPECT_EQ(shell.popup()->outer_position(), (framework::PhysicalPosition{1564, 528}));
}

TEST(TrayPopup, ReadyFailuresAreAnsweredAsTheyAreAndLeaveTheNativeMenu) {
  {
    PopupShell shell(false);
    // The page receives the error text unchanged, and the ready flag stays down because there is
    // no icon to take over.
    EXPECT_EQ(shell.call("tray_popup_ready"), "main tray not found");
    EXPECT_FALSE(shell.state->renderer_ready.load());
  }
  {
    PopupShell shell;
    // Removing the menu is the step that can fail, and the flag may rise only after it. A raised
    // flag beside a menu still on the icon would leave the two out of step.
    shell.recorder.fail("set_tray_menu", "menu busy");
    EXPECT_EQ(shell.call("tray_popup_ready"), "remove native tray fallback menu: menu busy");
    EXPECT_FALSE(shell.state->renderer_ready.load());
    EXPECT_TRUE(shell.native_menu_on());
  }
}

// ---------------------------------------------------------------- the show handshake

TEST(TrayPopup, OnlyThePendingRequestIsShownAndOnlyOnce) {
  PopupShell shell;
  // Before ready: null, nothing shown.
  EXPECT_EQ(shell.show_ready(1), "null");
  EXPECT_EQ(shell.recorder.count("show"), 0u);
  shell.ready();

  // A second right click while the page prepares cancels the first request: success, nothing
  // pending, and the page's late answer shows nothing.
  shell.right_click();
  const std::uint64_t first = shell.page.last();
  shell.right_click();
  // Two dereferences: the first opens the lock's result, the second the guard, which leaves the
  // optional id itself.
  EXPECT_EQ(**shell.state->pending_show_request.lock(), std::nullopt);
  // The cancelling click sends the page no event, so the last id it heard is still the first one.
  EXPECT_EQ(shell.page.last(), first);
  EXPECT_EQ(shell.show_ready(first), "null");
  EXPECT_FALSE(shell.popup()->is_visible());

  // Two requests: the older answers null, the newer is shown and focused.
  shell.right_click();
  const std::uint64_t older = shell.page.last();
  // A right click with a request pending would cancel it, as above. Clearing the slot by hand is
  // what lets a second request be issued.
  shell.state->pending_show_request.lock().value()->reset();  // as after an answer that never came
  shell.right_click();
  const std::uint64_t newer = shell.page.last();
  // Ids only grow, which is how a late answer to an older request is told from the current one.
  ASSERT_GT(newer, older);
  EXPECT_EQ(shell.show_ready(older), "null");
  EXPECT_FALSE(shell.popup()->is_visible());
  EXPECT_EQ(shell.show_ready(newer), "null");
  EXPECT_TRUE(shell.popup()->is_visible());
  EXPECT_TRUE(shell.popup()->is_focused());

  // The same id again: null and no second show.
  const std::size_t shows = shell.recorder.count("show");
  // An id is used up by its first answer; a page that answers twice cannot show the popup again or
  // take the focus back.
  EXPECT_EQ(shell.show_ready(newer), "null");
  EXPECT_EQ(shell.recorder.count("show"), shows);
}

TEST(TrayPopup, AnUnansweredRequestBringsTheNativeMenuBackAtFiveSecondsAndThePageIsReloadedOnce) {
  base::FrozenClock clock;
  PopupShell shell;
  shell.ready();
  shell.right_click();
  const std::uint64_t id = shell.page.last();
  // One millisecond short of the 5000 the watchdog waits. The real pause after it gives a watchdog
  // that fires early the time to be noticed.
  clock.advance(4999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(shell.lines.contains(kTimeoutLine));
  EXPECT_TRUE(shell.state->renderer_ready.load());
  clock.advance(1ms);
  // Waits for the reload because it comes last: the line, the cleared flag and the native menu are
  // in place by then and need no wait of their own.
  ASSERT_TRUE(shell.eventually([&] { return shell.page.reload_count() == 1; }));
  EXPECT_TRUE(shell.lines.contains(kTimeoutLine));
  EXPECT_FALSE(shell.state->renderer_ready.load());
  EXPECT_TRUE(shell.native_menu_on());

  // The late answer finds nothing; the next right click opens the native menu.
  EXPECT_EQ(shell.show_ready(id), "null");
  EXPECT_FALSE(shell.popup()->is_visible());
  const std::size_t menus = shell.native_menus_shown();
  shell.right_click();
  EXPECT_EQ(shell.native_menus_shown(), menus + 1);

  // The reloaded page declares itself again and the popup is back.
  shell.ready();
  shell.recorder.taken();
  shell.right_click();
  EXPECT_EQ(shell.recorder.count("emit tray_popup_will_show"), 1u);
  // Still the one reload from the timeout: declaring ready and opening again does not cause
  // another.
  EXPECT_EQ(shell.page.reload_count(), 1u);
}

TEST(TrayPopup, AnAnswerJustInTimeIsShownAndTheWatchdogStaysQuiet) {
  base::FrozenClock clock;
  PopupShell shell;
  shell.ready();
  shell.right_click();
  clock.advance(4999ms);
  EXPECT_EQ(shell.show_ready(shell.page.last()), "null");
  EXPECT_TRUE(shell.popup()->is_visible());
  EXPECT_TRUE(shell.popup()->is_focused());
  // Moves well past the five seconds, so a watchdog that does not check whether its request was
  // already answered would act now.
  clock.advance(1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shell.lines.contains(kTimeoutLine));
  EXPECT_TRUE(shell.state->renderer_ready.load());
  EXPECT_FALSE(shell.native_menu_on());
  EXPECT_EQ(shell.page.reload_count(), 0u);
}

// The answer and the watchdog both have to take the same pending id, and only one can succeed.
// Each round lets them race and then accepts either outcome, provided that it is complete: popup
// shown and no reload, or native menu back and one reload.
TEST(TrayPopup, TheAnswerAndTheWatchdogInOneInstantNeverBothAct) {
  base::FrozenClock clock;
  PopupShell shell;
  constexpr int kRounds = 20;
  int shown = 0;
  int timed_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A round that the watchdog won has cleared the flag, so the page declares itself again as
    // after its reload.
    if (!shell.state->renderer_ready.load()) shell.ready();
    // A popup left open by the previous round would turn the next right click into a hide, and no
    // request would be made.
    if (shell.popup()->is_visible()) {
      ASSERT_TRUE(shell.popup()->hide());
    }
    // Events of the hide are delivered before the focus-loss time is cleared. In the other order
    // they could set it again, and since the clock stands still the next right click would be
    // ignored.
    shell.app.run_pending();
    **shell.state->last_focus_loss.lock() = std::nullopt;
    const std::size_t reloads = shell.page.reload_count();
    shell.right_click();
    const std::uint64_t id = shell.page.last();
    clock.advance(5s);  // the watchdog wakes now, on its own thread, while the page answers
    EXPECT_EQ(shell.show_ready(id), "null");
    const bool visible = shell.popup()->is_visible();
    // The watchdog either gave up (a reload follows) or found the request taken; let it finish.
    if (visible) {
      // If the answer won, there is nothing to wait for, so the watchdog simply gets some time to
      // do wrong.
      std::this_thread::sleep_for(20ms);
    } else {
      ASSERT_TRUE(shell.eventually([&] { return shell.page.reload_count() == reloads + 1; }));
    }
    const bool gave_up = shell.page.reload_count() == reloads + 1;
    EXPECT_NE(visible, gave_up) << "round " << round;
    // The icon has to agree with the outcome: native menu on after a timeout, off after a shown
    // popup.
    EXPECT_EQ(shell.native_menu_on(), gave_up) << "round " << round;
    shown += visible ? 1 : 0;
    timed_out += gave_up ? 1 : 0;
  }
  // How the rounds divide depends on thread timing, so only the sum is checked.
  EXPECT_EQ(shown + timed_out, kRounds);
}

// ---------------------------------------------------------------- focus loss

TEST(TrayPopup, AFocusLossHidesThePopupAndKeepsTheSameClickFromReopeningIt) {
  base::FrozenClock clock;
  PopupShell shell;
  shell.ready();
  // Both sides of the limit: a click 350 ms after the focus loss still counts as the one that
  // caused it, and at 351 ms it opens the popup.
  for (auto [after, opens] : {std::pair{350ms, false}, std::pair{351ms, true}}) {
    shell.open();
    shell.app.focus_elsewhere();
    shell.app.run_pending();
    EXPECT_FALSE(shell.popup()->is_visible());
    clock.advance(after);
    // Drops the calls of opening and hiding, so only those of the click under test remain.
    shell.recorder.taken();
    shell.right_click();
    const std::vector<std::string> opened{"is_visible", "set_position 1564,528", "set_size 336x496",
                                          "set_position 1564,528"};
    auto calls = shell.recorder.taken();
    if (opens) {
      ASSERT_EQ(calls.size(), 5u) << after.count();
      EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), opened);
      EXPECT_TRUE(calls[4].starts_with("emit tray_popup_will_show"));
      ASSERT_EQ(shell.show_ready(shell.page.last()), "null");
    } else {
      // The click ends after the visibility query: no move, no request to the page, and the popup
      // stays closed.
      EXPECT_EQ(calls, std::vector<std::string>{"is_visible"}) << after.count();
      EXPECT_FALSE(shell.popup()->is_visible());
    }
  }
  // A right click on an open popup that kept the focus hides it.
  shell.right_click();
  EXPECT_FALSE(shell.popup()->is_visible());
  EXPECT_TRUE(shell.state->renderer_ready.load());
}

TEST(TrayPopup, AFailedFocusLossHideOrADestroyedPopupPutsTheNativeMenuBack) {
  {
    PopupShell shell;
    shell.ready();
    shell.open();
    // Set only after open(), so that the failing hide is the one caused by the focus loss.
    shell.recorder.fail("hide", "refused");
    shell.app.focus_elsewhere();
    shell.app.run_pending();
    // No caller waits for the result of a focus event, so the failure goes into a line and the
    // native menu takes over.
    EXPECT_TRUE(shell.lines.contains("[tray-popup] 失焦隐藏失败，原生降级结果: hide tray popup after focus loss: refused"));
    EXPECT_TRUE(shell.native_menu_on());
    EXPECT_FALSE(shell.state->renderer_ready.load());
  }
  {
    PopupShell shell;
    shell.ready();
    // A popup destroyed from outside can no longer answer, so its handler falls back in the same
    // way as after a failed call.
    ASSERT_TRUE(shell.popup()->destroy());
    shell.app.run_pending();
    EXPECT_TRUE(shell.native_menu_on());
    EXPECT_FALSE(shell.state->renderer_ready.load());
  }
  {
    PopupShell shell;
    shell.ready();
    // Without the stored menu there is nothing to put back, and the destroy handler can only write
    // why.
    shell.state->fallback_menu.lock().value()->reset();
    ASSERT_TRUE(shell.popup()->destroy());
    shell.app.run_pending();
    EXPECT_TRUE(shell.lines.contains("[tray-popup] 销毁后恢复原生后备菜单失败: native tray fallback menu unavailable"));
  }
}

// ---------------------------------------------------------------- the command bodies

TEST(TrayPopupCommands, OpenMainSettingsUpdateAndQuitDoWhatThePopupAsks) {
  {
    // Open main while it is minimised: popup hidden, main back in front.
    PopupShell shell;
    shell.ready();
    shell.open();
    // The main window is created hidden; it is shown and minimised here so that the command has
    // both to undo and to bring it forward.
    ASSERT_TRUE(shell.main()->show());
    ASSERT_TRUE(shell.main()->minimize());
    EXPECT_EQ(shell.call("tray_popup_open_main"), "null");
    EXPECT_FALSE(shell.popup()->is_visible());
    EXPECT_FALSE(shell.main()->is_minimized());
    EXPECT_TRUE(shell.main()->is_visible());
    EXPECT_TRUE(shell.main()->is_focused());
    EXPECT_FALSE(shell.native_menu_on());
  }
  {
    // Settings: popup hidden, one pending action.
    PopupShell shell;
    shell.ready();
    shell.open();
    EXPECT_EQ(shell.call("tray_popup_request_main_action", R"({"action":"open_settings"})"), "null");
    // Asked twice before the main window looks: the slot holds a single action, so the first
    // consume below returns it and the second finds nothing.
    EXPECT_EQ(shell.call("tray_popup_request_main_action", R"({"action":"open_settings"})"), "null");
    EXPECT_FALSE(shell.popup()->is_visible());
    EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).value(),
              MainWindowAction::OpenSettings);
    EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).value(), std::nullopt);
  }
  {
    // An update check during a task is refused as it is: popup open, rich menu kept.
    PopupShell shell;
    shell.ready();
    shell.open();
    shell.set_task_state("recording");
    // The refusal comes before the popup is touched and is no failure of the popup, so neither the
    // ready flag nor the icon's menu changes.
    EXPECT_EQ(shell.call("tray_popup_request_main_action", R"({"action":"check_update"})"),
              "check update is unavailable while a task is active");
    EXPECT_TRUE(shell.popup()->is_visible());
    EXPECT_FALSE(shell.native_menu_on());
    EXPECT_TRUE(shell.state->renderer_ready.load());
    shell.set_task_state("idle");
    EXPECT_EQ(shell.call("tray_popup_request_main_action", R"({"action":"check_update"})"), "null");
    EXPECT_FALSE(shell.popup()->is_visible());
    EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).value(),
              MainWindowAction::CheckUpdate);
  }
  {
    // Quit: hidden (a refused hide is ignored), the bounded quit started, success.
    PopupShell shell;
    shell.ready();
    shell.open();
    EXPECT_EQ(shell.call("hide_tray_popup"), "null");
    EXPECT_FALSE(shell.popup()->is_visible());
    // Set after the successful hide above, so it strikes the hide that belongs to the quit.
    shell.recorder.fail("hide", "refused");
    shell.recorder.taken();
    EXPECT_EQ(shell.call("tray_popup_quit"), "null");
    // Hide is tried and refused, quit follows regardless. No set_tray_menu call stands in the
    // list, so the refused hide did not trigger the fallback.
    EXPECT_EQ(shell.recorder.taken(), (std::vector<std::string>{"hide", "quit"}));
    EXPECT_FALSE(shell.native_menu_on());
  }
}

// One operation failing at a time, in the toggle or a body: its text, the native menu back on the
// icon, ready cleared; the toggle's failures also reload the page once.
TEST(TrayPopupCommands, EveryFailureAfterTheChecksPutsTheNativeMenuBackFirst) {
  // The way by which the failing operation is reached: the toggle on a closed or an open popup,
  // the page's answer, or one of the page's commands.
  enum class Via { RightClick, OpenClick, ShowReady, Hide, OpenMain, Settings };
  struct Case {
    // The key under which RecordingOps looks up the fault; the same "hide" yields two different
    // texts, depending on the way in.
    const char* op;
    Via via;
    std::string expected;
  };
  const std::string kBoom = "boom";
  const Case cases[] = {
      {"is_visible", Via::RightClick, "query tray popup visibility: boom"},
      {"hide", Via::OpenClick, "hide visible tray popup: boom"},
      {"set_position", Via::RightClick, "position tray popup: boom"},
      {"set_size", Via::RightClick, "resize tray popup: boom"},
      {"reposition", Via::RightClick, "reposition tray popup: boom"},
      {"emit", Via::RightClick, "refresh tray popup: boom"},
      {"show", Via::ShowReady, "show tray popup: boom"},
      {"set_focus", Via::ShowReady, "focus tray popup: boom"},
      {"hide", Via::Hide, "hide tray popup: boom"},
      {"hide", Via::OpenMain, "hide tray popup: boom"},
      {"hide", Via::Settings, "hide tray popup: boom"},
  };
  // Runs the eleven cases twice, the second time with a tray that also refuses the native menu, so
  // the error text has to name both failures.
  for (bool restore_fails : {false, true}) {
    for (const Case& c : cases) {
      PopupShell shell;
      // Has to precede the faults: declaring ready calls set_tray_menu, and opening uses the very
      // operations that are about to fail.
      shell.ready();
      if (c.via == Via::OpenClick || c.via == Via::Hide || c.via == Via::OpenMain || c.via == Via::Settings) {
        shell.open();
      }
      if (c.via == Via::ShowReady) shell.right_click();
      shell.recorder.fail(c.op, kBoom);
      if (restore_fails) shell.recorder.fail("set_tray_menu", "tray gone");
      // With both failing, a hide reads "hide tray popup: boom; restore native tray fallback menu:
      // tray gone".
      const std::string expected =
          c.expected + (restore_fails ? "; restore native tray fallback menu: tray gone" : "");
      const bool toggle = c.via == Via::RightClick || c.via == Via::OpenClick;
      switch (c.via) {
        case Via::RightClick:
        case Via::OpenClick:
          shell.right_click();
          // A right click has no caller to answer, so the toggle's error is written as a line; the
          // page's commands return theirs.
          EXPECT_TRUE(shell.lines.contains("[tray-popup] 右键切换失败，已尝试恢复原生菜单: " + expected)) << c.op;
          break;
        case Via::ShowReady:
          EXPECT_EQ(shell.show_ready(shell.page.last()), expected) << c.op;
          // By then the popup has already been shown, so the fallback has to hide it again.
          // Otherwise it would stay open without focus beside the native menu.
          if (std::string_view(c.op) == "set_focus") {
            EXPECT_FALSE(shell.popup()->is_visible());
          }
          break;
        case Via::Hide:
          EXPECT_EQ(shell.call("hide_tray_popup"), expected);
          break;
        case Via::OpenMain:
          EXPECT_EQ(shell.call("tray_popup_open_main"), expected);
          EXPECT_TRUE(shell.main()->is_visible());  // the restore still ran
          break;
        case Via::Settings:
          EXPECT_EQ(shell.call("tray_popup_request_main_action", R"({"action":"open_settings"})"), expected);
          // The action is stored although the hide failed, so the main window still carries out
          // what the user chose.
          EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).value(),
                    MainWindowAction::OpenSettings);
          break;
      }
      EXPECT_EQ(shell.native_menu_on(), !restore_fails) << c.op;
      // Cleared even when the menu could not be put back, so the popup never counts as ready after
      // a failure.
      EXPECT_FALSE(shell.state->renderer_ready.load()) << c.op;
      EXPECT_EQ(**shell.state->pending_show_request.lock(), std::nullopt) << c.op;
      // The toggle's failures reload the page in both passes, also when the restore fails; a
      // command's failure leaves the page running.
      EXPECT_EQ(shell.page.reload_count(), toggle ? 1u : 0u) << c.op;
    }
  }
}

// The command does not stop at the first error: the popup's hide and the main window's show are
// both tried, and the two texts are joined in that order.
TEST(TrayPopupCommands, OpenMainJoinsTheHideAndTheRestoreFailures) {
  PopupShell shell;
  shell.ready();
  shell.open();
  shell.recorder.fail("hide", "hidden already");
  shell.main()->set_fault(framework::WindowFault::Show, "no desktop");
  EXPECT_EQ(shell.call("tray_popup_open_main"), "hide tray popup: hidden already; show: no desktop");
  EXPECT_TRUE(shell.native_menu_on());
}

// Exercises the slot by itself, without an application. A wrong id must leave the pending one in
// place, here 7 after asking for 6, or an outdated answer would cancel the current request.
TEST(TrayPopupCommands, ThePendingRequestIsTakenOnlyWhenItMatches) {
  commands::TrayPopupState state;
  EXPECT_FALSE(take_pending_show_request(state, 1).value());
  **state.pending_show_request.lock() = 7;
  EXPECT_FALSE(take_pending_show_request(state, 6).value());
  EXPECT_EQ(**state.pending_show_request.lock(), 7u);
  EXPECT_TRUE(take_pending_show_request(state, 7).value());
  EXPECT_EQ(**state.pending_show_request.lock(), std::nullopt);
  EXPECT_FALSE(take_pending_show_request(state, 7).value());
  try {
    // The exception unwinds while the guard is held, which marks the lock as poisoned. From then
    // on the function returns an error instead of trusting the stored value.
    auto guard = state.pending_show_request.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(take_pending_show_request(state, 7).error(), "tray show-request lock poisoned");
}

TEST(TrayPopupCommands, TheNativeMenuRestoreNamesWhatIsMissing) {
  {
    // An application without the popup's state: the restore fails first of all for that reason,
    // and the combined helper appends its text to "x".
    framework::App app;
    EXPECT_EQ(restore_native_tray_menu(app).error(), "tray popup state unavailable");
    EXPECT_EQ(fail_and_restore_native_menu(app, "x"), "x; tray popup state unavailable");
  }
  PopupShell shell;
  shell.ready();
  **shell.state->pending_show_request.lock() = 3;
  ASSERT_TRUE(restore_native_tray_menu(shell.app));
  // The restore does more than set the menu: it also clears the ready flag and the pending
  // request, so a late answer from the page cannot open the popup.
  EXPECT_FALSE(shell.state->renderer_ready.load());
  EXPECT_EQ(**shell.state->pending_show_request.lock(), std::nullopt);
  EXPECT_TRUE(shell.native_menu_on());
  // A restore that succeeds adds nothing to the caller's text, and calling it with the menu
  // already on is no error.
  EXPECT_EQ(fail_and_restore_native_menu(shell.app, "x"), "x");
  shell.state->fallback_menu.lock().value()->reset();
  EXPECT_EQ(restore_native_tray_menu(shell.app).error(), "native tray fallback menu unavailable");
}

// ---------------------------------------------------------------- the rows' refusals

TEST(TrayPopupCommands, OtherWindowsAreRefusedAndChangeNothing) {
  PopupShell shell;
  shell.ready();
  // Leaves a request pending on purpose, so the table below can offer a matching id and the
  // refusal cannot be mistaken for a wrong one.
  shell.right_click();
  const std::uint64_t id = shell.page.last();
  shell.recorder.taken();
  const std::string show_args = fmt::format(R"({{"requestId":{}}})", id);
  // The popup's six commands, each with arguments that would be accepted if the popup itself sent
  // them.
  const std::pair<const char*, std::string> commands_[] = {
      {"tray_popup_ready", "{}"},
      {"tray_popup_show_ready", show_args},
      {"hide_tray_popup", "{}"},
      {"tray_popup_open_main", "{}"},
      {"tray_popup_request_main_action", R"({"action":"open_settings"})"},
      {"tray_popup_quit", "{}"},
  };
  // Only the first of these exists as a window in the shell; the request carries just the label,
  // and the refusal depends on that.
  for (const char* from : {"main", "capsule", "result-card", "agent-card"}) {
    for (const auto& [command, args] : commands_) {
      EXPECT_EQ(shell.call(command, args, from), kRefused) << command << " from " << from;
    }
  }
  EXPECT_TRUE(shell.recorder.taken().empty());
  EXPECT_TRUE(shell.state->renderer_ready.load());
  // The valid id was offered by four foreign windows and is still pending, so none of them used it
  // up.
  EXPECT_EQ(**shell.state->pending_show_request.lock(), id);
  EXPECT_FALSE(shell.native_menu_on());
  EXPECT_FALSE(shell.popup()->is_visible());
  EXPECT_FALSE(shell.main()->is_visible());
  EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).value(), std::nullopt);

  // Arguments are read strictly: an action that is not one of the two names, a negative or
  // fractional id.
  shell.right_click();  // cancels the request left pending above
  shell.open();
  // Action names are matched with their case, and the error names both accepted ones. It arises
  // before the command's body runs, so the popup stays open and nothing is pending.
  EXPECT_EQ(shell.call("tray_popup_request_main_action", R"({"action":"Open_settings"})"),
            "invalid args `action` for command `tray_popup_request_main_action`: unknown variant `Open_settings`, "
            "expected `open_settings` or `check_update`");
  EXPECT_TRUE(shell.popup()->is_visible());
  EXPECT_EQ(consume_pending_main_window_action(*shell.state, shell.services.get()).value(), std::nullopt);
  for (const char* bad : {R"({"requestId":-1})", R"({"requestId":1.5})", R"({"requestId":"1"})", "{}"}) {
    EXPECT_TRUE(shell.call("tray_popup_show_ready", bad).starts_with("invalid args `requestId`")) << bad;
  }
  EXPECT_TRUE(shell.popup()->is_visible());
  // The largest 64-bit id still reads as a number. It matches no pending request, so the answer is
  // null rather than an argument error.
  EXPECT_EQ(shell.show_ready(std::numeric_limits<std::uint64_t>::max()), "null");
}

}  // namespace
}  // namespace voxella::app
