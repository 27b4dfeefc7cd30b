/*
 * Plays the Windows notification area for code that reaches it through os::TrayPort. The port
 * calls keep tables of windows, icons and menus under one mutex, while click(), double_click(),
 * hover() and restart_shell() act as the user or the shell and turn an action into messages that
 * deliver() hands to a window's procedure. A window must exist before an icon can be added to it,
 * and the icon's version then decides how send_events() packs the parameters. Procedures run with
 * the mutex released, so they can call back into this object. Where a call has a fault switch, the
 * injected error wins over the checks of handles and arguments.
 */
#include "platform/sim/sim_tray.h"

#include <algorithm>
#include <cmath>

namespace voxella::platform::sim {
namespace {

// The notification area: icons of 24 logical pixels in a row leftwards from 200 pixels left of
// the monitor's right edge, 32 pixels above its bottom (inside the 40-pixel taskbar).
constexpr double kIconExtent = 24;
constexpr double kRightInset = 200;
constexpr double kBottomInset = 32;
constexpr double kBaseDpi = 96;

os::OsError failed(std::uint32_t code) { return os::os_error(code); }

}  // namespace

os::OsResult<os::Hwnd> SimTray::create_tray_window(os::WindowProc proc) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(TrayCall::CreateWindow)) return failed(*error);
  const os::Hwnd hwnd = next_hwnd_;
  // Handles only count upwards, so one kept after its window was destroyed does not name a newer
  // window.
  next_hwnd_ += 2;
  windows_.emplace(hwnd, std::move(proc));
  return hwnd;
}

os::OsStatus SimTray::destroy_tray_window(os::Hwnd hwnd) {
  std::lock_guard lock(mutex_);
  if (windows_.erase(hwnd) == 0) return failed(os::kErrorInvalidWindowHandle);
  // As on Windows, the shell drops the icons of a window that is gone (at its next look).
  std::erase_if(icons_, [hwnd](const SimTrayIcon& icon) { return icon.hwnd == hwnd; });
  relayout();
  return os::os_ok();
}

std::uint32_t SimTray::register_window_message(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  // A name seen before keeps its number, whatever its ASCII case. The first new name gets 0xC100
  // and the next 0xC101; asking again for either uses up no number.
  auto [it, added] = messages_.emplace(fold_ascii_case(name), next_message_);
  if (added) ++next_message_;
  return it->second;
}

os::OsStatus SimTray::shell_notify_icon(std::uint32_t message, const os::NotifyIconData& data) {
  std::lock_guard lock(mutex_);
  // An icon is known by its window and id together. The lookup serves the whole switch: an add
  // fails when the icon is found, the other messages when it is not.
  auto it = std::find_if(icons_.begin(), icons_.end(),
                         [&](const SimTrayIcon& icon) { return icon.hwnd == data.hwnd && icon.id == data.id; });
  const auto apply = [&data](SimTrayIcon& icon) {
    if (data.flags & os::kNifMessage) icon.callback_message = data.callback_message;
    if (data.flags & os::kNifIcon) icon.icon = data.icon;
    // One unit is held back for the terminating null of the Windows structure, so a longer tip is
    // cut short, not refused.
    if (data.flags & os::kNifTip) icon.tip = data.tip.substr(0, os::kNotifyTipUnits - 1);
    // Unlike the fields above, this one is set on each call: a modify without kNifShowTip switches
    // the tip off again.
    icon.show_tip = (data.flags & os::kNifShowTip) != 0;
  };
  switch (message) {
    case os::kNimAdd: {
      if (auto error = fault(TrayCall::Add)) return failed(*error);
      if (!windows_.contains(data.hwnd) || it != icons_.end()) return failed(os::kEFail);
      SimTrayIcon icon;
      icon.hwnd = data.hwnd;
      icon.id = data.id;
      apply(icon);
      icons_.push_back(icon);
      relayout();
      return os::os_ok();
    }
    case os::kNimModify:
      if (auto error = fault(TrayCall::Modify)) return failed(*error);
      if (it == icons_.end()) return failed(os::kEFail);
      // No relayout is needed, as an icon's place depends on its index in the row and on the
      // screen, not on its contents.
      apply(*it);
      return os::os_ok();
    case os::kNimDelete:
      if (auto error = fault(TrayCall::Delete)) return failed(*error);
      if (it == icons_.end()) return failed(os::kEFail);
      icons_.erase(it);
      // Icons added after the deleted one move one place to the right, so their rectangles must be
      // worked out again.
      relayout();
      return os::os_ok();
    case os::kNimSetVersion:
      if (auto error = fault(TrayCall::SetVersion)) return failed(*error);
      if (it == icons_.end() || data.version > os::kNotifyIconVersion4) return failed(os::kEFail);
      // An added icon starts at version 0, the older callback form, and gets the version 4
      // parameters only after this call. A deleted and re-added icon has to ask again.
      it->version = data.version;
      return os::os_ok();
    default:
      return failed(os::kEFail);
  }
}

