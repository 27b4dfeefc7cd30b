#pragma once
// The tray icon, its four-item native menu and the main-window actions. The tray cannot drive the
// main page directly: it leaves a pending action, brings the main window forward and tells the
// page, which fetches the action. restore_main_window is the one routine that brings main back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/commands/app_services.h"
#include "app/commands/managed_states.h"
#include "base/result.h"
#include "framework/app.h"

namespace voxella::app {

inline constexpr std::string_view kMainTrayId = "main-tray";
inline constexpr std::string_view kMainTrayTooltip = "VOXELLA";
inline constexpr std::string_view kMainWindowActionPending = "main_window_action_pending";

// The right click's action once the tray popup exists: shows or hides it, putting the native
// menu back itself when it fails. Without one the right click leaves the native menu to open.
using TrayPopupToggle = std::function<base::Result<void>(framework::App& app)>;

// The tray.ico bytes when they decode; else the fallback line and the default window icon as an
// ICO.
std::vector<std::uint8_t> tray_icon_bytes(std::span<const std::byte> file);

// The four fixed items, in their order, all enabled, texts not from the catalogue.
base::Result<framework::Menu> build_tray_menu();

// Builds the menu and the icon and installs the two handlers; failures are written to stderr
// and the program runs on without a tray.
void setup_tray(framework::App& app, TrayPopupToggle toggle = {});

void on_tray_menu_event(framework::App& app, const framework::MenuEvent& event);
void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event, const TrayPopupToggle& toggle = {});

// Unminimises, shows and focuses "main": all three tried, failures joined with "; ".
base::Result<void> restore_main_window(framework::App& app);
base::Result<void> queue_main_window_action(framework::App& app, commands::MainWindowAction action);
// Queues check_update only while the runtime is idle.
base::Result<void> request_update_check(framework::App& app);
// The command's body after its window check: takes the waiting action out; a check_update is
// withheld (nothing) once a task has started.
base::Result<std::optional<commands::MainWindowAction>> consume_pending_main_window_action(
    commands::TrayPopupState& state, const commands::AppServices* services);

}  // namespace voxella::app
