/*
 * Runs the application around one task queue and a set of registries, both kept in the shared
 * Core. Page calls, window events, tray events and the program's listeners become queued tasks,
 * which run() or run_pending() takes off in order and runs on its own thread. Handlers and hooks
 * are copied under the registry lock and called after it is released, so they may call back into
 * the application. The queue and the run outcome have their own mutex, apart from the one for
 * windows, trays and handlers. Page calls end in dispatch(), which checks what the page may do
 * before a command handler sees the call.
 */
#include "framework/app.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "base/log_text.h"
#include "framework/window_commands.h"

namespace voxella::framework {
namespace {

constexpr std::size_t kMaxLabelLength = 63;
// Where Windows puts a new window that asked for no place (CW_USEDEFAULT), from the work area's
// corner, in logical pixels.
constexpr double kDefaultWindowOffset = 100;
// The tray icon sits in the taskbar's notification area at the bottom right of the primary
// monitor; logical pixels.
constexpr double kTrayIconExtent = 24;
// The icon's image: the system's small icon size (SM_CXSMICON), logical pixels.
constexpr double kTrayImageExtent = 16;
// Distances from the monitor's right and bottom edges to the icon rectangle's top left corner, in
// logical pixels.
constexpr double kTrayRightInset = 200;
constexpr double kTrayBottomInset = 32;

constexpr std::string_view kLogTag = "[framework]";
constexpr std::string_view kEventLoopStoppedText = "the event loop has stopped";

using WindowHooks = std::vector<std::function<void(const Window&)>>;

// Calls each hook on a copy taken under the lock, so a hook may call back into the application.
void run_window_hooks(std::mutex& mutex, const WindowHooks& hooks, const Window& window) {
  WindowHooks copy;
  {
    std::lock_guard lock(mutex);
    copy = hooks;
  }
  for (auto& h : copy) h(window);
}

}  // namespace

// A hyphen may stand only inside the label: "main-2" passes, while "-main", "main-", "Main" and ""
// fail. The empty test comes first because front() and back() need at least one character.
bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Core ----------------------------------------------------------------------------------

void App::Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(task));
  }
  queue_cv.notify_one();
}

// The handler list is copied when the task runs, not when the event is posted, so a handler
// registered in between still gets the event. The task's own reference keeps the window object
// alive until then.
void App::Core::post_window_event(std::shared_ptr<Window> window, WindowEvent event) {
  post([this, window = std::move(window), event = std::move(event)] {
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(mutex);
      handlers = window_handlers;
    }
    for (auto& h : handlers) h(*window, event);
    // Looked at after the last handler has run, so each of them has had its chance to prevent the
    // close.
    if (auto* close = std::get_if<WindowEvent::CloseRequested>(&event.kind)) {
      if (!close->request.prevented()) window->finish_close();
    }
  });
}

std::vector<Monitor> App::Core::host_monitors() const {
  std::lock_guard lock(mutex);
  return monitor_list;
}

// Keeps `focused` at one label at most. When "b" gains the focus from "a", the record moves to "b"
// first and "a" is told afterwards; a loss reported for "a" then no longer matches the record and
// changes nothing.
void App::Core::focus_changed(const std::string& label, bool now_focused) {
  std::shared_ptr<Window> previous;
  {
    std::lock_guard lock(mutex);
    if (!now_focused) {
      if (focused == label) focused.reset();
      return;
    }
    if (focused && *focused != label) {
      auto it = windows.find(*focused);
      if (it != windows.end()) previous = it->second;
    }
    focused = label;
  }
  // Called with the lock released, because a focus report coming back from the window takes the
  // same non-recursive mutex.
  if (previous) previous->lose_focus();
}

// Drops only the map's reference: a caller that still holds the window keeps the object, but the
// label is free for a new window.
void App::Core::window_destroyed(const std::string& label) {
  std::lock_guard lock(mutex);
  windows.erase(label);
  if (focused == label) focused.reset();
}

void App::Core::window_shown(const Window& window) { run_window_hooks(mutex, shown_hooks, window); }
void App::Core::window_changed(const Window& window) { run_window_hooks(mutex, changed_hooks, window); }
void App::Core::window_hidden(const Window& window) { page_away(window.label(), PageAway::WindowHidden, 0); }

void App::Core::page_away(const std::string& label, PageAway why, PageId page) {
  std::vector<PageAwayHook> copy;
  {
    std::lock_guard lock(mutex);
    copy = away_hooks;
  }
  for (auto& h : copy) h(label, why, page);
}

