/*
 * Puts an icon with a native menu in the system tray and turns clicks and menu picks into work on
 * the main window. setup_tray builds the menu, stores a shared copy in TrayPopupState for the
 * popup code to put back, and registers handlers that ignore other trays. A left click or the show
 * item goes straight to restore_main_window; settings and update picks first write one pending
 * action into TrayPopupState, then restore the window and emit an event.
 * consume_pending_main_window_action later empties that slot, checking the runtime state again for
 * an update check. Failed clicks and picks are logged.
 */
#include "app/tray.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ico_file.h"
#include "app/quit.h"
#include "base/log.h"
#include "main/capability_table.h"
#include "main/default_icon.h"

namespace voxella::app {
namespace {

using commands::AppServices;
using commands::MainWindowAction;
using commands::TrayPopupState;

constexpr std::string_view kItemFailedLine = "[tray] 创建菜单项 `{}` 失败: {}";
constexpr std::string_view kMenuFailedLine = "[tray] 构建菜单失败: {}";
constexpr std::string_view kSaveFallbackFailedLine = "[tray] 保存 Windows 原生后备菜单失败: {}";
constexpr std::string_view kIconFallbackLine = "[tray] ⚠ tray.ico 解码失败，回落 default_window_icon: {}";
constexpr std::string_view kTrayFailedLine = "[tray] ⚗ 托盘初始化失败: {}";
constexpr std::string_view kTrayReadyLine = "[tray] 系统托盘已初始化（Windows 四项原生后备菜单）";
constexpr std::string_view kMenuActionFailedLine = "[tray] 菜单动作 `{}` 失败: {}";
constexpr std::string_view kLeftClickFailedLine = "[tray] 左键恢复主窗口失败: {}";
constexpr std::string_view kRightClickFailedLine = "[tray-popup] 右键切换失败，已尝试恢复原生菜单: {}";

// The one current_state value that lets an update check through; any other text counts as an
// active task.
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kShowId = "show";
constexpr std::string_view kSettingsId = "settings";
constexpr std::string_view kCheckUpdateId = "check_update";
constexpr std::string_view kQuitId = "quit";

struct FixedItem {
  std::string_view id;
  std::string_view text;
};
// The array order is the menu order. The ids must stay the constants that on_tray_menu_event
// compares with, or a pick would do nothing.
constexpr std::array<FixedItem, 4> kItems{{
    {kShowId, "打开 VOXELLA"},
    {kSettingsId, "设置"},
    {kCheckUpdateId, "检查更新"},
    {kQuitId, "退出 VOXELLA"},
}};

constexpr std::string_view kMainNotFound = "main window not found";
constexpr std::string_view kStateUnavailable = "tray popup state unavailable";
constexpr std::string_view kServicesUnavailable = "app services unavailable";
constexpr std::string_view kTaskActive = "check update is unavailable while a task is active";

base::Result<framework::MenuItem> make_menu_item(const FixedItem& fixed) {
  if (fixed.id.empty()) return base::Err("menu item id is empty");
  if (fixed.text.empty()) return base::Err("menu item text is empty");
  return framework::MenuItem{std::string(fixed.id), std::string(fixed.text), framework::MenuItem::Kind::Normal, true,
                             false};
}

// Menu ids are what a pick reports: two items with one id could not be told apart.
base::Result<framework::Menu> make_menu(std::vector<framework::MenuItem> items) {
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (!seen.insert(item.id).second) return base::Err(fmt::format("duplicate menu item id `{}`", item.id));
  }
  return framework::Menu{std::move(items)};
}

// A missing status object and a lock that cannot be read both become errors, so callers refuse an
// update check rather than take an unknown state for idle.
base::Result<std::string> read_app_state(const AppServices& services) {
  if (!services.app_status) return base::Err(fmt::format("read app state: {}", base::kPoisonedLockText));
  auto status = services.app_status->read();
  if (!status) return base::Err(fmt::format("read app state: {}", status.error()));
  return (*status)->current_state;
}

}  // namespace