os::OsResult<os::Rect> SimTray::shell_notify_icon_get_rect(os::Hwnd hwnd, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(TrayCall::GetRect)) return failed(*error);
  for (const auto& icon : icons_) {
    if (icon.hwnd == hwnd && icon.id == id) return icon.rect;
  }
  return failed(os::kEFail);
}

os::OsResult<os::Hmenu> SimTray::create_popup_menu() {
  std::lock_guard lock(mutex_);
  if (auto error = fault(TrayCall::CreateMenu)) return failed(*error);
  const os::Hmenu menu = next_menu_;
  next_menu_ += 2;
  menus_.emplace(menu, Menu{});
  return menu;
}

os::OsStatus SimTray::append_menu(os::Hmenu menu, std::uint32_t flags, std::uint32_t id, std::u16string_view text) {
  std::lock_guard lock(mutex_);
  if (auto error = fault(TrayCall::AppendMenu)) return failed(*error);
  auto it = menus_.find(menu);
  if (it == menus_.end()) return failed(os::kErrorInvalidHandle);
  it->second.items.push_back(
      SimMenuItem{flags, id, (flags & os::kMfSeparator) ? std::u16string() : std::u16string(text)});
  return os::os_ok();
}

os::OsStatus SimTray::destroy_menu(os::Hmenu menu) {
  std::lock_guard lock(mutex_);
  if (menus_.erase(menu) == 0) return failed(os::kErrorInvalidHandle);
  return os::os_ok();
}

bool SimTray::set_foreground_window(os::Hwnd hwnd) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(hwnd)) return false;
  last_foreground_ = hwnd;
  return true;
}

os::OsResult<std::uint32_t> SimTray::track_popup_menu(os::Hmenu menu, std::uint32_t flags, os::Point at,
                                                      os::Hwnd hwnd) {
  std::lock_guard lock(mutex_);
  // The note is consumed even when the call fails below, so one set_foreground_window() counts for
  // a single attempt to show a menu.
  const os::Hwnd in_front = std::exchange(last_foreground_, os::kNullHwnd);
  if (auto error = fault(TrayCall::TrackMenu)) return failed(*error);
  auto it = menus_.find(menu);
  if (it == menus_.end()) return failed(os::kErrorInvalidHandle);
  if (!windows_.contains(hwnd)) return failed(os::kErrorInvalidWindowHandle);
  // The items are copied, so the record stays as it was shown when the menu is later extended or
  // destroyed.
  SimShownMenu shown{hwnd, it->second.items, at, flags, in_front == hwnd, 0};
  if (!picks_.empty()) {
    const std::uint32_t wanted = picks_.front();
    // The pick is used up whether or not it matches. With 7 queued and item 7 greyed, the menu
    // answers 0 and the following menu does not see the 7. A call that failed above leaves the
    // queue alone.
    picks_.pop_front();
    for (const auto& item : shown.items) {
      const bool pickable = (item.flags & (os::kMfSeparator | os::kMfGrayed | os::kMfDisabled)) == 0;
      if (item.id == wanted && pickable) shown.picked = wanted;
    }
  }
  shown_.push_back(shown);
  // Without TPM_RETURNCMD the pick would arrive as WM_COMMAND; the program always asks for it.
  if ((flags & os::kTpmReturnCmd) == 0) return std::uint32_t{0};
  return shown.picked;
}

bool SimTray::click(os::Hwnd hwnd, std::uint32_t id, TrayButton button) {
  switch (button) {
    case TrayButton::Left:
      // The notification follows the raw button messages. An icon on the older form receives just
      // the press and the release.
      return send_events(hwnd, id, {os::kWmLButtonDown, os::kWmLButtonUp, os::kNinSelect});
    case TrayButton::Right:
      return send_events(hwnd, id, {os::kWmRButtonDown, os::kWmRButtonUp, os::kWmContextMenu});
    case TrayButton::Middle:
      return send_events(hwnd, id, {os::kWmMButtonDown, os::kWmMButtonUp});
  }
  return false;
}

bool SimTray::double_click(os::Hwnd hwnd, std::uint32_t id) {
  return send_events(hwnd, id,
                     {os::kWmLButtonDown, os::kWmLButtonUp, os::kNinSelect, os::kWmLButtonDblClk, os::kWmLButtonUp});
}

bool SimTray::hover(os::Hwnd hwnd, std::uint32_t id) {
  return send_events(hwnd, id, {os::kWmMouseMove, os::kNinPopupOpen, os::kNinPopupClose});
}

void SimTray::pick_next_menu_item(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  picks_.push_back(id);
}

