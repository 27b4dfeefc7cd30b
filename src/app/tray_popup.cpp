/*
 * Shows a borderless web popup in place of the native tray menu, and puts the native menu back
 * when the popup fails. toggle_tray_popup places the hidden window and announces a numbered show
 * request; the page answers, and tray_popup_show_ready_inner shows the window only if that number
 * is still pending. watch_tray_popup_handshake takes the same number after a timeout, so only one
 * of the two wins. TrayPopupState holds the shared readiness flag, pending number, last focus loss
 * and saved menu; setup_tray must have saved that menu before a restore can work. Showing, hiding,
 * placing and menu changes go through TrayPopupOps.
 */
#include "app/tray_popup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "app/quit.h"
#include "app/tray.h"
#include "app/window_chrome.h"
#include "base/log.h"
#include "base/runtime/clock.h"

namespace voxella::app {
namespace {

using commands::MainWindowAction;
using commands::TrayPopupState;

constexpr std::string_view kPage = "tray-popup.html";
constexpr std::string_view kTitle = "VOXELLA";
// The page reads the show request under this camel-case key.
constexpr std::string_view kRequestIdKey = "requestId";
// These four lengths are in logical pixels; tray_popup_geometry multiplies them by the monitor's
// scale.
constexpr double kPopupWidth = 336;
constexpr double kPopupHeight = 496;
constexpr double kIconGap = 6;
constexpr double kEdgeInset = 8;
// The largest std::uint32_t, so that the clamped width and height can be cast to that type without
// overflow.
constexpr double kMaxPopupExtent = 4294967295.0;

// Lines.
constexpr std::string_view kBuildFailedLine = "[tray-popup] 创建失败，继续使用原生后备菜单: {}";
constexpr std::string_view kCreatedLine = "[tray-popup] 隐藏 WebView 已创建，等待 renderer ready";
constexpr std::string_view kHandshakeTimeoutLine = "[tray-popup] renderer 展示握手超时，已恢复原生后备菜单";
constexpr std::string_view kHandshakeRestoreFailedLine = "[tray-popup] renderer 展示握手超时，恢复原生后备菜单失败: {}";
constexpr std::string_view kHandshakeCheckFailedLine = "[tray-popup] 检查展示握手超时失败: {}";
constexpr std::string_view kHandshakeStateRestoreFailedLine = "[tray-popup] 展示握手状态异常且恢复原生后备菜单失败: {}";
constexpr std::string_view kFocusLossRecordFailedLine = "[tray-popup] 记录失焦时序失败: {}";
constexpr std::string_view kFocusLossHideFailedLine = "[tray-popup] 失焦隐藏失败，原生降级结果: {}";
constexpr std::string_view kDestroyedRestoreFailedLine = "[tray-popup] 销毁后恢复原生后备菜单失败: {}";
constexpr std::string_view kReloadFailedLine = "[tray-popup] 重新加载弹窗页面失败: {}";

// Answers.
constexpr std::string_view kPopupStateUnavailable = "tray popup state unavailable";
constexpr std::string_view kMainTrayNotFound = "main tray not found";
constexpr std::string_view kFallbackMenuUnavailable = "native tray fallback menu unavailable";
constexpr std::string_view kRestoreMenuFailed = "restore native tray fallback menu: {}";
constexpr std::string_view kRemoveMenuFailed = "remove native tray fallback menu: {}";
constexpr std::string_view kPopupNotFound = "tray popup window not found";
constexpr std::string_view kQueryVisibilityFailed = "query tray popup visibility: {}";
constexpr std::string_view kHideVisibleFailed = "hide visible tray popup: {}";
constexpr std::string_view kReadTrayRectFailed = "read tray icon rectangle: {}";
constexpr std::string_view kTrayRectUnavailable = "tray icon rectangle unavailable";
constexpr std::string_view kResolveMonitorFailed = "resolve tray monitor: {}";
constexpr std::string_view kMonitorUnavailable = "tray monitor unavailable";
constexpr std::string_view kPositionFailed = "position tray popup: {}";
constexpr std::string_view kResizeFailed = "resize tray popup: {}";
constexpr std::string_view kRepositionFailed = "reposition tray popup: {}";
constexpr std::string_view kRefreshFailed = "refresh tray popup: {}";
constexpr std::string_view kShowFailed = "show tray popup: {}";
constexpr std::string_view kFocusFailed = "focus tray popup: {}";
constexpr std::string_view kHideFailed = "hide tray popup: {}";
constexpr std::string_view kFocusLossHideFailed = "hide tray popup after focus loss: {}";

// Operations registered as app state win, which lets a caller replace them; otherwise one shared
// set is built on first use and kept for the rest of the process.
std::shared_ptr<const TrayPopupOps> ops_of(framework::App& app) {
  if (auto ops = app.try_state<TrayPopupOps>()) return ops;
  static const auto framework_ops = std::make_shared<const TrayPopupOps>(framework_tray_popup_ops());
  return framework_ops;
}

std::string joined(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

// The pending request taken out whatever it is.
base::Result<std::optional<std::uint64_t>> clear_pending_show_request(TrayPopupState& state) {
  auto slot = state.pending_show_request.lock();
  if (!slot) return base::Err(std::string(commands::kShowRequestPoisoned));
  return std::exchange(**slot, std::nullopt);
}

// The one reload after the rich menu was switched off: the page declares itself ready once per
// load, so without it the popup would stay off until the page happened to load again.
void reload_popup_page(framework::App& app) {
  // A failed reload is only logged: by now the caller has already tried to put the native menu
  // back, and there is nothing further to fall back on.
  if (auto done = ops_of(app)->reload_page(app, kTrayPopupLabel); !done) {
    base::log_linef(fmt::runtime(kReloadFailedLine), done.error());
  }
}

double rounded(double v) { return std::round(v); }

// Rounds halves away from zero and pins the result to the 32-bit range, since casting a double
// outside that range is undefined: 10.5 gives 11 and 3e9 gives 2147483647. NaN is handled first
// because clamping would let it through to the cast.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::round(v), lo, hi));
}

// Picks the monitor edge closest to the icon's centre. On a 1920x1080 monitor at the origin, a
// centre of (1800, 1060) is 120 from the right and 20 from the bottom, so the answer is Bottom.
// Ties lean away from Left and Top: a side edge must be strictly nearer than both horizontal
// edges, and equal top and bottom distances give Bottom.
TraySide side_of_nearest_edge(double cx, double cy, const PixelRect& m) {
  const double left = std::abs(cx - m.x);
  const double right = std::abs((m.x + m.width) - cx);
  const double top = std::abs(cy - m.y);
  const double bottom = std::abs((m.y + m.height) - cy);
  const double vertical = std::min(top, bottom);
  if (left < right && left < vertical) return TraySide::Left;
  if (right < vertical) return TraySide::Right;
  return top < bottom ? TraySide::Top : TraySide::Bottom;
}

// Finds the taskbar's side from the widest strip of the monitor that the work area leaves out. A
// 1920x1080 monitor with a 1920x1040 work area, both at the origin, has gaps of 0, 0, 0 and 40,
// hence Bottom. Negative gaps count as 0.
TraySide side_of(double cx, double cy, const PixelRect& m, const PixelRect& w) {
  const double gaps[] = {
      std::max(0.0, w.x - m.x),                            // left
      std::max(0.0, (m.x + m.width) - (w.x + w.width)),    // right
      std::max(0.0, w.y - m.y),                            // top
      std::max(0.0, (m.y + m.height) - (w.y + w.height)),  // bottom
  };
  constexpr TraySide sides[] = {TraySide::Left, TraySide::Right, TraySide::Top, TraySide::Bottom};
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (gaps[i] > gaps[best]) best = i;  // strict: a tie keeps the earlier side
  }
  // Under one pixel there is no real strip, as when the taskbar hides itself and the work area
  // fills the monitor; the icon's own position then decides.
  if (gaps[best] >= 1) return sides[best];
  return side_of_nearest_edge(cx, cy, m);
}

}  // namespace

