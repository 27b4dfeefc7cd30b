/*
 * Keeps one icon in the shell's notification area, along with its tooltip, picture and menu, and
 * turns what the user does there into posted events. Creation makes a tray window first, because
 * the shell ties the icon to that window and sends its callbacks there. A callback passes from
 * on_message to on_callback, which posts a click or hover event or opens the native menu, whose
 * pick is posted as a MenuEvent. The changeable state sits under mutex_, which is released before
 * any call to the shell, and notify_data takes a fresh snapshot for each one.
 */
#include "framework/tray.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "framework/icon_image.h"

namespace voxella::framework {
namespace {

namespace os = platform::os;

// These texts go through fmt::runtime, which skips the build-time check, so each text's
// placeholders must be kept in step with the arguments at its uses.
constexpr std::string_view kReAddedLine = "[framework] tray icon `{}` added again after the shell restarted";
constexpr std::string_view kReAddFailedLine = "[framework] tray icon `{}` could not be added again: {}";
constexpr std::string_view kMenuFailedLine = "[framework] tray icon `{}`: native menu failed: {}";
constexpr std::string_view kNoMenu = "tray icon `{}` has no menu";
constexpr std::string_view kItemNotFound = "menu item `{}` not found";
constexpr std::string_view kItemDisabled = "menu item `{}` is disabled";

// One icon per tray window, so its id is always the same.
constexpr std::uint32_t kIconUid = 1;
constexpr std::uint32_t kCallbackMessage = os::kWmApp + 1;
// Under version 4 the shell hides the standard tooltip unless the show-tip flag is given with the
// text.
constexpr std::uint32_t kIconFlags = os::kNifMessage | os::kNifIcon | os::kNifTip | os::kNifShowTip;
// With the return-command flag the pick comes back as the result of the tracking call, not as a
// message to the tray window; show_native_menu relies on that.
constexpr std::uint32_t kMenuFlags = os::kTpmRightButton | os::kTpmBottomAlign | os::kTpmNoNotify | os::kTpmReturnCmd;
constexpr std::uint32_t kWmRButtonDblClk = 0x0206;

std::string system_text(std::uint32_t code) { return os::system_error_text(code); }

// szTip holds 127 units and its NUL; a longer tooltip is cut there, never inside a pair.
std::u16string tip_units(const std::string& tooltip) {
  std::u16string units = base::utf8::to_utf16(tooltip);
  const std::size_t room = os::kNotifyTipUnits - 1;
  if (units.size() <= room) return units;
  std::size_t cut = room;
  // A high surrogate as the last kept unit has lost its partner. With room for 127 units and a
  // pair at indexes 126 and 127, the cut moves back to 126 and the whole pair goes.
  if (units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) --cut;
  units.resize(cut);
  return units;
}

// Menu items are numbered from 1 in their order: TrackPopupMenu answers 0 for "no pick".
std::uint32_t command_of(std::size_t index) { return static_cast<std::uint32_t>(index + 1); }

}  // namespace

base::Result<std::shared_ptr<TrayIcon>> TrayIcon::create(TrayOptions options, TrayPorts ports, TrayRect fallback_rect,
                                                         int icon_px, Post post) {
  // Must come before the constructor, whose initializers already call through this pointer.
  if (ports.tray == nullptr) return base::Err("the desktop has no notification area");
  std::shared_ptr<TrayIcon> icon(new TrayIcon(std::move(options), ports, fallback_rect, icon_px, std::move(post)));
  // The window procedure gets a plain pointer: a shared one would keep the icon alive through its
  // own window, which only the destructor destroys.
  TrayIcon* self = icon.get();
  // The window goes before the icon is released (the destructor), so the procedure never
  // outlives what it calls.
  auto window =
      ports.tray->create_tray_window([self](os::Hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam) {
        return self->on_message(message, wparam, lparam);
      });
  if (!window) return base::Err(fmt::format("tray window: {}", system_text(window.error())));
  self->hwnd_ = *window;
  // Needs hwnd_ set, since the data sent to the shell names the window. On failure the returned
  // error drops the last reference, and the destructor takes the window down.
  if (auto added = self->add_to_shell(); !added) return std::move(added).take_error();
  return icon;
}

TrayIcon::TrayIcon(TrayOptions options, TrayPorts ports, TrayRect fallback_rect, int icon_px, Post post)
    : id_(std::move(options.id)),
      ports_(ports),
      fallback_rect_(fallback_rect),
      icon_px_(icon_px),
      post_(std::move(post)),
      taskbar_created_(ports.tray->register_window_message(os::kTaskbarCreatedMessage)),
      tooltip_(std::move(options.tooltip)),
      icon_(std::move(options.icon)),
      menu_(std::move(options.menu)),
      menu_on_left_click_(options.menu_on_left_click) {
  // A picture that cannot be turned into an icon gives a null handle here and does not make
  // creation fail.
  hicon_ = make_hicon(icon_);
}

// Removes the icon while its window still exists, since the shell identifies it by window and
// number. Failures are ignored because a destructor has nobody to report them to.
TrayIcon::~TrayIcon() {
  // No window was made, so there is nothing to undo.
  if (hwnd_ == os::kNullHwnd) return;
  bool shown = false;
  {
    std::lock_guard lock(mutex_);
    shown = visible_;
  }
  if (shown) (void)ports_.tray->shell_notify_icon(os::kNimDelete, notify_data());
  (void)ports_.tray->destroy_tray_window(hwnd_);
}

os::NotifyIconData TrayIcon::notify_data() const {
  std::lock_guard lock(mutex_);
  return os::NotifyIconData{
      hwnd_, kIconUid, kIconFlags, kCallbackMessage, hicon_, tip_units(tooltip_), os::kNotifyIconVersion4};
}

std::uint32_t TrayIcon::native_id() const { return kIconUid; }

// Adds the icon and then selects version 4, which the shell accepts only for an icon it already
// has. If the second step fails the icon is taken out again, so an error leaves none behind.
// visible_ is not touched here; set_visible updates it after success.
base::Result<void> TrayIcon::add_to_shell() {
  const os::NotifyIconData data = notify_data();
  if (auto added = ports_.tray->shell_notify_icon(os::kNimAdd, data); !added)
    return base::Err(fmt::format("Shell_NotifyIconW(NIM_ADD): {}", system_text(added.error())));
  // Without version 4 the callback carries neither the anchor nor the context-menu notification.
  if (auto versioned = ports_.tray->shell_notify_icon(os::kNimSetVersion, data); !versioned) {
    (void)ports_.tray->shell_notify_icon(os::kNimDelete, data);
    return base::Err(fmt::format("Shell_NotifyIconW(NIM_SETVERSION): {}", system_text(versioned.error())));
  }
  return base::Ok();
}

std::string TrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

base::Result<void> TrayIcon::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the shell is asked, so after a failed change tooltip() still answers the new
    // text and the next add or modify sends it.
    tooltip_ = std::move(tooltip);
    if (!visible_) return base::Ok();  // the next add carries it
  }
  if (auto modified = ports_.tray->shell_notify_icon(os::kNimModify, notify_data()); !modified)
    return base::Err(fmt::format("Shell_NotifyIconW(NIM_MODIFY): {}", system_text(modified.error())));
  return base::Ok();
}