// ---- App -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kEmitKey = "plugin:event|emit";
constexpr std::string_view kEmitToKey = "plugin:event|emit_to";
constexpr std::size_t kMaxEventName = 256;

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

App::App() : core_(std::make_shared<Core>()) {
  // A page's own events travel as the event plugin's commands, so the capability table decides
  // which windows may send them.
  auto emit = [this](InvokeRequest& r, Responder out) {
    // The same handler is registered under both keys, so the command name decides whether a target
    // is required.
    const bool to_one = r.command == kEmitToKey;
    const auto* event = r.payload.find("event");
    if (!event || !event->is_string() || !valid_event_name(event->as_string())) {
      return out.reject("invalid event name: only alphanumeric, '-', '/', ':' and '_' are allowed");
    }
    if (is_program_event(event->as_string())) {
      return out.reject(fmt::format("event `{}` is emitted only by the program", event->as_string()));
    }
    // The sender is the request's window label, not anything in the payload, so a page cannot name
    // another window as the source. A missing payload stays the default JSON value.
    EventMessage message{event->as_string(), base::json::Value(), r.window_label, std::nullopt};
    if (const auto* payload = r.payload.find("payload")) message.payload = *payload;
    if (to_one) {
      const auto* target = r.payload.find("target");
      if (!target || !target->is_string()) return out.reject("invalid event target: a window label is required");
      message.target = target->as_string();
    }
    // The program's listeners are only queued by this call, so the page's answer goes out before
    // they run.
    page_emitted(std::move(message));
    out.resolve(base::json::Value());
  };
  register_plugin_command(std::string(kEmitKey), emit);
  register_plugin_command(std::string(kEmitToKey), emit);
  register_window_commands(*this);
}

App::~App() {
  // Windows keep only a weak reference to the core; dropping it here turns their later calls
  // into no-ops instead of reaching a dead application.
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays;
  {
    std::lock_guard lock(core_->mutex);
    core_->windows.clear();
    trays.swap(core_->trays);
  }
  // An icon leaves the notification area through the port, outside the application's lock.
  trays.clear();
}

// On the main thread `code` has run by the time this returns. From another thread, success means
// only that it was queued, and an exit() before its turn leaves it unrun.
base::Result<void> App::with_webview(Window& window,
                                     std::function<void(platform::os::CoreWebView2Controller&)> code) {
  if (window.is_destroyed()) return base::Err(std::string(kWindowDestroyedText));
  auto webview = window.webview();
  if (!webview) return base::Err(std::string(kNoWebviewText));
  if (on_main_thread()) {
    code(*webview);
    return base::Ok();
  }
  return run_on_main_thread([webview = std::move(webview), code = std::move(code)] { code(*webview); });
}

base::Result<void> App::run_on_main_thread(std::function<void()> task) {
  // Notified under the lock: once a caller sees the task queued, this thread no longer touches
  // the queue, so the application may go with it.
  std::lock_guard lock(core_->queue_mutex);
  if (core_->outcome) return base::Err(std::string(kEventLoopStoppedText));
  core_->queue.push_back(std::move(task));
  core_->queue_cv.notify_one();
  return base::Ok();
}

// False on every thread until run() or run_pending() has recorded its caller, since a default
// thread id equals that of no running thread.
bool App::on_main_thread() const {
  std::lock_guard lock(core_->queue_mutex);
  return core_->main_thread == std::this_thread::get_id();
}

RunOutcome App::run() {
  {
    std::lock_guard lock(core_->queue_mutex);
    core_->main_thread = std::this_thread::get_id();
  }
  for (;;) {
    // Declared inside the loop, so whatever the task captured is released before the next wait.
    std::function<void()> task;
    {
      std::unique_lock lock(core_->queue_mutex);
      // The condition also covers tasks queued before run() was called and wake-ups without a
      // cause.
      core_->queue_cv.wait(lock, [&] { return core_->outcome || !core_->queue.empty(); });
      // The outcome is looked at before the queue, so exit() or restart() ends the loop after the
      // current task and leaves the waiting ones unrun.
      if (core_->outcome) return *core_->outcome;
      // Moved out so that the task runs with the queue unlocked and can itself queue more work or
      // call exit().
      task = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // A failing task must not take the event loop down with it.
      base::log_linef("{} main-thread task failed: {}", kLogTag, e.what());
    }
  }
}