// The window starts hidden and unfocused because it is made long before it is wanted: its page
// must load and report ready first. The size here is only a start, as toggle_tray_popup sets the
// physical size again before each show request.
framework::WindowOptions tray_popup_window_options() {
  framework::WindowOptions o;
  o.label = std::string(kTrayPopupLabel);
  o.url = framework::WindowUrl::app(std::string(kPage));
  o.title = std::string(kTitle);
  o.inner_size = {kPopupWidth, kPopupHeight};
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.always_on_bottom = false;
  o.skip_taskbar = true;
  o.shadow = false;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.visible = false;
  o.focus = false;
  return o;
}

// Places the popup beside the icon, on the side facing away from the taskbar, then keeps it inside
// the work area. At scale 1, take a 24x24 icon at (1700, 1048), a 1920x1080 monitor and a
// 1920x1040 work area. The side is Bottom and the first corner is (1712 - 168, 1048 - 496 - 6) =
// (1544, 546). The largest y allowed is 1040 - 496 - 8 = 536, so the result is (1544, 536).
TrayPopupGeometry tray_popup_geometry(PixelRect icon, PixelRect monitor, PixelRect work, double scale) {
  // A zero, negative, infinite or NaN scale is treated as 1, so the sizes below stay finite. At
  // 1.5 the popup is 504x744 with a gap of 9 and an inset of 12.
  const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  const double pw = std::clamp(rounded(kPopupWidth * s), 1.0, kMaxPopupExtent);
  const double ph = std::clamp(rounded(kPopupHeight * s), 1.0, kMaxPopupExtent);
  const double gap = rounded(kIconGap * s);
  const double inset = rounded(kEdgeInset * s);
  const double cx = icon.x + icon.width / 2;
  const double cy = icon.y + icon.height / 2;
  const TraySide side = side_of(cx, cy, monitor, work);

  double x = 0;
  double y = 0;
  switch (side) {
    case TraySide::Bottom:
      x = cx - pw / 2;
      y = icon.y - ph - gap;
      break;
    case TraySide::Top:
      x = cx - pw / 2;
      y = icon.y + icon.height + gap;
      break;
    case TraySide::Left:
      x = icon.x + icon.width + gap;
      y = cy - ph / 2;
      break;
    case TraySide::Right:
      x = icon.x - pw - gap;
      y = cy - ph / 2;
      break;
  }
  const double lo_x = work.x + inset;
  const double lo_y = work.y + inset;
  // The upper limit never drops below the lower one. With a work area 480 high at y 0 and scale 1,
  // 480 - 496 - 8 is -24, so hi_y becomes 8 and the popup keeps its top edge visible while its
  // bottom runs over.
  const double hi_x = std::max(lo_x, work.x + work.width - pw - inset);
  const double hi_y = std::max(lo_y, work.y + work.height - ph - inset);
  x = std::min(hi_x, std::max(lo_x, x));
  y = std::min(hi_y, std::max(lo_y, y));
  return TrayPopupGeometry{saturate_i32(x), saturate_i32(y), static_cast<std::uint32_t>(pw),
                           static_cast<std::uint32_t>(ph), side};
}