std::vector<std::uint8_t> TrayIcon::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

base::Result<void> TrayIcon::set_icon(std::vector<std::uint8_t> icon) {
  const os::Hicon made = make_hicon(icon);
  {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
    hicon_ = made;  // the earlier one is kept for the process, as the window icons are
    if (!visible_) return base::Ok();
  }
  if (auto modified = ports_.tray->shell_notify_icon(os::kNimModify, notify_data()); !modified)
    return base::Err(fmt::format("Shell_NotifyIconW(NIM_MODIFY): {}", system_text(modified.error())));
  return base::Ok();
}

std::optional<Menu> TrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
// Needs no shell call, because the native menu is built from the stored one each time it opens. An
// empty value means that no menu opens.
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

base::Result<void> TrayIcon::set_visible(bool visible) {
  {
    std::lock_guard lock(mutex_);
    if (visible_ == visible) return base::Ok();
  }
  if (visible) {
    if (auto added = add_to_shell(); !added) return added;
  } else if (auto deleted = ports_.tray->shell_notify_icon(os::kNimDelete, notify_data()); !deleted) {
    return base::Err(fmt::format("Shell_NotifyIconW(NIM_DELETE): {}", system_text(deleted.error())));
  }
  std::lock_guard lock(mutex_);
  // Changed only once the shell has agreed, so a failed show or hide leaves the old state and can
  // be tried again.
  visible_ = visible;
  return base::Ok();
}

