/*
 * Keeps a window's state in memory and tells its host about changes. A call such as set_size()
 * takes mutex_, checks alive() and a possible set fault, changes state_, lets the lock go and only
 * then calls changed() and post(), which reach the host through a weak pointer. Sizes and
 * positions are stored in physical pixels; logical ones are converted with the scale of the
 * monitor under the window's centre. The helpers alive(), fault(), clamp() and scale_locked() take
 * no lock themselves and rely on the caller holding mutex_.
 */
#include "framework/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/overloaded.h"
#include "main/open_url.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kWindowLogTag = "[framework]";
constexpr std::string_view kAllowedScheme = "https";
constexpr std::string_view kUnreadableHost = "an unreadable address";
constexpr std::string_view kNavigationRefusedText = "navigation to {} refused";

// Negative extents become 0 because the result is unsigned. Halves round away from zero: 333 at
// scale 1.5 is 499.5 and gives 500.
std::uint32_t round_extent(double v) { return v <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(v)); }

// The host alone, for the log: the rest of an address may carry a sign-in code.
std::string logged_host(std::string_view url) {
  auto parsed = main::parse_open_url(url);
  if (!parsed || parsed->host.empty()) return std::string(kUnreadableHost);
  return parsed->host;
}

}  // namespace

// An empty list means no restriction. Otherwise the address must parse, use https, have an
// authority and name no port, and its host and path must both equal those of one entry; a matching
// host with another path is refused.
bool navigation_allowed(const std::vector<AllowedPage>& allowed, std::string_view url) {
  if (allowed.empty()) return true;
  auto parsed = main::parse_open_url(url);
  if (!parsed || parsed->scheme != kAllowedScheme || !parsed->has_authority || parsed->port) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const AllowedPage& page) { return parsed->host == page.host && parsed->path == page.path; });
}

PhysicalSize to_physical(LogicalSize size, double scale) {
  return {round_extent(size.width * scale), round_extent(size.height * scale)};
}
// Unlike extents, positions keep their sign, since a monitor left of or above the primary one has
// negative coordinates.
PhysicalPosition to_physical(LogicalPosition p, double scale) {
  return {static_cast<std::int32_t>(std::lround(p.x * scale)), static_cast<std::int32_t>(std::lround(p.y * scale))};
}
LogicalSize to_logical(PhysicalSize size, double scale) { return {size.width / scale, size.height / scale}; }
LogicalPosition to_logical(PhysicalPosition p, double scale) { return {p.x / scale, p.y / scale}; }

// Position and size arrive already in physical pixels and are stored as given, without clamping.
Window::Window(WindowOptions options, std::weak_ptr<WindowHost> host, PhysicalPosition position, PhysicalSize size)
    : label_(std::move(options.label)),
      url_kind_(options.url.kind),
      owner_(std::move(options.owner)),
      transparent_(options.transparent),
      focusable_(options.focusable),
      focus_on_show_(options.focus),
      accept_first_mouse_(options.accept_first_mouse),
      minimizable_(options.minimizable),
      maximizable_(options.maximizable),
      closable_(options.closable),
      allowed_pages_(std::move(options.allowed_pages)),
      host_(std::move(host)) {
  state_.target = std::move(options.url.target);
  state_.title = std::move(options.title);
  state_.position = position;
  state_.size = size;
  state_.decorations = options.decorations;
  state_.always_on_top = options.always_on_top;
  // When both options are set, top wins, which keeps the two flags exclusive from the start as the
  // setters do later.
  state_.always_on_bottom = options.always_on_bottom && !options.always_on_top;
  state_.skip_taskbar = options.skip_taskbar;
  state_.resizable = options.resizable;
  state_.shadow = options.shadow;
}

// Call with mutex_ held. Methods that let the lock go and take it again must ask again, since the
// window may be destroyed in between.
base::Result<void> Window::alive() const {
  if (state_.destroyed) return base::Err(std::string(kWindowDestroyedText));
  return base::Ok();
}

// Call with mutex_ held. A fault is not used up by being reported: the operation keeps failing
// with its text until set_fault() clears it.
base::Result<void> Window::fault(WindowFault which) const {
  if (auto it = state_.faults.find(which); it != state_.faults.end()) return base::Err(it->second);
  return base::Ok();
}

// An empty optional clears the fault; clearing one that was not set does nothing.
void Window::set_fault(WindowFault which, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    state_.faults[which] = std::move(*error);
  } else {
    state_.faults.erase(which);
  }
}