TrayPopupOps framework_tray_popup_ops() {
  TrayPopupOps ops;
  // A destroyed window is reported as an error rather than as not visible, so toggle_tray_popup
  // falls back to the native menu instead of trying to place a window that is gone.
  ops.is_visible = [](framework::Window& w) -> base::Result<bool> {
    if (w.is_destroyed()) return base::Err(std::string(framework::kWindowDestroyedText));
    return w.is_visible();
  };
  ops.show = [](framework::Window& w) { return w.show(); };
  ops.hide = [](framework::Window& w) { return w.hide(); };
  ops.set_focus = [](framework::Window& w) { return w.set_focus(); };
  ops.set_position = [](framework::Window& w, framework::PhysicalPosition p) { return w.set_position(p); };
  ops.set_size = [](framework::Window& w, framework::PhysicalSize s) { return w.set_size(s); };
  // An empty optional takes the menu off the icon. The framework call reports nothing back, so
  // this version always answers Ok; a replacement may fail.
  ops.set_tray_menu = [](framework::TrayIcon& tray, std::optional<framework::Menu> menu) -> base::Result<void> {
    tray.set_menu(std::move(menu));
    return base::Ok();
  };
  ops.tray_rect = [](framework::TrayIcon& tray) -> base::Result<std::optional<framework::TrayRect>> {
    return std::optional<framework::TrayRect>(tray.rect());
  };
  ops.monitor_from_point = [](framework::App& app,
                              framework::PhysicalPosition p) -> base::Result<std::optional<framework::Monitor>> {
    return app.monitor_from_point(p);
  };
  ops.emit = [](framework::App& app, std::string_view event, base::json::Value payload) {
    return app.emit(event, std::move(payload));
  };
  ops.reload_page = [](framework::App& app, std::string_view label) { return app.reload_page(label); };
  ops.quit = [](framework::App& app) { quit_app(app); };
  return ops;
}