void SimTray::restart_shell() {
  std::vector<os::Hwnd> windows;
  std::uint32_t created = 0;
  {
    std::lock_guard lock(mutex_);
    // Icons go before the windows are told, so a procedure that answers by adding its icon again
    // does not fail on a duplicate.
    icons_.clear();
    for (const auto& [hwnd, proc] : windows_) windows.push_back(hwnd);
    // The same table and folding as register_window_message(), so a window that registered the
    // name gets the number it knows. If nobody did, a number is assigned now.
    auto [it, added] = messages_.emplace(fold_ascii_case(os::kTaskbarCreatedMessage), next_message_);
    if (added) ++next_message_;
    created = it->second;
  }
  // The handles were collected under the lock but the calls run outside it; a window destroyed by
  // an earlier procedure is skipped by deliver().
  for (os::Hwnd hwnd : windows) deliver(hwnd, created, 0, 0);
}

bool SimTray::send_events(os::Hwnd hwnd, std::uint32_t id, const std::vector<std::uint32_t>& events) {
  SimTrayIcon icon;
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(icons_.begin(), icons_.end(), [&](const SimTrayIcon& i) { return i.hwnd == hwnd && i.id == id; });
    if (it == icons_.end()) return false;
    // The events work from this copy. If a procedure changes the version or moves the icon midway,
    // the rest of the sequence still uses the old values.
    icon = *it;
  }
  if (icon.callback_message == 0) return true;  // added without NIF_MESSAGE: the shell tells nobody
  // For an icon at 1720 to 1744 across and 1048 to 1072 down, this gives 1732, 1060.
  const os::Point centre{(icon.rect.left + icon.rect.right) / 2, (icon.rect.top + icon.rect.bottom) / 2};
  for (std::uint32_t event : events) {
    os::WParam wparam = 0;
    os::LParam lparam = 0;
    if (icon.version >= os::kNotifyIconVersion4) {
      wparam = os::make_notify_wparam(centre);
      lparam = os::make_notify_lparam(event, id);
    } else {
      // The older form: the icon's id in wParam, the mouse message alone in lParam, and neither
      // the selection nor the context-menu notification.
      if (event == os::kNinSelect || event == os::kWmContextMenu || event == os::kNinPopupOpen ||
          event == os::kNinPopupClose)
        continue;
      wparam = id;
      lparam = static_cast<os::LParam>(event);
    }
    {
      // The lock covers only the record and is gone before deliver(), which takes it again. The
      // callback is recorded first, so it is listed even when the window turns out to be gone and
      // the remaining events are dropped.
      std::lock_guard lock(mutex_);
      callbacks_.push_back(SimTrayCallback{hwnd, icon.callback_message, wparam, lparam});
    }
    if (!deliver(hwnd, icon.callback_message, wparam, lparam)) return false;
  }
  return true;
}

bool SimTray::deliver(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
  os::WindowProc proc;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return false;
    // The procedure is copied so that it can destroy its own window while running without pulling
    // the function object from under itself.
    proc = it->second;
  }
  proc(hwnd, message, wparam, lparam);
  return true;
}

std::vector<SimTrayIcon> SimTray::icons() const {
  std::lock_guard lock(mutex_);
  return icons_;
}

std::optional<SimTrayIcon> SimTray::icon(os::Hwnd hwnd, std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& icon : icons_) {
    if (icon.hwnd == hwnd && icon.id == id) return icon;
  }
  return std::nullopt;
}

std::vector<SimShownMenu> SimTray::shown_menus() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<SimTrayCallback> SimTray::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

std::size_t SimTray::live_windows() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::size_t SimTray::live_menus() const {
  std::lock_guard lock(mutex_);
  return menus_.size();
}

void SimTray::set_fault(TrayCall call, std::optional<std::uint32_t> error) {
  std::lock_guard lock(mutex_);
  faults_.set(call, error);
}

os::Rect SimTray::place(std::size_t index) const {
  // Called with the mutex held, so the screen function must not call back into this object.
  // Without one, a default Screen is used.
  const Screen screen = screen_ ? screen_() : Screen{};
  const double scale = screen.dpi / kBaseDpi;
  const auto extent = static_cast<std::int32_t>(std::lround(kIconExtent * scale));
  // On a 1920 by 1080 monitor at 144 DPI the scale is 1.5 and the extent 36: the first icon starts
  // at 1920 - 300 = 1620 and the second at 1584, both with their top at 1080 - 48 = 1032.
  const std::int32_t left = screen.monitor.right - static_cast<std::int32_t>(std::lround(kRightInset * scale)) -
                            extent * static_cast<std::int32_t>(index);
  const std::int32_t top = screen.monitor.bottom - static_cast<std::int32_t>(std::lround(kBottomInset * scale));
  return os::Rect{left, top, left + extent, top + extent};
}

void SimTray::relayout() {
  // The caller holds the mutex. Rectangles change only here, so a new resolution or DPI shows up
  // at the next add, delete or window destruction.
  for (std::size_t i = 0; i < icons_.size(); ++i) icons_[i].rect = place(i);
}

}  // namespace voxella::platform::sim