TrayRect TrayIcon::rect() const {
  auto shell = ports_.tray->shell_notify_icon_get_rect(hwnd_, kIconUid);
  if (!shell) return fallback_rect_;
  const os::Rect r = *shell;
  // The sides are clamped before the unsigned cast: left 100 and right 90 give width 0, where a
  // bare cast would give 4294967286.
  return TrayRect{{r.left, r.top},
                  {static_cast<std::uint32_t>(std::max(0, r.right - r.left)),
                   static_cast<std::uint32_t>(std::max(0, r.bottom - r.top))}};
}

// Finds the number the native menu gives the item with this id. The first match that is not a
// separator decides: if it is disabled the answer is an error, even when a later item has the same
// id.
base::Result<std::uint32_t> TrayIcon::menu_command(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (!menu_) return base::Err(fmt::format(fmt::runtime(kNoMenu), id_));
  for (std::size_t i = 0; i < menu_->items.size(); ++i) {
    const MenuItem& item = menu_->items[i];
    // Skipped separators still use up a number: in the list item, separator, item, the last one is
    // number 3.
    if (item.id != id || item.kind == MenuItem::Kind::Separator) continue;
    if (!item.enabled) return base::Err(fmt::format(fmt::runtime(kItemDisabled), id));
    return command_of(i);
  }
  return base::Err(fmt::format(fmt::runtime(kItemNotFound), id));
}

os::Hicon TrayIcon::make_hicon(const std::vector<std::uint8_t>& icon) const {
  // Every failure in this function ends in the null icon, so callers get no reason for it.
  if (ports_.chrome == nullptr || icon.empty()) return os::kNullIcon;
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(icon.data()), icon.size());
  auto image = best_icon_image(*ports_.chrome, file, icon_px_);
  if (!image) return os::kNullIcon;
  auto made = ports_.chrome->create_icon_from_resource_ex(*image, true, os::kIconResourceVersion, icon_px_, icon_px_,
                                                          os::kLrDefaultColor);
  return made ? *made : os::kNullIcon;
}

os::LResult TrayIcon::on_message(std::uint32_t message, os::WParam wparam, os::LParam lparam) {
  if (message == kCallbackMessage) {
    on_callback(wparam, lparam);
    return 0;
  }
  // Registration answers 0 when it fails, and 0 is also the number of WM_NULL, so without the
  // first test that harmless message would be taken for the broadcast.
  if (taskbar_created_ != 0 && message == taskbar_created_) {
    // A restarted shell has forgotten its icons, but one that was hidden must stay hidden.
    if (!is_visible()) return 0;
    auto added = add_to_shell();
    if (added) {
      base::log_linef(fmt::runtime(kReAddedLine), id_);
      return 0;
    }
    // Any program may send the broadcast: an icon the shell still holds only needs its data.
    if (ports_.tray->shell_notify_icon(os::kNimModify, notify_data())) return 0;
    base::log_linef(fmt::runtime(kReAddFailedLine), id_, added.error());
  }
  return 0;
}