// Comparing and clearing happen under one lock, so when the page's answer and the watchdog arrive
// together only one of them gets true. An empty slot or a newer id gives false and is left as it
// is: with 8 pending, a late answer for 7 changes nothing.
base::Result<bool> take_pending_show_request(TrayPopupState& state, std::uint64_t request_id) {
  auto slot = state.pending_show_request.lock();
  if (!slot) return base::Err(std::string(commands::kShowRequestPoisoned));
  if (**slot != request_id) return false;
  **slot = std::nullopt;
  return true;
}

// Switches the popup off before anything that can fail, so even when the menu cannot be put back,
// later right clicks make toggle_tray_popup return at once. Clearing the pending request makes a
// late answer from the page find nothing to show. The popup stays off until tray_popup_ready_inner
// runs again.
base::Result<void> restore_native_tray_menu(framework::App& app) {
  auto state = app.try_state<TrayPopupState>();
  if (!state) return base::Err(std::string(kPopupStateUnavailable));
  state->renderer_ready.store(false);
  if (auto cleared = clear_pending_show_request(*state); !cleared) return std::move(cleared).take_error();
  // The shared pointer is copied out so that the lock is free again before the tray is called. The
  // slot stays filled, which lets the same menu be restored any number of times.
  std::shared_ptr<const framework::Menu> menu;
  {
    auto slot = state->fallback_menu.lock();
    if (!slot) return base::Err(std::string(commands::kFallbackMenuPoisoned));
    if (**slot) menu = ***slot;
  }
  if (!menu) return base::Err(std::string(kFallbackMenuUnavailable));
  auto tray = app.tray_by_id(kMainTrayId);
  if (!tray) return base::Err(std::string(kMainTrayNotFound));
  if (auto set = ops_of(app)->set_tray_menu(*tray, *menu); !set) {
    return base::Err(fmt::format(fmt::runtime(kRestoreMenuFailed), set.error()));
  }
  return base::Ok();
}

// Keeps the first error in front and adds the restore's own error only if that fails too, as in
// `first; second`.
std::string fail_and_restore_native_menu(framework::App& app, std::string error) {
  if (auto restored = restore_native_tray_menu(app); !restored) return error + "; " + restored.error();
  return error;
}

// An existing window with this label is kept, so a second call does not add a second event
// handler. If the window cannot be made, the native menu is still on the icon and goes on working.
void create_tray_popup(framework::App& app) {
  if (app.get_window(kTrayPopupLabel)) return;
  auto built = app.create_window(tray_popup_window_options());
  if (!built) {
    base::log_linef(fmt::runtime(kBuildFailedLine), built.error());
    return;
  }
  std::shared_ptr<framework::Window> popup = *built;
  disable_accelerator_keys_of(app, *popup);
  // The handler sees events of other windows too, so it compares addresses. The weak pointer keeps
  // the handler from holding the popup alive, and once the popup is freed a new window at the same
  // address cannot be mistaken for it.
  app.on_window_event([&app, weak = std::weak_ptr<framework::Window>(popup)](framework::Window& window,
                                                                             const framework::WindowEvent& event) {
    if (auto own = weak.lock(); own && own.get() == &window) on_tray_popup_window_event(app, window, event);
  });
  base::log_line(kCreatedLine);
}