base::Result<std::uint64_t> Window::native_handle() const {
  std::lock_guard lock(mutex_);
  if (auto r = alive(); !r) return std::move(r).take_error();
  // Zero stands for no handle attached yet.
  if (state_.hwnd == 0) return base::Err(std::string(kNoNativeHandleText));
  return state_.hwnd;
}

void Window::attach_native_handle(std::uint64_t hwnd) {
  std::lock_guard lock(mutex_);
  state_.hwnd = hwnd;
}

// Returns a shared pointer, so the controller stays alive for the caller even if another one is
// attached meanwhile.
std::shared_ptr<platform::os::CoreWebView2Controller> Window::webview() const {
  std::lock_guard lock(mutex_);
  return state_.webview;
}

void Window::attach_webview(std::shared_ptr<platform::os::CoreWebView2Controller> webview) {
  std::lock_guard lock(mutex_);
  state_.webview = std::move(webview);
}

// Without a host the change still stands and the notice is simply dropped. Called with the lock
// released, because the host receives the window itself and may read it.
void Window::changed() {
  if (auto host = host_.lock()) host->window_changed(*this);
}

// shared_from_this() requires the window to be owned by a shared pointer; the event then keeps the
// window reachable for the host.
void Window::post(WindowEvent event) {
  if (auto host = host_.lock()) host->post_window_event(shared_from_this(), std::move(event));
}

// The centre decides, not the corner: a window at (1800, 100) of 400 x 300 has its centre at
// (2000, 250), so it takes the scale of a monitor that begins at x = 1920. Without a host or a
// monitor there, the scale is 1.0.
double Window::scale_locked(const State& s) const {
  auto host = host_.lock();
  if (!host) return 1.0;
  const PhysicalPosition centre{s.position.x + static_cast<std::int32_t>(s.size.width / 2),
                                s.position.y + static_cast<std::int32_t>(s.size.height / 2)};
  auto m = monitor_at(host->host_monitors(), centre);
  return m ? m->scale_factor : 1.0;
}

PhysicalSize Window::to_physical(const Size& size, double scale) const {
  // The framework:: prefix is needed because this member hides the free functions of the same
  // name.
  return std::visit(base::Overloaded{[&](const LogicalSize& l) { return framework::to_physical(l, scale); },
                                     [](const PhysicalSize& p) { return p; }},
                    size);
}

// The maximum is applied last and so wins over a larger minimum: width 700 with minimum 800 and
// maximum 600 becomes 800, then 600.
PhysicalSize Window::clamp(PhysicalSize size, const State& s) const {
  if (s.min_size) {
    size.width = std::max(size.width, s.min_size->width);
    size.height = std::max(size.height, s.min_size->height);
  }
  if (s.max_size) {
    size.width = std::min(size.width, s.max_size->width);
    size.height = std::min(size.height, s.max_size->height);
  }
  return size;
}

std::optional<std::string> Window::owner() const { return owner_; }

// The kind stays as constructed; navigate() replaces only the target.
WindowUrl Window::url() const {
  std::lock_guard lock(mutex_);
  return WindowUrl{url_kind_, state_.target};
}

// The page list binds only External windows. It is checked before alive(), so a refused address is
// reported as refused even on a destroyed window.
base::Result<void> Window::navigate(std::string target) {
  if (url_kind_ == WindowUrl::Kind::External && !navigation_allowed(allowed_pages_, target)) {
    // The refusal text is both logged and returned, so it names the host and not the full address.
    std::string refused = fmt::format(fmt::runtime(kNavigationRefusedText), logged_host(target));
    base::log_linef("{} {}: {}", kWindowLogTag, label_, refused);
    return base::Err(std::move(refused));
  }
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (auto r = fault(WindowFault::Navigate); !r) return r;
    state_.target = std::move(target);
  }
  changed();
  return base::Ok();
}

bool Window::is_destroyed() const {
  std::lock_guard lock(mutex_);
  return state_.destroyed;
}

std::string Window::title() const {
  std::lock_guard lock(mutex_);
  return state_.title;
}

base::Result<void> Window::set_title(std::string title) {
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    state_.title = std::move(title);
  }
  changed();
  return base::Ok();
}

bool Window::is_visible() const {
  std::lock_guard lock(mutex_);
  return state_.visible;
}