// Decoding serves only as a check: on success the file's own bytes are returned unchanged, not a
// re-encoded image.
std::vector<std::uint8_t> tray_icon_bytes(std::span<const std::byte> file) {
  if (auto decoded = read_ico(file); decoded) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(file.data());
    return {first, first + file.size()};
  } else {
    base::log_linef(fmt::runtime(kIconFallbackLine), decoded.error());
  }
  const main::Icon fallback = main::default_window_icon();
  return write_ico(IcoImage{fallback.width, fallback.height, {fallback.rgba.begin(), fallback.rgba.end()}});
}

base::Result<framework::Menu> build_tray_menu() {
  std::vector<framework::MenuItem> items;
  for (const FixedItem& fixed : kItems) {
    auto item = make_menu_item(fixed);
    if (!item) return base::Err(fmt::format(fmt::runtime(kItemFailedLine), fixed.id, item.error()));
    items.push_back(std::move(*item));
  }
  auto menu = make_menu(std::move(items));
  if (!menu) return base::Err(fmt::format(fmt::runtime(kMenuFailedLine), menu.error()));
  return menu;
}

// The order matters: the menu is shared with the popup code before it is moved into the options,
// and both handlers are registered before the icon exists, so an early click finds them. Only a
// failed menu or a failed icon ends the set-up; a fallback copy that cannot be saved is logged and
// the tray is still made.
void setup_tray(framework::App& app, TrayPopupToggle toggle) {
  auto menu = build_tray_menu();
  if (!menu) {
    base::log_line(menu.error());
    return;
  }
  if (auto state = app.try_state<TrayPopupState>()) {
    auto slot = state->fallback_menu.lock();
    if (!slot) {
      base::log_linef(fmt::runtime(kSaveFallbackFailedLine), commands::kFallbackMenuPoisoned);
    } else {
      **slot = std::make_shared<const framework::Menu>(*menu);
    }
  }
  framework::TrayOptions options;
  options.id = std::string(kMainTrayId);
  options.tooltip = std::string(kMainTrayTooltip);
  options.menu = std::move(*menu);
  // A left click restores the main window in on_tray_icon_event, so the menu must not open on it
  // as well.
  options.menu_on_left_click = false;
  options.icon = tray_icon_bytes(tray_icon_file());

  // Both handlers keep a reference to `app`, which must outlive them. They receive events of any
  // tray, hence the id check.
  app.on_menu_event([&app](framework::TrayIcon& tray, const framework::MenuEvent& event) {
    if (tray.id() == kMainTrayId) on_tray_menu_event(app, event);
  });
  app.on_tray_icon_event(
      [&app, toggle = std::move(toggle)](framework::TrayIcon& tray, const framework::TrayIconEvent& event) {
        if (tray.id() == kMainTrayId) on_tray_icon_event(app, event, toggle);
      });
  if (auto tray = app.create_tray(std::move(options)); !tray) {
    base::log_linef(fmt::runtime(kTrayFailedLine), tray.error());
    return;
  }
  base::log_line(kTrayReadyLine);
}

// An id that matches no branch leaves `done` at Ok, so it is ignored without a log line.
void on_tray_menu_event(framework::App& app, const framework::MenuEvent& event) {
  base::Result<void> done = base::Ok();
  if (event.id == kShowId) {
    done = restore_main_window(app);
  } else if (event.id == kSettingsId) {
    done = queue_main_window_action(app, MainWindowAction::OpenSettings);
  } else if (event.id == kCheckUpdateId) {
    done = request_update_check(app);
  } else if (event.id == kQuitId) {
    quit_app(app);
  }
  if (!done) base::log_linef(fmt::runtime(kMenuActionFailedLine), event.id, done.error());
}