// Goes on until the queue is empty, including tasks queued by the tasks it runs: with two waiting
// and the first adding one more, it returns 3. Unlike run(), it ignores the outcome and lets an
// exception from a task reach the caller.
std::size_t App::run_pending() {
  std::size_t ran = 0;
  {
    std::lock_guard lock(core_->queue_mutex);
    core_->main_thread = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(core_->queue_mutex);
      if (core_->queue.empty()) return ran;
      task = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    task();
    ++ran;
  }
}

std::size_t App::queued_tasks() const {
  std::lock_guard lock(core_->queue_mutex);
  return core_->queue.size();
}

void App::exit(int code) {
  {
    std::lock_guard lock(core_->queue_mutex);
    // The first request wins: exit(3) followed by restart() still ends run() with Exit and code 3.
    if (!core_->outcome) core_->outcome = RunOutcome{RunOutcome::Kind::Exit, code};
  }
  core_->queue_cv.notify_all();
}

void App::restart() {
  {
    std::lock_guard lock(core_->queue_mutex);
    if (!core_->outcome) core_->outcome = RunOutcome{RunOutcome::Kind::Restart, 0};
  }
  core_->queue_cv.notify_all();
}

// The duplicate check, the owner check, the placement and the insertion share one hold of the
// lock, so two threads cannot both take a label. Limits, hooks and show() follow after it is
// released.
base::Result<std::shared_ptr<Window>> App::create_window(WindowOptions options) {
  if (!valid_window_label(options.label)) {
    return base::Err(
        fmt::format("window label `{}` must be 1 to 63 lower-case letters, digits and '-'", options.label));
  }
  // An external address must already pass the window's own navigation rule, before anything is
  // created.
  if (options.url.kind == WindowUrl::Kind::External && !navigation_allowed(options.allowed_pages, options.url.target)) {
    return base::Err(fmt::format("window `{}`: its address is not one of its allowed pages", options.label));
  }
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->windows.contains(options.label)) {
      return base::Err(fmt::format("a window with label `{}` already exists", options.label));
    }
    if (options.owner && !core_->windows.contains(*options.owner)) {
      return base::Err(fmt::format("owner window `{}` not found", *options.owner));
    }
    // The last monitor marked primary is taken, or the first one if none is marked. With no
    // monitors at all the scale is 1 and the origin 0,0.
    std::optional<Monitor> monitor;
    for (const auto& m : core_->monitor_list) {
      if (m.primary) monitor = m;
    }
    if (!monitor && !core_->monitor_list.empty()) monitor = core_->monitor_list.front();
    const double scale = monitor ? monitor->scale_factor : 1.0;
    const PhysicalSize size = to_physical(options.inner_size, scale);
    PhysicalPosition position;
    const PhysicalPosition origin = monitor ? monitor->work_position : PhysicalPosition{};
    // An explicit position wins over centring and is only scaled; the work area's origin is not
    // added to it.
    if (options.position) {
      position = to_physical(*options.position, scale);
    } else if (options.center && monitor) {
      // The sizes become signed before the subtraction, so a window larger than the work area gets
      // a negative offset instead of a wrapped one. In a 1920x1040 area at 0,0 an 800x600 window
      // lands at 560,220, and one 2000 wide starts at x = -40.
      position = {
          origin.x + (static_cast<std::int32_t>(monitor->work_size.width) - static_cast<std::int32_t>(size.width)) / 2,
          origin.y +
              (static_cast<std::int32_t>(monitor->work_size.height) - static_cast<std::int32_t>(size.height)) / 2};
    } else {
      // At scale 1.5 the offset is 150 physical pixels on both axes.
      const auto offset = static_cast<std::int32_t>(std::lround(kDefaultWindowOffset * scale));
      position = {origin.x + offset, origin.y + offset};
    }
    window = std::make_shared<Window>(options, core_, position, size);
    core_->windows.emplace(window->label(), window);
  }
  // The limits and the created hooks come before show(), so the hooks' preparations are done when
  // the window is first shown. Failures of the limits and of show() are dropped and do not fail
  // the creation.
  if (options.min_inner_size) (void)window->set_min_size(Size{*options.min_inner_size});
  if (options.max_inner_size) (void)window->set_max_size(Size{*options.max_inner_size});
  run_window_hooks(core_->mutex, core_->created_hooks, *window);
  if (options.visible) (void)window->show();
  return window;
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

// A snapshot in label order, the order of the map; windows created or destroyed later do not
// change it.
std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : core_->windows) out.push_back(w);
  return out;
}

