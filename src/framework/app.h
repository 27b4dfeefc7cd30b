#pragma once
// The application: managed state by type, the main-thread executor, the windows and the tray,
// events to the pages and the command bridge's entry point. One App per process; everything
// that touches windows or answers page calls runs on its main thread, the thread that called
// run(). Tests drive the same executor with run_pending() instead of run().

#include <compare>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "framework/invoke.h"
#include "framework/monitor.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "main/capability_table.h"

namespace voxella::framework {

// One event as it travels: name, payload, the window that sent it (none: the program) and the
// window it is addressed to (none: every window).
struct EventMessage {
  std::string name;
  base::json::Value payload;
  std::optional<std::string> source;
  std::optional<std::string> target;
};

// Where events to the pages go (the page host).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const EventMessage& event) = 0;
};

// How run() ended.
struct RunOutcome {
  enum class Kind { Exit, Restart };
  Kind kind = Kind::Exit;
  int exit_code = 0;
};

using ListenerId = std::uint64_t;

// Why a window's page is no longer before the user or no longer talking to the program.
enum class PageAway { WindowHidden, BridgeClosed };
// `page` is the connection that closed; 0 for a hidden window, which takes all of its pages.
using PageAwayHook = std::function<void(const std::string& label, PageAway why, PageId page)>;

// The page that started something in the program, so that it ends with that page only.
struct PageRef {
  std::string label;
  PageId page = 0;
  auto operator<=>(const PageRef&) const = default;
};