// A window already visible is not announced again, but it still takes focus if it is allowed to
// and has none.
base::Result<void> Window::show() {
  bool take_focus = false;
  bool appeared = false;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (auto r = fault(WindowFault::Show); !r) return r;
    appeared = !state_.visible;
    state_.visible = true;
    take_focus = focus_on_show_ && focusable_ && !state_.focused;
  }
  // The host hears of the window before its focus. focus_now() must run after the lock is
  // released, and it checks the state afresh.
  if (appeared) {
    changed();
    if (auto host = host_.lock()) host->window_shown(*this);
  }
  if (take_focus) return focus_now();
  return base::Ok();
}

base::Result<void> Window::hide() {
  bool was_focused = false;
  bool disappeared = false;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (auto r = fault(WindowFault::Hide); !r) return r;
    disappeared = state_.visible;
    state_.visible = false;
    was_focused = state_.focused;
  }
  // Sent even when the window was already hidden, whereas window_hidden() marks a real transition.
  changed();
  if (disappeared) {
    if (auto host = host_.lock()) host->window_hidden(*this);
  }
  if (was_focused) lose_focus();
  return base::Ok();
}

bool Window::is_focused() const {
  std::lock_guard lock(mutex_);
  return state_.focused;
}

base::Result<void> Window::set_focus() {
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (auto r = fault(WindowFault::SetFocus); !r) return r;
  }
  return focus_now();
}

// Shared by show() and set_focus(), which have let the lock go by now, hence the second alive()
// test. A window that already has focus returns early, so the host and the page hear of each gain
// once.
base::Result<void> Window::focus_now() {
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    // Windows will not focus a hidden or non-activating window; the call still succeeds.
    if (!state_.visible || state_.minimized || !focusable_ || state_.focused) return base::Ok();
    state_.focused = true;
  }
  if (auto host = host_.lock()) host->focus_changed(label_, true);
  changed();
  post(WindowEvent{WindowEvent::Focused{true}});
  return base::Ok();
}

// Tests the flag again under the lock, because the callers read it earlier and focus may have gone
// since; a second call then reports nothing.
void Window::lose_focus() {
  {
    std::lock_guard lock(mutex_);
    if (!state_.focused) return;
    state_.focused = false;
  }
  if (auto host = host_.lock()) host->focus_changed(label_, false);
  changed();
  post(WindowEvent{WindowEvent::Focused{false}});
}

PhysicalSize Window::inner_size() const {
  std::lock_guard lock(mutex_);
  return state_.size;
}

PhysicalSize Window::outer_size() const {
  // The stand-in draws no frame of its own, so the outer and inner sizes agree.
  return inner_size();
}

PhysicalPosition Window::outer_position() const {
  std::lock_guard lock(mutex_);
  return state_.position;
}

// The same point as outer_position(), but this call can fail: on a destroyed window or through a
// set fault.
base::Result<PhysicalPosition> Window::inner_position() const {
  std::lock_guard lock(mutex_);
  if (auto r = alive(); !r) return std::move(r).take_error();
  if (auto r = fault(WindowFault::InnerPosition); !r) return std::move(r).take_error();
  return state_.position;
}

LogicalSize Window::logical_inner_size() const {
  std::lock_guard lock(mutex_);
  return to_logical(state_.size, scale_locked(state_));
}

LogicalPosition Window::logical_position() const {
  std::lock_guard lock(mutex_);
  return to_logical(state_.position, scale_locked(state_));
}

// The size is converted before clamping because the limits are stored in physical pixels. Logical
// 300 x 200 at scale 1.5 is 450 x 300, and a minimum of 500 x 250 makes it 500 x 300.
base::Result<void> Window::set_size(Size size) {
  PhysicalSize now;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (auto r = fault(WindowFault::SetSize); !r) return r;
    now = clamp(to_physical(size, scale_locked(state_)), state_);
    // Compared after clamping, so a request that the limits bring back to the present size raises
    // no event.
    if (now == state_.size) return base::Ok();
    state_.size = now;
  }
  changed();
  post(WindowEvent{WindowEvent::Resized{now}});
  return base::Ok();
}

base::Result<void> Window::set_position(Position position) {
  PhysicalPosition now;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (auto r = fault(WindowFault::SetPosition); !r) return r;
    // The scale is that of the monitor the window is on now, not of the one it moves to: logical
    // (100, 200) at 1.5 becomes (150, 300).
    const double scale = scale_locked(state_);
    now = std::visit(base::Overloaded{[&](const LogicalPosition& l) { return framework::to_physical(l, scale); },
                                      [](const PhysicalPosition& p) { return p; }},
                     position);
    if (now == state_.position) return base::Ok();
    state_.position = now;
  }
  changed();
  post(WindowEvent{WindowEvent::Moved{now}});
  return base::Ok();
}