// Each call adds a handler that stays registered, so calling it twice for one label sends every
// move twice.
void App::send_moves_to_page(std::string label) {
  // A page's fake move would draw whatever follows the window to the wrong place.
  reserve_program_events(std::array{kWindowMovedEvent});
  on_window_event([this, label = std::move(label)](Window& window, const WindowEvent& event) {
    const auto* moved = std::get_if<WindowEvent::Moved>(&event.kind);
    // Window handlers get the events of every window, so other labels are filtered out here.
    if (!moved || window.label() != label) return;
    base::json::Value at(base::json::Object{{"x", base::json::Value(static_cast<std::int64_t>(moved->position.x))},
                                            {"y", base::json::Value(static_cast<std::int64_t>(moved->position.y))}});
    (void)emit_to(label, kWindowMovedEvent, std::move(at));
  });
}

void App::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->window_handlers.push_back(std::move(handler));
}

void App::focus_elsewhere() {
  std::shared_ptr<Window> focused;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->focused) return;
    auto it = core_->windows.find(*core_->focused);
    if (it != core_->windows.end()) focused = it->second;
  }
  if (focused) focused->lose_focus();
}

void App::on_window_created(std::function<void(const Window&)> hook) {
  std::lock_guard lock(core_->mutex);
  core_->created_hooks.push_back(std::move(hook));
}

void App::on_window_changed(std::function<void(const Window&)> hook) {
  std::lock_guard lock(core_->mutex);
  core_->changed_hooks.push_back(std::move(hook));
}

void App::on_page_away(PageAwayHook hook) {
  std::lock_guard lock(core_->mutex);
  core_->away_hooks.push_back(std::move(hook));
}

void App::page_bridge_closed(const std::string& label, PageId page) {
  core_->page_away(label, PageAway::BridgeClosed, page);
}

// For a holder on "main" with page 7, hiding "main" gives true whatever the page number, a closed
// bridge 7 gives true, and a closed bridge 8 gives false.
bool ends_with(const PageRef& holder, const std::string& label, PageAway why, PageId page) {
  return holder.label == label && (why == PageAway::WindowHidden || holder.page == page);
}

// Only passes the request to the hooks: success means they were called, not that the page has
// loaded again, and it is also the result with no hook registered.
base::Result<void> App::reload_page(std::string_view label) {
  auto window = get_window(label);
  if (!window || window->is_destroyed()) return base::Err(std::string(kWindowDestroyedText));
  std::vector<std::function<void(const std::string&)>> hooks;
  {
    std::lock_guard lock(core_->mutex);
    hooks = core_->reload_hooks;
  }
  for (const auto& hook : hooks) hook(window->label());
  return base::Ok();
}

void App::on_page_reload(std::function<void(const std::string& label)> hook) {
  std::lock_guard lock(core_->mutex);
  core_->reload_hooks.push_back(std::move(hook));
}

void App::on_window_shown(std::function<void(const Window&)> hook) {
  std::lock_guard lock(core_->mutex);
  core_->shown_hooks.push_back(std::move(hook));
}

// Replaces the list for later lookups and placements; existing windows and tray icons are not
// moved here.
void App::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(core_->mutex);
  core_->monitor_list = std::move(monitors);
}

std::vector<Monitor> App::monitors() const { return core_->host_monitors(); }

// The namespace is needed: the bare name would find this member, which takes no list.
std::optional<Monitor> App::primary_monitor() const { return framework::primary_monitor(monitors()); }

std::optional<Monitor> App::monitor_from_point(PhysicalPosition point) const { return monitor_at(monitors(), point); }

void App::set_tray_ports(TrayPorts ports) {
  std::lock_guard lock(core_->mutex);
  core_->tray_ports = ports;
}