// Does one of three things when the popup is on: cancels a show still being prepared, hides a
// visible popup, or places the hidden one and asks the page to get ready. It never shows the
// window itself; that waits for the page's answer in tray_popup_show_ready_inner. The checks must
// keep this order, since each relies on the earlier ones having returned.
base::Result<void> toggle_tray_popup(framework::App& app, base::Runtime& async) {
  auto state = app.try_state<TrayPopupState>();
  if (!state) return base::Err(std::string(kPopupStateUnavailable));
  // Not an error: until the page is ready the native menu is still on the icon, and the right
  // click opens that.
  if (!state->renderer_ready.load()) return base::Ok();
  // The restore comes before the reload because it clears renderer_ready; the freshly loaded page
  // can then report ready and switch the popup on again. In the other order, a quick ready report
  // could be undone by the restore.
  auto fail = [&app](std::string error) -> base::Result<void> {
    std::string answer = fail_and_restore_native_menu(app, std::move(error));
    reload_popup_page(app);
    return base::Err(std::move(answer));
  };
  const auto ops = ops_of(app);

  auto popup = app.get_window(kTrayPopupLabel);
  if (!popup) return fail(std::string(kPopupNotFound));
  // The pending request is cleared before visibility is asked for, because a popup still waiting
  // for its page is not visible and would otherwise be announced a second time.
  auto cleared = clear_pending_show_request(*state);
  if (!cleared) return fail(cleared.error());
  // A second click while the page prepares cancels that show; its late answer finds nothing.
  if (*cleared) return base::Ok();

  auto visible = ops->is_visible(*popup);
  if (!visible) return fail(fmt::format(fmt::runtime(kQueryVisibilityFailed), visible.error()));
  if (*visible) {
    if (auto hidden = ops->hide(*popup); !hidden)
      return fail(fmt::format(fmt::runtime(kHideVisibleFailed), hidden.error()));
    return base::Ok();
  }

  std::optional<base::Clock::time_point> lost_focus;
  {
    auto slot = state->last_focus_loss.lock();
    if (!slot) return fail(std::string(commands::kFocusLossPoisoned));
    // Taking the time out means one focus loss can swallow at most one click; the next click opens
    // the popup even if it comes within the guard time.
    lost_focus = std::exchange(**slot, std::nullopt);
  }
  // The click that took the focus from an open popup has just hidden it; it must not reopen it.
  if (lost_focus && base::Clock::now() - *lost_focus <= kTrayPopupRefocusGuard) return base::Ok();

  auto tray = app.tray_by_id(kMainTrayId);
  if (!tray) return fail(fmt::format(fmt::runtime(kReadTrayRectFailed), kMainTrayNotFound));
  auto rect = ops->tray_rect(*tray);
  if (!rect) return fail(fmt::format(fmt::runtime(kReadTrayRectFailed), rect.error()));
  if (!*rect) return fail(std::string(kTrayRectUnavailable));
  // The tray reports physical pixels already, so both scale conversions keep the values.
  const PixelRect icon{static_cast<double>((*rect)->position.x), static_cast<double>((*rect)->position.y),
                       static_cast<double>((*rect)->size.width), static_cast<double>((*rect)->size.height)};
  // The monitor is looked up by the icon's centre, as a corner may lie on the border of a
  // neighbouring monitor.
  const framework::PhysicalPosition centre{saturate_i32(icon.x + icon.width / 2),
                                           saturate_i32(icon.y + icon.height / 2)};
  auto monitor = ops->monitor_from_point(app, centre);
  if (!monitor) return fail(fmt::format(fmt::runtime(kResolveMonitorFailed), monitor.error()));
  if (!*monitor) return fail(std::string(kMonitorUnavailable));
  const framework::Monitor& m = **monitor;
  const TrayPopupGeometry g =
      tray_popup_geometry(icon,
                          {static_cast<double>(m.position.x), static_cast<double>(m.position.y),
                           static_cast<double>(m.size.width), static_cast<double>(m.size.height)},
                          {static_cast<double>(m.work_position.x), static_cast<double>(m.work_position.y),
                           static_cast<double>(m.work_size.width), static_cast<double>(m.work_size.height)},
                          m.scale_factor);

  const framework::PhysicalPosition corner{g.x, g.y};
  if (auto moved = ops->set_position(*popup, corner); !moved) {
    return fail(fmt::format(fmt::runtime(kPositionFailed), moved.error()));
  }
  if (auto sized = ops->set_size(*popup, {g.width, g.height}); !sized) {
    return fail(fmt::format(fmt::runtime(kResizeFailed), sized.error()));
  }
  // The resize may have shifted the window.
  if (auto moved = ops->set_position(*popup, corner); !moved) {
    return fail(fmt::format(fmt::runtime(kRepositionFailed), moved.error()));
  }

  // fetch_add returns the old value, so the id is the counter after the increment: from 4 it
  // becomes 5. Each announcement thus gets its own number, and an answer to an earlier one cannot
  // match.
  const std::uint64_t id = state->show_request_counter.fetch_add(1) + 1;
  {
    // The id must be stored before the event is emitted; a page that answers at once would
    // otherwise find no request and the popup would stay hidden until the watchdog gave up.
    auto slot = state->pending_show_request.lock();
    if (!slot) return fail(std::string(commands::kShowRequestPoisoned));
    **slot = id;
  }
  base::json::Value payload(base::json::Object{{std::string(kRequestIdKey), base::json::Value(id)}});
  if (auto sent = ops->emit(app, kTrayPopupWillShow, std::move(payload)); !sent) {
    return fail(fmt::format(fmt::runtime(kRefreshFailed), sent.error()));
  }
  async.spawn(watch_tray_popup_handshake(app, id));  // detached: it ends by itself after the timeout
  return base::Ok();
}

