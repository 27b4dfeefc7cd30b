#pragma once
// The tray popup's native side: the hidden "tray-popup" window made at start-up, the ready
// handshake that takes the native menu off the tray icon, the right click that places the popup
// by the icon and asks its page to refresh, the show handshake with its 5 s watchdog, hiding on
// focus loss, and the bodies of the six commands only the popup may call.
//
// The popup is never shown by the click itself: the page answers the numbered show request and
// only then is the window shown. Whenever anything in that chain fails, the native four-item menu
// goes back on the icon before the failure is answered, so the tray always has a working menu.
// The pending show request is only ever cleared by a compare under its lock, so the page's
// answer, a second click and the watchdog never act on one request twice; no lock is held across
// a window operation or an emit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/managed_states.h"
#include "base/result.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "framework/app.h"
#include "main/capability_table.h"

namespace voxella::app {

// The window's label, the one the capability table grants the popup commands to.
using main::kTrayPopupLabel;
inline constexpr std::string_view kTrayPopupWillShow = "tray_popup_will_show";
inline constexpr auto kTrayPopupHandshakeTimeout = std::chrono::seconds{5};
// A right click this soon after a focus-loss hide is the click that caused it.
inline constexpr auto kTrayPopupRefocusGuard = std::chrono::milliseconds{350};

// The popup's window settings: label, page, title, 336 x 496, frameless, transparent, on top,
// off the taskbar, no shadow, fixed size, hidden and taking no focus.
framework::WindowOptions tray_popup_window_options();

// The screen edge the taskbar is on, as far as the popup is concerned.
enum class TraySide : std::uint8_t { Bottom = 0, Top = 1, Left = 2, Right = 3 };

// A rectangle in physical pixels.
struct PixelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where the popup goes: its top-left corner and size in physical pixels, and the side it opens on.
struct TrayPopupGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TraySide side = TraySide::Bottom;
  friend bool operator==(const TrayPopupGeometry&, const TrayPopupGeometry&) = default;
};

// Pure: the popup beside the icon, on the side of the largest taskbar gap (the nearest monitor
// edge when the taskbar hides), kept 8 scaled pixels inside the work area.
TrayPopupGeometry tray_popup_geometry(PixelRect icon, PixelRect monitor, PixelRect work_area, double scale);

// The window, tray and event operations the popup uses, swappable so tests can record them and
// make any one fail. Registered as managed state; without one the framework's own are used.
struct TrayPopupOps {
  std::function<base::Result<bool>(framework::Window&)> is_visible;
  std::function<base::Result<void>(framework::Window&)> show;
  std::function<base::Result<void>(framework::Window&)> hide;
  std::function<base::Result<void>(framework::Window&)> set_focus;
  std::function<base::Result<void>(framework::Window&, framework::PhysicalPosition)> set_position;
  std::function<base::Result<void>(framework::Window&, framework::PhysicalSize)> set_size;
  // The icon's menu set (a menu) or taken off (none).
  std::function<base::Result<void>(framework::TrayIcon&, std::optional<framework::Menu>)> set_tray_menu;
  // The icon's rectangle in physical pixels; none when the system gives none.
  std::function<base::Result<std::optional<framework::TrayRect>>(framework::TrayIcon&)> tray_rect;
  std::function<base::Result<std::optional<framework::Monitor>>(framework::App&, framework::PhysicalPosition)>
      monitor_from_point;
  std::function<base::Result<void>(framework::App&, std::string_view event, base::json::Value payload)> emit;
  std::function<base::Result<void>(framework::App&, std::string_view label)> reload_page;
  std::function<void(framework::App&)> quit;
};

// The framework's operations and the bounded quit.
TrayPopupOps framework_tray_popup_ops();

// Builds the hidden popup once, with its accelerator keys off and its own window-event handler;
// a build failure is a line and the native menu stays for the run.
void create_tray_popup(framework::App& app);

// The right click. Does nothing while the page is not ready (the native menu opens); hides a
// visible popup; else places the hidden one by the icon, announces a show request and starts its
// watchdog on `async`. Every failure after the ready check puts the native menu back and reloads
// the popup's page once, so a new load can declare itself ready again.
base::Result<void> toggle_tray_popup(framework::App& app, base::Runtime& async);

// After the timeout, counted from `announced` (taken when the task is made, not when it first
// runs): when the request is still unanswered, the native menu goes back, the line is written and
// the page is reloaded once.
boost::asio::awaitable<void> watch_tray_popup_handshake(framework::App& app, std::uint64_t request_id,
                                                        base::Clock::time_point announced = base::Clock::now());

// Renderer marked not ready, the pending show request dropped, the saved native menu back on
// "main-tray".
base::Result<void> restore_native_tray_menu(framework::App& app);
// `error` after the native menu was put back; the restore's own failure is joined with "; ".
std::string fail_and_restore_native_menu(framework::App& app, std::string error);

// The popup's own handler: focus lost → the time noted and the popup hidden; destroyed → the
// native menu back. `popup` is the window it was registered for.
void on_tray_popup_window_event(framework::App& app, framework::Window& popup, const framework::WindowEvent& event);

// The pending show request cleared only when it equals `request_id` (true), else left (false).
base::Result<bool> take_pending_show_request(commands::TrayPopupState& state, std::uint64_t request_id);

// The six command bodies, after the row's window check; `window` is the calling popup.
base::Result<void> tray_popup_ready_inner(framework::App& app, commands::TrayPopupState& state);
base::Result<void> tray_popup_show_ready_inner(framework::App& app, framework::Window& window,
                                               commands::TrayPopupState& state, std::uint64_t request_id);
base::Result<void> hide_tray_popup_inner(framework::App& app, framework::Window& window);
base::Result<void> tray_popup_open_main_inner(framework::App& app, framework::Window& window);
// A refused update check is answered unchanged: the popup stays open, the native menu untouched.
base::Result<void> tray_popup_request_main_action_inner(framework::App& app, framework::Window& window,
                                                        commands::MainWindowAction action);
base::Result<void> tray_popup_quit_inner(framework::App& app, framework::Window& window);

}  // namespace voxella::app