// Works out the icon's rectangle, creates it with the lock released, then registers it under its
// id. On a 1920x1080 primary monitor at 0,0 with scale 1.25, the rectangle is 30 pixels square at
// 1670,1040 and the image is 20 pixels. Without a monitor it sits at 0,0 with scale 1.
base::Result<std::shared_ptr<TrayIcon>> App::create_tray(TrayOptions options) {
  auto monitor = primary_monitor();
  const double scale = monitor ? monitor->scale_factor : 1.0;
  const auto extent = static_cast<std::uint32_t>(std::lround(kTrayIconExtent * scale));
  TrayRect rect{{}, {extent, extent}};
  // Measured from the whole monitor, not its work area, because the work area leaves out the
  // taskbar.
  if (monitor) {
    rect.position = {monitor->position.x + static_cast<std::int32_t>(monitor->size.width) -
                         static_cast<std::int32_t>(std::lround(kTrayRightInset * scale)),
                     monitor->position.y + static_cast<std::int32_t>(monitor->size.height) -
                         static_cast<std::int32_t>(std::lround(kTrayBottomInset * scale))};
  }
  const int icon_px = static_cast<int>(std::lround(kTrayImageExtent * scale));
  TrayPorts ports;
  {
    std::lock_guard lock(core_->mutex);
    // An early refusal that saves creating the icon; the insertion below decides, since the lock
    // is released in between.
    if (core_->trays.contains(options.id))
      return base::Err(fmt::format("a tray icon with id `{}` already exists", options.id));
    ports = core_->tray_ports;
  }
  // The core owns the icons, so a strong reference in an icon's callback would form a cycle and
  // keep both alive.
  std::weak_ptr<Core> weak = core_;
  const std::string id = options.id;
  auto made = TrayIcon::create(std::move(options), ports, rect, icon_px, [weak, id](std::variant<TrayIconEvent, MenuEvent> ev) {
    auto core = weak.lock();
    if (!core) return;
    // Queued so that the handlers run on the main thread, whichever thread the icon reports from.
    core->post([core, id, ev = std::move(ev)] {
      std::shared_ptr<TrayIcon> icon;
      std::vector<TrayEventHandler> tray_handlers;
      std::vector<MenuEventHandler> menu_handlers;
      {
        std::lock_guard lock(core->mutex);
        // The icon is looked up again when the task runs, so an event whose icon is no longer
        // registered is dropped.
        auto it = core->trays.find(id);
        if (it == core->trays.end()) return;
        icon = it->second;
        tray_handlers = core->tray_handlers;
        menu_handlers = core->menu_handlers;
      }
      if (auto* t = std::get_if<TrayIconEvent>(&ev)) {
        for (auto& h : tray_handlers) h(*icon, *t);
      } else {
        for (auto& h : menu_handlers) h(*icon, std::get<MenuEvent>(ev));
      }
    });
  });
  if (!made) return std::move(made).take_error();
  std::shared_ptr<TrayIcon> tray = std::move(*made);
  // Declared after `tray`, so when the id is refused the lock is released first and the surplus
  // icon is destroyed outside it.
  std::lock_guard lock(core_->mutex);
  // Two makers of one id at once: the first kept, the other's icon goes again.
  if (!core_->trays.emplace(tray->id(), tray).second)
    return base::Err(fmt::format("a tray icon with id `{}` already exists", tray->id()));
  return tray;
}

std::shared_ptr<TrayIcon> App::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->trays.find(id);
  return it == core_->trays.end() ? nullptr : it->second;
}

void App::on_tray_icon_event(TrayEventHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->tray_handlers.push_back(std::move(handler));
}

void App::on_menu_event(MenuEventHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->menu_handlers.push_back(std::move(handler));
}

// Sinks are called at once on the emitting thread and receive every event, with its target left
// for them to apply. Listeners are matched by name alone and run later in a single queued task, in
// the order of their ids.
void App::deliver_event(const EventMessage& event) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  std::vector<std::function<void(const EventMessage&)>> listeners;
  {
    std::lock_guard lock(core_->mutex);
    sinks = core_->sinks;
    for (const auto& [id, entry] : core_->listeners) {
      if (entry.first == event.name) listeners.push_back(entry.second);
    }
  }
  for (auto& s : sinks) s->deliver(event);
  if (!listeners.empty()) {
    core_->post([listeners = std::move(listeners), event] {
      for (auto& l : listeners) l(event);
    });
  }
}

base::Result<void> App::emit(std::string_view event, base::json::Value payload) {
  deliver_event(EventMessage{std::string(event), std::move(payload), std::nullopt, std::nullopt});
  return base::Ok();
}

base::Result<void> App::emit_to(std::string_view label, std::string_view event, base::json::Value payload) {
  deliver_event(EventMessage{std::string(event), std::move(payload), std::nullopt, std::string(label)});
  return base::Ok();
}

