#include "framework/tray.h"

#include <fmt/format.h>

namespace voxella::framework {

TrayIcon::TrayIcon(TrayOptions options, TrayRect rect, Post post)
    : id_(std::move(options.id)),
      post_(std::move(post)),
      tooltip_(std::move(options.tooltip)),
      icon_(std::move(options.icon)),
      menu_(std::move(options.menu)),
      menu_on_left_click_(options.menu_on_left_click),
      rect_(rect) {}

std::string TrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
void TrayIcon::set_tooltip(std::string tooltip) {
  std::lock_guard lock(mutex_);
  tooltip_ = std::move(tooltip);
}
std::vector<std::uint8_t> TrayIcon::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}
void TrayIcon::set_icon(std::vector<std::uint8_t> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}
std::optional<Menu> TrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
void TrayIcon::set_menu(std::optional<Menu> menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
}
bool TrayIcon::menu_on_left_click() const {
  std::lock_guard lock(mutex_);
  return menu_on_left_click_;
}
void TrayIcon::set_menu_on_left_click(bool on) {
  std::lock_guard lock(mutex_);
  menu_on_left_click_ = on;
}
bool TrayIcon::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
void TrayIcon::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}
TrayRect TrayIcon::rect() const {
  std::lock_guard lock(mutex_);
  return rect_;
}

void TrayIcon::click(MouseButton button) {
  TrayRect r = rect();
  const PhysicalPosition centre{r.position.x + static_cast<std::int32_t>(r.size.width / 2),
                                r.position.y + static_cast<std::int32_t>(r.size.height / 2)};
  for (auto state : {ButtonState::Down, ButtonState::Up}) {
    post_(TrayIconEvent{TrayIconEvent::Kind::Click, id_, button, state, centre, r});
  }
  std::lock_guard lock(mutex_);
  const bool menu_button = button == MouseButton::Right || (button == MouseButton::Left && menu_on_left_click_);
  if (menu_ && menu_button) ++native_menu_shown_;
}

std::size_t TrayIcon::native_menu_shown() const {
  std::lock_guard lock(mutex_);
  return native_menu_shown_;
}

base::Result<void> TrayIcon::pick_menu_item(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (!menu_) return base::Err(fmt::format("tray icon `{}` has no menu", id_));
    const MenuItem* found = nullptr;
    for (const auto& item : menu_->items) {
      if (item.id == id && item.kind != MenuItem::Kind::Separator) found = &item;
    }
    if (!found) return base::Err(fmt::format("menu item `{}` not found", id));
    if (!found->enabled) return base::Err(fmt::format("menu item `{}` is disabled", id));
  }
  post_(MenuEvent{id});
  return base::Ok();
}

}  // namespace voxella::framework
