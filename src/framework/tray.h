#pragma once
// The tray icon as an object: icon, tooltip, native menu and its place on the screen, with the
// click and menu events the shell reacts to, all through the OS tray port (the simulated
// desktop's notification area here, the system's on Windows). Events are delivered on the
// application's main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/monitor.h"
#include "platform/os/tray_port.h"
#include "platform/os/window_chrome_port.h"

namespace voxella::framework {

struct MenuItem {
  enum class Kind { Normal, Check, Separator };
  std::string id;
  std::string text;
  Kind kind = Kind::Normal;
  bool enabled = true;
  bool checked = false;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayRect {
  PhysicalPosition position;
  PhysicalSize size;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Leave };
  Kind kind = Kind::Click;
  std::string id;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  PhysicalPosition position;
  TrayRect rect;
};

struct MenuEvent {
  std::string id;
};

struct TrayOptions {
  std::string id = "main";
  std::string tooltip;
  std::vector<std::uint8_t> icon;  // icon file bytes
  std::optional<Menu> menu;
  bool menu_on_left_click = false;
};

// What the tray icons need of the platform: the notification area, and the chrome port that
// makes an icon image from the icon file's bytes (none: the icon shows no image).
struct TrayPorts {
  platform::os::TrayPort* tray = nullptr;
  platform::os::WindowChromePort* chrome = nullptr;
};

// One icon in the notification area, kept there through the tray port: added with version 4 when
// it is made, changed with NIM_MODIFY, deleted with its window when it goes, and added again
// when the system's shell restarts (its "TaskbarCreated"), since a lost icon would leave a
// hidden main window out of reach. The shell's clicks become events for the main thread; a
// right click (or a left one, when asked) opens the native menu, whose pick becomes a menu
// event. The port's UI thread calls into it, so it neither copies nor moves.
class TrayIcon {
 public:
  // `post` hands an event to the application's main thread.
  using Post = std::function<void(std::variant<TrayIconEvent, MenuEvent>)>;
  // `fallback_rect`: where the icon is said to be when the shell cannot tell; `icon_px`: the
  // size of the icon image asked of the file.
  static base::Result<std::shared_ptr<TrayIcon>> create(TrayOptions options, TrayPorts ports, TrayRect fallback_rect,
                                                        int icon_px, Post post);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const { return id_; }
  std::string tooltip() const;
  base::Result<void> set_tooltip(std::string tooltip);
  std::vector<std::uint8_t> icon() const;
  base::Result<void> set_icon(std::vector<std::uint8_t> icon);
  std::optional<Menu> menu() const;
  void set_menu(std::optional<Menu> menu);
  bool menu_on_left_click() const;
  void set_menu_on_left_click(bool on);
  bool is_visible() const;
  // Deletes the icon from the notification area, or adds it back.
  base::Result<void> set_visible(bool visible);
  // The icon's rectangle on the screen, physical pixels: the shell's, else the fallback.
  TrayRect rect() const;

  // The icon as the shell knows it: its window and id.
  platform::os::Hwnd native_window() const { return hwnd_; }
  std::uint32_t native_id() const;
  // The number the native menu gives item `id`, as a user's pick answers it; fails for an
  // unknown, disabled or separator item or when there is no menu.
  base::Result<std::uint32_t> menu_command(const std::string& id) const;

 private:
  TrayIcon(TrayOptions options, TrayPorts ports, TrayRect fallback_rect, int icon_px, Post post);
  platform::os::NotifyIconData notify_data() const;
  base::Result<void> add_to_shell();
  platform::os::LResult on_message(std::uint32_t message, platform::os::WParam wparam, platform::os::LParam lparam);
  void on_callback(platform::os::WParam wparam, platform::os::LParam lparam);
  void show_native_menu(platform::os::Point at);
  platform::os::Hicon make_hicon(const std::vector<std::uint8_t>& icon) const;

  const std::string id_;
  const TrayPorts ports_;
  const TrayRect fallback_rect_;
  const int icon_px_;
  Post post_;
  platform::os::Hwnd hwnd_ = platform::os::kNullHwnd;
  std::uint32_t taskbar_created_ = 0;
  mutable std::mutex mutex_;
  std::string tooltip_;
  std::vector<std::uint8_t> icon_;
  platform::os::Hicon hicon_ = platform::os::kNullIcon;
  std::optional<Menu> menu_;
  bool menu_on_left_click_;
  bool visible_ = true;
};

}  // namespace voxella::framework