ListenerId App::listen(std::string event, std::function<void(const EventMessage&)> handler) {
  std::lock_guard lock(core_->mutex);
  // Ids count up from 1 and are not handed out again, so an old id cannot remove a newer listener.
  const ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

// An unknown id is ignored. A listener already copied into a queued delivery still runs for that
// event.
void App::unlisten(ListenerId id) {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

void App::add_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(core_->mutex);
  core_->sinks.push_back(std::move(sink));
}

void App::page_emitted(EventMessage event) { deliver_event(event); }

// Names add up over the calls and repeating one is harmless. The program's own emit() does not
// consult this set.
void App::reserve_program_events(std::span<const std::string_view> names) {
  std::lock_guard lock(core_->mutex);
  for (auto name : names) core_->program_events.emplace(name);
}

bool App::is_program_event(std::string_view name) const {
  std::lock_guard lock(core_->mutex);
  return core_->program_events.contains(name);
}

// The table is exchanged as a whole; a call being decided keeps the one it has already copied.
void App::set_capabilities(std::shared_ptr<const main::CapabilityTable> table) {
  std::lock_guard lock(core_->mutex);
  core_->capabilities = std::move(table);
}

std::shared_ptr<const main::CapabilityTable> App::capabilities() const {
  std::lock_guard lock(core_->mutex);
  return core_->capabilities;
}

void App::add_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->invoke_handlers.push_back(std::move(handler));
}

void App::set_invoke_override(InvokeHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->invoke_override = std::move(handler);
}

void App::record_setup(std::string entry) {
  std::lock_guard lock(core_->mutex);
  core_->setup_order.push_back(std::move(entry));
}

std::vector<std::string> App::setup_order() const {
  std::lock_guard lock(core_->mutex);
  return core_->setup_order;
}

// A later registration under the same key replaces the earlier one.
void App::register_plugin_command(std::string key, PluginCommand command) {
  std::lock_guard lock(core_->mutex);
  core_->plugin_commands.insert_or_assign(std::move(key), std::move(command));
}

void App::observe_invokes(std::function<void(const InvokeRequest&)> observer) {
  std::lock_guard lock(core_->mutex);
  core_->invoke_observers.push_back(std::move(observer));
}

void App::invoke(InvokeRequest request, Responder responder) {
  // std::function needs a copyable callable, and the lambda's captures are const. The shared pair
  // meets both, giving dispatch() references it may modify and move from.
  auto call = std::make_shared<std::pair<InvokeRequest, Responder>>(std::move(request), std::move(responder));
  core_->post([this, call] { dispatch(call->first, call->second); });
}

// Plugin commands pass through the capability table, then the override, then the registered
// command. Other commands are refused to remote pages, then go to the override and to the handlers
// in turn.
void App::dispatch(InvokeRequest& request, Responder& responder) {
  std::shared_ptr<const main::CapabilityTable> table;
  std::vector<InvokeHandler> handlers;
  std::vector<std::function<void(const InvokeRequest&)>> observers;
  PluginCommand plugin;
  InvokeHandler override_handler;
  const bool is_plugin = request.command.starts_with(main::kPluginKeyPrefix);
  {
    std::lock_guard lock(core_->mutex);
    table = core_->capabilities;
    handlers = core_->invoke_handlers;
    override_handler = core_->invoke_override;
    observers = core_->invoke_observers;
    if (is_plugin) {
      auto it = core_->plugin_commands.find(request.command);
      if (it != core_->plugin_commands.end()) plugin = it->second;
    }
  }
  for (auto& observe : observers) observe(request);
  try {
    if (is_plugin) {
      // Without a table nothing is granted.
      if (!table) return responder.reject(main::acl_refusal(request.command));
      const main::CallSite site{request.window_label, request.webview_label, request.origin};
      auto grant = table->authorize(request.command, site);
      if (!grant) return responder.reject(grant.error());
      // Stored before the override and the plugin are asked, because both receive this request and
      // may read the grant.
      request.grant = std::move(grant.value());
      if (override_handler && override_handler(request, responder)) return;
      // Reported only after the authorization, so a page without a grant gets the same refusal
      // whether or not the command exists.
      if (!plugin) return responder.reject(command_not_found(request.command));
      return plugin(request, std::move(responder));
    }
    // Every grant is for the program's own pages: a remote page reaches no command at all.
    if (request.origin.kind == main::PageOrigin::Kind::Remote) {
      return responder.reject(main::acl_refusal(request.command));
    }
    if (override_handler && override_handler(request, responder)) return;
    for (auto& h : handlers) {
      // True means the handler has taken the call, and the ones after it are not asked.
      if (h(request, responder)) return;
    }
    responder.reject(command_not_found(request.command));
  } catch (const std::exception& e) {
    base::log_linef("{} command {} failed: {}", kLogTag, base::log_safe(request.command), base::log_safe(e.what()));
    // A handler may throw after it has answered; the check keeps a second answer from being sent.
    if (!responder.answered()) responder.reject(e.what());
  }
}

}  // namespace voxella::framework