// Gives up on a page that does not answer its show request in time, so the user is not left
// without both popup and menu. `app` is held by reference across the wait and must outlive this
// coroutine.
boost::asio::awaitable<void> watch_tray_popup_handshake(framework::App& app, std::uint64_t request_id,
                                                        base::Clock::time_point announced) {
  // The deadline counts from the announcement, not from when the coroutine first runs, so a busy
  // runtime does not lengthen the wait.
  co_await base::sleep_until(announced + kTrayPopupHandshakeTimeout);
  auto state = app.try_state<TrayPopupState>();
  if (!state) co_return;
  auto taken = take_pending_show_request(*state, request_id);
  if (taken && !*taken) co_return;  // answered, cancelled or replaced
  // The slot could not be read, so it is unknown whether the page answered; the native menu is put
  // back as the cautious choice. The restore locks the same slot and may fail for the same reason,
  // but renderer_ready is false by then.
  if (!taken) {
    base::log_linef(fmt::runtime(kHandshakeCheckFailedLine), taken.error());
    if (auto restored = restore_native_tray_menu(app); !restored) {
      base::log_linef(fmt::runtime(kHandshakeStateRestoreFailedLine), restored.error());
    }
  } else if (auto restored = restore_native_tray_menu(app); restored) {
    base::log_line(kHandshakeTimeoutLine);
  } else {
    base::log_linef(fmt::runtime(kHandshakeRestoreFailedLine), restored.error());
  }
  // Reached after a timeout and after a slot error, whether or not the restore worked, since
  // renderer_ready was cleared in each case and only a new ready report sets it again.
  reload_popup_page(app);
}

// Losing the focus closes the popup, as with a menu. Losing the window itself puts the native menu
// back, because the icon has none while the popup is on.
void on_tray_popup_window_event(framework::App& app, framework::Window& popup, const framework::WindowEvent& event) {
  if (const auto* focus = std::get_if<framework::WindowEvent::Focused>(&event.kind)) {
    if (focus->focused) return;
    if (auto state = app.try_state<TrayPopupState>()) {
      // The time is noted before the hide. When the focus went to a click on the tray icon,
      // toggle_tray_popup then finds the popup hidden and needs this time to know that it was open
      // a moment ago. If the time cannot be stored, the popup is still hidden.
      if (auto slot = state->last_focus_loss.lock(); slot) {
        **slot = base::Clock::now();
      } else {
        base::log_linef(fmt::runtime(kFocusLossRecordFailedLine), commands::kFocusLossPoisoned);
      }
    }
    if (auto hidden = ops_of(app)->hide(popup); !hidden) {
      const std::string answer =
          fail_and_restore_native_menu(app, fmt::format(fmt::runtime(kFocusLossHideFailed), hidden.error()));
      base::log_linef(fmt::runtime(kFocusLossHideFailedLine), answer);
    }
    return;
  }
  if (std::holds_alternative<framework::WindowEvent::Destroyed>(event.kind)) {
    if (auto restored = restore_native_tray_menu(app); !restored) {
      base::log_linef(fmt::runtime(kDestroyedRestoreFailedLine), restored.error());
    }
  }
}

// Hands the right click over from the native menu to the popup. The flag is set only after the
// menu is gone: if the removal fails, the flag is not raised and the menu that is still there goes
// on serving clicks. In the other order, a click could bring up both.
base::Result<void> tray_popup_ready_inner(framework::App& app, TrayPopupState& state) {
  auto tray = app.tray_by_id(kMainTrayId);
  if (!tray) return base::Err(std::string(kMainTrayNotFound));
  if (auto removed = ops_of(app)->set_tray_menu(*tray, std::nullopt); !removed) {
    return base::Err(fmt::format(fmt::runtime(kRemoveMenuFailed), removed.error()));
  }
  state.renderer_ready.store(true);
  return base::Ok();
}