void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event, const TrayPopupToggle& toggle) {
  // Acting only on the button's release keeps one click from running the action twice, once on the
  // press and once on the release.
  if (event.kind != framework::TrayIconEvent::Kind::Click || event.state != framework::ButtonState::Up) return;
  if (event.button == framework::MouseButton::Left) {
    if (auto done = restore_main_window(app); !done) base::log_linef(fmt::runtime(kLeftClickFailedLine), done.error());
  } else if (event.button == framework::MouseButton::Right && toggle) {
    // Without a popup the native menu, still on the icon, is what the right click opens.
    if (auto done = toggle(app); !done) base::log_linef(fmt::runtime(kRightClickFailedLine), done.error());
  }
}

base::Result<void> restore_main_window(framework::App& app) {
  auto window = app.get_window(main::kMainLabel);
  if (!window) return base::Err(std::string(kMainNotFound));
  std::vector<std::string> failures;
  if (auto r = window->unminimize(); !r) failures.push_back(fmt::format("unminimize: {}", r.error()));
  if (auto r = window->show(); !r) failures.push_back(fmt::format("show: {}", r.error()));
  if (auto r = window->set_focus(); !r) failures.push_back(fmt::format("set_focus: {}", r.error()));
  if (failures.empty()) return base::Ok();
  return base::Err(fmt::format("{}", fmt::join(failures, "; ")));
}

// The slot holds a single action, so a newer one replaces one that was not fetched yet. The action
// is stored before the event goes out, because a page that reacts at once must already find it.
// The slot's lock ends with the inner block and is not held during the window calls or the emit.
base::Result<void> queue_main_window_action(framework::App& app, MainWindowAction action) {
  auto state = app.try_state<TrayPopupState>();
  if (!state) return base::Err(std::string(kStateUnavailable));
  {
    auto slot = state->pending_main_window_action.lock();
    if (!slot) return base::Err(std::string(commands::kPendingActionPoisoned));
    **slot = action;
  }
  // The event is emitted even when the window could not be restored. An error from here on does
  // not take the action back: it stays in the slot and can still be fetched.
  auto restored = restore_main_window(app);
  auto notified = app.emit_to(main::kMainLabel, kMainWindowActionPending, base::json::Value());
  if (restored && notified) return base::Ok();
  if (restored) return base::Err(fmt::format("notify main window: {}", notified.error()));
  if (notified) return restored;
  return base::Err(fmt::format("{}; notify main window: {}", restored.error(), notified.error()));
}

// The state is read before anything is queued, so a refusal leaves an action already waiting in
// the slot untouched and does not bring the main window forward.
base::Result<void> request_update_check(framework::App& app) {
  auto services = app.try_state<AppServices>();
  if (!services) return base::Err(std::string(kServicesUnavailable));
  auto current = read_app_state(*services);
  if (!current) return std::move(current).take_error();
  if (*current != kIdle) return base::Err(std::string(kTaskActive));
  return queue_main_window_action(app, MainWindowAction::CheckUpdate);
}

base::Result<std::optional<MainWindowAction>> consume_pending_main_window_action(TrayPopupState& state,
                                                                                 const AppServices* services) {
  // The slot is emptied before the action is judged, so a second call finds nothing, and an update
  // check that is withheld or whose state read fails is gone rather than kept for later. The
  // slot's lock is released before app_status is locked, so the two are never held together here.
  std::optional<MainWindowAction> taken;
  {
    auto slot = state.pending_main_window_action.lock();
    if (!slot) return base::Err(std::string(commands::kPendingActionPoisoned));
    taken = std::exchange(**slot, std::nullopt);
  }
  if (!taken || *taken == MainWindowAction::OpenSettings) return taken;
  // An update check queued before a task started is dropped.
  if (!services) return std::optional<MainWindowAction>();
  // The state may have changed since request_update_check saw idle: with a check queued while idle
  // and a task begun before the page asks, the answer is an empty optional, not an error.
  auto current = read_app_state(*services);
  if (!current) return std::move(current).take_error();
  if (*current != kIdle) return std::optional<MainWindowAction>();
  return taken;
}

}  // namespace voxella::app