// Whether a page-away notice ends what `holder` started: a hidden window ends its every page's,
// a closed bridge only its own page's (not the reloaded page's that already took over).
bool ends_with(const PageRef& holder, const std::string& label, PageAway why, PageId page);
using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;
using TrayEventHandler = std::function<void(TrayIcon& tray, const TrayIconEvent& event)>;
using MenuEventHandler = std::function<void(TrayIcon& tray, const MenuEvent& event)>;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- managed state: one value per type, registered once ----
  // False (and nothing changes) when a value of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(core_->state_mutex);
    return core_->states.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The managed value, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(std::type_index(typeid(T)));
    if (it == core_->states.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The managed value, or the framework's text naming the command's input and the command.
  template <class T>
  base::Result<std::shared_ptr<T>> state(std::string_view field, std::string_view command) const {
    if (auto v = try_state<T>()) return v;
    return base::Err(state_not_managed(field, command));
  }

  // ---- building ----
  // Notes a plugin or handler as the program installs it, so the order it built the application
  // in can be read back (plugins first, then the window-event, invoke and setup handlers).
  void record_setup(std::string entry);
  std::vector<std::string> setup_order() const;

  // ---- main thread ----
  // Queues `task` for the main thread; any thread may call it. Fails once run() has ended (after
  // exit() or restart()), when nothing queued would run any more.
  base::Result<void> run_on_main_thread(std::function<void()> task);
  bool on_main_thread() const;
  // Runs the main loop on the calling thread until exit() or restart().
  RunOutcome run();
  // Runs every queued task on the calling thread (tests); returns how many ran.
  std::size_t run_pending();
  // How many tasks wait for the main thread (tests).
  std::size_t queued_tasks() const;
  void exit(int code);
  // Ends run() asking the shell to start the program again.
  void restart();

  // ---- windows ----
  // Fails on a label in use or a label that is not 1 to 63 lower-case letters, digits and '-'
  // (a label names the window's own page origin).
  base::Result<std::shared_ptr<Window>> create_window(WindowOptions options);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Handlers of every window's events, called in registration order.
  void on_window_event(WindowEventHandler handler);
  // The window's own page hears each of its moves as kWindowMovedEvent (a page that lays
  // something over its window follows it so). Other pages hear nothing of it.
  void send_moves_to_page(std::string label);
  // Another application took the focus: the focused window loses it.
  void focus_elsewhere();
  // Called when a window is created, so the page host can give it a secret.
  void on_window_created(std::function<void(const Window&)> hook);
  // Called (on the showing thread) each time a hidden window is shown.
  void on_window_shown(std::function<void(const Window&)> hook);
  // Called (on the changing thread) after anything the desktop shows of a window changed.
  void on_window_changed(std::function<void(const Window&)> hook);
  // Called when a shown window hides (on the hiding thread) or a bridge of its page closes, by a
  // reload or a crash (on the page host's thread), so what a page started in the program can
  // end with it.
  void on_page_away(PageAwayHook hook);
  // The page host's notice that a bridge connection of the window's page closed.
  void page_bridge_closed(const std::string& label, PageId page);
  // Asks the window's page to load again (the page host tells its bridges); fails when there is
  // no such window.
  base::Result<void> reload_page(std::string_view label);
  // Called (on the asking thread) for each reload_page, with the window's label.
  void on_page_reload(std::function<void(const std::string& label)> hook);

  // Runs `code` with the window's platform webview on the main thread (at once when called
  // there, else queued); fails when the window is gone or has no webview.
  base::Result<void> with_webview(Window& window,
                                  std::function<void(platform::os::CoreWebView2Controller&)> code);


  // ---- monitors ----
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Monitor> monitor_from_point(PhysicalPosition point) const;

  // ---- tray ----
  // The notification area the icons go through; without one create_tray fails.
  void set_tray_ports(TrayPorts ports);
  base::Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options);
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;
  void on_tray_icon_event(TrayEventHandler handler);
  void on_menu_event(MenuEventHandler handler);

  // ---- events ----
  // To every window (and the program's own listeners).
  base::Result<void> emit(std::string_view event, base::json::Value payload);
  // To the window `label` only (and the program's own listeners).
  base::Result<void> emit_to(std::string_view label, std::string_view event, base::json::Value payload);
  // The program's own listener; it hears every event, the pages' included, on the main thread.
  ListenerId listen(std::string event, std::function<void(const EventMessage&)> handler);
  void unlisten(ListenerId id);
  void add_event_sink(std::shared_ptr<EventSink> sink);
  // An event a page emitted (the page host calls it with the window it decided on).
  void page_emitted(EventMessage event);
  // Event names only the program sends: a page's emit of one is refused, so no page can pass
  // itself off as the program to the other windows.
  void reserve_program_events(std::span<const std::string_view> names);
  bool is_program_event(std::string_view name) const;

  // ---- commands ----
  void set_capabilities(std::shared_ptr<const main::CapabilityTable> table);
  std::shared_ptr<const main::CapabilityTable> capabilities() const;
  // Handlers of the program's own commands, asked in registration order.
  void add_invoke_handler(InvokeHandler handler);
  void register_plugin_command(std::string key, PluginCommand command);
  // Asked before the program's handlers and the plugin commands (after the page checks), for
  // the test switch's stubs; answers in their place when it returns true. One at most.
  void set_invoke_override(InvokeHandler handler);
  // Sees every page call as it is decided, before any check, in the order the calls are decided
  // (the test switch's recorder).
  void observe_invokes(std::function<void(const InvokeRequest&)> observer);
  // Entry of every page call: decided on the main thread, answered through `responder`.
  void invoke(InvokeRequest request, Responder responder);

  // Internal state shared with windows and trays; not part of the interface.
  struct Core : WindowHost {
    mutable std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    mutable std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::function<void()>> queue;
    std::optional<RunOutcome> outcome;
    std::thread::id main_thread;

    mutable std::mutex mutex;  // windows, trays, monitors, handlers, listeners
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
    std::optional<std::string> focused;
    std::vector<Monitor> monitor_list;
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays;
    TrayPorts tray_ports;
    std::vector<WindowEventHandler> window_handlers;
    std::vector<std::function<void(const Window&)>> created_hooks;
    std::vector<std::function<void(const Window&)>> shown_hooks;
    std::vector<std::function<void(const Window&)>> changed_hooks;
    std::vector<PageAwayHook> away_hooks;
    std::vector<std::function<void(const std::string&)>> reload_hooks;
    std::vector<TrayEventHandler> tray_handlers;
    std::vector<MenuEventHandler> menu_handlers;
    std::map<ListenerId, std::pair<std::string, std::function<void(const EventMessage&)>>> listeners;
    ListenerId next_listener = 1;
    std::vector<std::shared_ptr<EventSink>> sinks;
    std::shared_ptr<const main::CapabilityTable> capabilities;
    std::vector<InvokeHandler> invoke_handlers;
    InvokeHandler invoke_override;
    std::vector<std::function<void(const InvokeRequest&)>> invoke_observers;
    std::map<std::string, PluginCommand, std::less<>> plugin_commands;
    std::set<std::string, std::less<>> program_events;
    std::vector<std::string> setup_order;

    void post(std::function<void()> task);
    void post_window_event(std::shared_ptr<Window> window, WindowEvent event) override;
    std::vector<Monitor> host_monitors() const override;
    void focus_changed(const std::string& label, bool focused) override;
    void window_destroyed(const std::string& label) override;
    void window_shown(const Window& window) override;
    void window_changed(const Window& window) override;
    void window_hidden(const Window& window) override;
    void page_away(const std::string& label, PageAway why, PageId page);
  };

 private:
  void dispatch(InvokeRequest& request, Responder& responder);
  void deliver_event(const EventMessage& event);
  std::shared_ptr<Core> core_;
};

// True for a label that can name a window's page origin.
bool valid_window_label(std::string_view label);

}  // namespace voxella::framework