bool Window::is_minimized() const {
  std::lock_guard lock(mutex_);
  return state_.minimized;
}

base::Result<void> Window::minimize() {
  bool was_focused = false;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    // Set before focus is dropped, so a focus request arriving during those notices finds the
    // window minimized and has no effect.
    state_.minimized = true;
    was_focused = state_.focused;
  }
  if (was_focused) lose_focus();
  return base::Ok();
}

// Focus given up by minimize() is not restored here; it takes a separate set_focus().
base::Result<void> Window::unminimize() {
  std::lock_guard lock(mutex_);
  if (auto r = alive(); !r) return r;
  if (auto r = fault(WindowFault::Unminimize); !r) return r;
  state_.minimized = false;
  return base::Ok();
}

bool Window::is_maximized() const {
  std::lock_guard lock(mutex_);
  return state_.maximized;
}

base::Result<void> Window::maximize() {
  // Fetched before locking, because current_monitor() takes mutex_ itself.
  std::optional<Monitor> monitor = current_monitor();
  std::pair<PhysicalPosition, PhysicalSize> now;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (state_.maximized) return base::Ok();
    state_.maximized = true;
    // Must come before position and size are overwritten, as unmaximize() has nothing else to go
    // back to. A second maximize() returns above and so cannot replace the saved rectangle with
    // the maximized one.
    state_.restore = std::pair{state_.position, state_.size};
    if (!monitor) return base::Ok();  // on no monitor there is no work area to fill
    // The work area is filled, not the whole monitor.
    state_.position = monitor->work_position;
    state_.size = monitor->work_size;
    now = {state_.position, state_.size};
  }
  changed();
  post(WindowEvent{WindowEvent::Moved{now.first}});
  post(WindowEvent{WindowEvent::Resized{now.second}});
  return base::Ok();
}

base::Result<void> Window::unmaximize() {
  std::pair<PhysicalPosition, PhysicalSize> now;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    if (!state_.maximized) return base::Ok();
    state_.maximized = false;
    if (!state_.restore) return base::Ok();
    now = *state_.restore;
    // Cleared so that a later cycle saves its own rectangle.
    state_.restore.reset();
    state_.position = now.first;
    state_.size = now.second;
  }
  changed();
  post(WindowEvent{WindowEvent::Moved{now.first}});
  post(WindowEvent{WindowEvent::Resized{now.second}});
  return base::Ok();
}

// The limit is converted once, with the present scale, and kept in physical pixels, so moving to a
// monitor of another scale does not change it. An empty optional removes the limit. The present
// size is brought within the limits at once, and Resized goes out only if that changed it.
base::Result<void> Window::set_min_size(std::optional<Size> size) {
  std::optional<PhysicalSize> resized;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    state_.min_size.reset();
    if (size) state_.min_size = to_physical(*size, scale_locked(state_));
    auto clamped = clamp(state_.size, state_);
    if (!(clamped == state_.size)) resized = state_.size = clamped;
  }
  if (resized) post(WindowEvent{WindowEvent::Resized{*resized}});
  return base::Ok();
}

// Works as set_min_size() does, with the present size cut down instead of raised.
base::Result<void> Window::set_max_size(std::optional<Size> size) {
  std::optional<PhysicalSize> resized;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    state_.max_size.reset();
    if (size) state_.max_size = to_physical(*size, scale_locked(state_));
    auto clamped = clamp(state_.size, state_);
    if (!(clamped == state_.size)) resized = state_.size = clamped;
  }
  if (resized) post(WindowEvent{WindowEvent::Resized{*resized}});
  return base::Ok();
}

// Without a host or a monitor the window stays where it is and the call still succeeds.
base::Result<void> Window::center() {
  PhysicalPosition target;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    auto host = host_.lock();
    if (!host) return base::Ok();
    auto monitors = host->host_monitors();
    const PhysicalPosition centre{state_.position.x + static_cast<std::int32_t>(state_.size.width / 2),
                                  state_.position.y + static_cast<std::int32_t>(state_.size.height / 2)};
    auto m = monitor_at(monitors, centre);
    // A window whose centre is on no monitor is brought to the primary one.
    if (!m) m = primary_monitor(monitors);
    if (!m) return base::Ok();
    // Both widths are cast to signed before subtracting, since a window larger than the work area
    // needs a negative offset. In a work area of 1920 x 1040 at (0, 0), an 800 x 600 window goes
    // to (560, 220) and one 2000 wide gets x = -40.
    target = {m->work_position.x +
                  (static_cast<std::int32_t>(m->work_size.width) - static_cast<std::int32_t>(state_.size.width)) / 2,
              m->work_position.y +
                  (static_cast<std::int32_t>(m->work_size.height) - static_cast<std::int32_t>(state_.size.height)) / 2};
  }
  // Called after the lock is released; set_position() locks again, applies its own fault and sends
  // the move.
  return set_position(target);
}