void TrayIcon::on_callback(os::WParam wparam, os::LParam lparam) {
  // Version 4 packs the event and the icon number into lparam and the anchor point into wparam.
  if (os::notify_icon_id(lparam) != kIconUid) return;
  const std::uint32_t event = os::notify_event(lparam);
  const os::Point anchor = os::notify_anchor(wparam);
  const auto post_event = [&](TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
    post_(TrayIconEvent{kind, id_, button, state, PhysicalPosition{anchor.x, anchor.y}, rect()});
  };
  switch (event) {
    case os::kWmLButtonDown:
      return post_event(TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down);
    case os::kWmLButtonUp:
      return post_event(TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up);
    case os::kWmRButtonDown:
      return post_event(TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Down);
    case os::kWmRButtonUp:
      return post_event(TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up);
    case os::kWmMButtonDown:
      return post_event(TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Down);
    case os::kWmMButtonUp:
      return post_event(TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up);
    // Windows sends this in place of the second press, so a double click is posted as Click down,
    // Click up, DoubleClick, Click up.
    case os::kWmLButtonDblClk:
      return post_event(TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up);
    case kWmRButtonDblClk:
      return post_event(TrayIconEvent::Kind::DoubleClick, MouseButton::Right, ButtonState::Up);
    // Hovering involves no button; Left and Up only fill the event's fields here and in Leave.
    case os::kNinPopupOpen:
      return post_event(TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up);
    case os::kNinPopupClose:
      return post_event(TrayIconEvent::Kind::Leave, MouseButton::Left, ButtonState::Up);
    case os::kWmContextMenu:
      return show_native_menu(anchor);
    // Selection by mouse or keyboard only decides about the menu; mouse clicks are posted from the
    // button messages above.
    case os::kNinSelect:
    case os::kNinKeySelect:
      if (menu_on_left_click()) show_native_menu(anchor);
      return;
    default:
      return;
  }
}

// Runs on the port's UI thread, inside the icon's callback: the menu is modal there.
void TrayIcon::show_native_menu(os::Point at) {
  // Works on a copy, as the menu may stay open for long: a set_menu in the meantime neither waits
  // nor changes which item a picked number means.
  std::optional<Menu> menu = this->menu();
  if (!menu) return;
  auto& tray = *ports_.tray;
  auto handle = tray.create_popup_menu();
  if (!handle) {
    base::log_linef(fmt::runtime(kMenuFailedLine), id_,
                    fmt::format("CreatePopupMenu: {}", system_text(handle.error())));
    return;
  }
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItem& item = menu->items[i];
    std::uint32_t flags = os::kMfString;
    if (item.kind == MenuItem::Kind::Separator) flags = os::kMfSeparator;
    if (!item.enabled) flags |= os::kMfGrayed;
    if (item.kind == MenuItem::Kind::Check && item.checked) flags |= os::kMfChecked;
    // Numbered by position as in menu_command, so both agree on what a number means.
    if (auto appended = tray.append_menu(*handle, flags, command_of(i), base::utf8::to_utf16(item.text)); !appended) {
      base::log_linef(fmt::runtime(kMenuFailedLine), id_,
                      fmt::format("AppendMenuW: {}", system_text(appended.error())));
      (void)tray.destroy_menu(*handle);
      return;
    }
  }
  // Without the tray window in front, a click elsewhere would not close the menu.
  (void)tray.set_foreground_window(hwnd_);
  // Blocks until the menu closes, so the handle can be destroyed right after, before the result is
  // looked at.
  auto picked = tray.track_popup_menu(*handle, kMenuFlags, at, hwnd_);
  (void)tray.destroy_menu(*handle);
  if (!picked) {
    base::log_linef(fmt::runtime(kMenuFailedLine), id_, fmt::format("TrackPopupMenu: {}", system_text(picked.error())));
    return;
  }
  // Zero means closed without a pick. With three items the valid picks are 1 to 3, and 3 reads
  // index 2.
  if (*picked == 0 || *picked > menu->items.size()) return;
  post_(MenuEvent{menu->items[*picked - 1].id});
}

}  // namespace voxella::framework
