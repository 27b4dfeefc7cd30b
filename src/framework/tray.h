#pragma once
// The tray icon as an object: icon, tooltip, native menu and its place on the screen, with the
// click and menu events the shell reacts to. On this machine clicks come from tests or the
// control endpoint; events are delivered on the application's main thread.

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

class TrayIcon {
 public:
  // `post` hands an event to the application's main thread.
  using Post = std::function<void(std::variant<TrayIconEvent, MenuEvent>)>;
  TrayIcon(TrayOptions options, TrayRect rect, Post post);

  const std::string& id() const { return id_; }
  std::string tooltip() const;
  void set_tooltip(std::string tooltip);
  std::vector<std::uint8_t> icon() const;
  void set_icon(std::vector<std::uint8_t> icon);
  std::optional<Menu> menu() const;
  void set_menu(std::optional<Menu> menu);
  bool menu_on_left_click() const;
  void set_menu_on_left_click(bool on);
  bool is_visible() const;
  void set_visible(bool visible);
  // The icon's rectangle on the screen, physical pixels.
  TrayRect rect() const;

  // A user's click (button down then up) on the icon at its centre. Released over an icon with
  // a menu for that button, it opens the native menu, as the system's shell does.
  void click(MouseButton button);
  // How many times the native menu opened.
  std::size_t native_menu_shown() const;
  // A user's pick of a native menu item; fails for an unknown, disabled or separator item or
  // when there is no menu.
  base::Result<void> pick_menu_item(const std::string& id);

 private:
  const std::string id_;
  Post post_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  std::vector<std::uint8_t> icon_;
  std::optional<Menu> menu_;
  bool menu_on_left_click_;
  bool visible_ = true;
  std::size_t native_menu_shown_ = 0;
  TrayRect rect_;
};

}  // namespace voxella::framework