// The page's answer to a show request, and the one place where the popup becomes visible. The
// pending id is taken before the window is shown, so the watchdog, finding nothing left, cannot
// switch the popup off while it is open.
base::Result<void> tray_popup_show_ready_inner(framework::App& app, framework::Window& window, TrayPopupState& state,
                                               std::uint64_t request_id) {
  // A page that answers after the popup was switched off gets Ok and nothing is shown, as the
  // native menu is back in charge.
  if (!state.renderer_ready.load()) return base::Ok();
  auto taken = take_pending_show_request(state, request_id);
  if (!taken) return base::Err(fail_and_restore_native_menu(app, taken.error()));
  if (!*taken) return base::Ok();  // stale, cancelled or already given up by the watchdog
  const auto ops = ops_of(app);
  if (auto shown = ops->show(window); !shown) {
    return base::Err(fail_and_restore_native_menu(app, fmt::format(fmt::runtime(kShowFailed), shown.error())));
  }
  if (auto focused = ops->set_focus(window); !focused) {
    (void)ops->hide(window);  // a shown popup without the focus would never hide by itself
    return base::Err(fail_and_restore_native_menu(app, fmt::format(fmt::runtime(kFocusFailed), focused.error())));
  }
  return base::Ok();
}

// A popup that cannot be hidden is treated as broken: the native menu returns and the popup stays
// off until its page reports ready again.
base::Result<void> hide_tray_popup_inner(framework::App& app, framework::Window& window) {
  if (auto hidden = ops_of(app)->hide(window); !hidden) {
    return base::Err(fail_and_restore_native_menu(app, fmt::format(fmt::runtime(kHideFailed), hidden.error())));
  }
  return base::Ok();
}

// The main window is brought forward even when the hide fails, so the user still gets what was
// asked for; both errors then travel in one answer.
base::Result<void> tray_popup_open_main_inner(framework::App& app, framework::Window& window) {
  std::vector<std::string> failures;
  if (auto hidden = ops_of(app)->hide(window); !hidden) {
    failures.push_back(fmt::format(fmt::runtime(kHideFailed), hidden.error()));
  }
  if (auto restored = restore_main_window(app); !restored) failures.push_back(restored.error());
  if (failures.empty()) return base::Ok();
  return base::Err(fail_and_restore_native_menu(app, joined(failures)));
}

// The two actions differ in order. An update check can be refused, so it is requested first and
// the popup is hidden only once it is accepted. Opening the settings has no such refusal, so the
// popup is hidden first and the action is queued even if that fails.
base::Result<void> tray_popup_request_main_action_inner(framework::App& app, framework::Window& window,
                                                        MainWindowAction action) {
  const auto ops = ops_of(app);
  if (action == MainWindowAction::CheckUpdate) {
    // Answered as it is, so the page can show it; the popup and the tray stay as they are.
    if (auto requested = request_update_check(app); !requested) return requested;
    // The update check is already queued here; a failed hide is reported but does not withdraw it.
    if (auto hidden = ops->hide(window); !hidden) {
      return base::Err(fail_and_restore_native_menu(app, fmt::format(fmt::runtime(kHideFailed), hidden.error())));
    }
    return base::Ok();
  }
  std::vector<std::string> failures;
  if (auto hidden = ops->hide(window); !hidden) {
    failures.push_back(fmt::format(fmt::runtime(kHideFailed), hidden.error()));
  }
  if (auto queued = queue_main_window_action(app, MainWindowAction::OpenSettings); !queued) {
    failures.push_back(queued.error());
  }
  if (failures.empty()) return base::Ok();
  return base::Err(fail_and_restore_native_menu(app, joined(failures)));
}

// A failed hide is ignored and the native menu is not restored, so nothing here can hold up the
// quit.
base::Result<void> tray_popup_quit_inner(framework::App& app, framework::Window& window) {
  const auto ops = ops_of(app);
  (void)ops->hide(window);  // the process ends anyway
  ops->quit(app);
  return base::Ok();
}

}  // namespace voxella::app