double Window::scale_factor() const {
  std::lock_guard lock(mutex_);
  return scale_locked(state_);
}

std::optional<Monitor> Window::current_monitor() const {
  std::lock_guard lock(mutex_);
  auto host = host_.lock();
  if (!host) return std::nullopt;
  const PhysicalPosition centre{state_.position.x + static_cast<std::int32_t>(state_.size.width / 2),
                                state_.position.y + static_cast<std::int32_t>(state_.size.height / 2)};
  return monitor_at(host->host_monitors(), centre);
}

// Getters keep answering on a destroyed window, while setters fail. A // comment inside the macro
// would swallow the lines joined to it by the backslashes.
#define VOXELLA_WINDOW_FLAG(getter, setter, field) \
  bool Window::getter() const {                    \
    std::lock_guard lock(mutex_);                  \
    return state_.field;                           \
  }                                                \
  base::Result<void> Window::setter(bool on) {     \
    std::lock_guard lock(mutex_);                  \
    if (auto r = alive(); !r) return r;            \
    state_.field = on;                             \
    return base::Ok();                             \
  }

VOXELLA_WINDOW_FLAG(decorations, set_decorations, decorations)
VOXELLA_WINDOW_FLAG(skip_taskbar, set_skip_taskbar, skip_taskbar)
VOXELLA_WINDOW_FLAG(resizable, set_resizable, resizable)
VOXELLA_WINDOW_FLAG(ignores_cursor_events, set_ignore_cursor_events, ignore_cursor)
VOXELLA_WINDOW_FLAG(shadow, set_shadow, shadow)
#undef VOXELLA_WINDOW_FLAG

bool Window::always_on_top() const {
  std::lock_guard lock(mutex_);
  return state_.always_on_top;
}

// Top and bottom exclude each other, as the window's z-band does.
base::Result<void> Window::set_always_on_top(bool on) {
  std::lock_guard lock(mutex_);
  if (auto r = alive(); !r) return r;
  state_.always_on_top = on;
  // Turning top off leaves the bottom flag as it is; only turning one on clears the other.
  if (on) state_.always_on_bottom = false;
  return base::Ok();
}

bool Window::always_on_bottom() const {
  std::lock_guard lock(mutex_);
  return state_.always_on_bottom;
}

base::Result<void> Window::set_always_on_bottom(bool on) {
  std::lock_guard lock(mutex_);
  if (auto r = alive(); !r) return r;
  state_.always_on_bottom = on;
  if (on) state_.always_on_top = false;
  return base::Ok();
}

bool Window::transparent() const { return transparent_; }
bool Window::focusable() const { return focusable_; }
bool Window::accepts_first_mouse() const { return accept_first_mouse_; }

// Only asks: the state is untouched and the window lives on until finish_close() or destroy() is
// called.
base::Result<void> Window::close() {
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
  }
  post(WindowEvent{WindowEvent::CloseRequested{}});
  return base::Ok();
}

// The result can be dropped because destroy() fails only when the window is already gone, which is
// what was wanted.
void Window::finish_close() { (void)destroy(); }

base::Result<void> Window::destroy() {
  bool was_focused = false;
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
    // Set under the same lock as the alive() test, so of two concurrent calls one fails and
    // Destroyed is posted once.
    state_.destroyed = true;
    state_.visible = false;
    was_focused = state_.focused;
    state_.focused = false;
  }
  auto host = host_.lock();
  // The host is told of the lost focus directly, without lose_focus(), so no Focused event
  // precedes Destroyed.
  if (host && was_focused) host->focus_changed(label_, false);
  changed();
  post(WindowEvent{WindowEvent::Destroyed{}});
  // Comes last, since post() above still needs the window to be owned by a shared pointer when it
  // hands the event over.
  if (host) host->window_destroyed(label_);
  return base::Ok();
}

// The drop is passed on as an event and leaves nothing in the window's state.
base::Result<void> Window::drop_files(DragDrop drop) {
  {
    std::lock_guard lock(mutex_);
    if (auto r = alive(); !r) return r;
  }
  post(WindowEvent{std::move(drop)});
  return base::Ok();
}

}  // namespace voxella::framework
