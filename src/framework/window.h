#pragma once
// Windows as state objects: what a webview window would hold on the desktop (label, page, title,
// geometry, chrome flags, focus, owner) and its operations. Any thread may call an operation;
// the window's events (close requested, focus, moved, resized, drag-drop, destroyed) are
// delivered on the application's main thread, in the order the operations happened.
//
// Geometry is kept in physical pixels, as the OS keeps it; logical values are converted with the
// scale factor of the monitor the window is on (1.0 when it is on none).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/monitor.h"
#include "platform/os/webview_port.h"

namespace voxella::framework {

inline constexpr std::string_view kWindowDestroyedText = "window not found";
// What a window's page hears when the window moved, {x, y} in physical pixels; only the windows
// the program names hear it (App::send_moves_to_page).
inline constexpr std::string_view kWindowMovedEvent = "window_moved";

// What a window shows: a page of the program by its path ("capsule.html"), or an outside URL.
struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string target;

  static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// An address an outside page may load or be redirected to: https on its default port, no user
// name, this host and this path exactly, any query and fragment.
struct AllowedPage {
  std::string host;
  std::string path;
};

// True when `url` is one of `allowed`, or `allowed` is empty (the page may go anywhere).
bool navigation_allowed(const std::vector<AllowedPage>& allowed, std::string_view url);

using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

// Everything a window is created with. Sizes are logical pixels, as builders take them.
struct WindowOptions {
  std::string label;
  WindowUrl url = WindowUrl::app("index.html");
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position;  // none: the system's default place
  bool center = false;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool visible = true;
  bool focus = true;  // takes the focus when created or shown
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool shadow = true;
  bool accept_first_mouse = false;
  std::optional<std::string> owner;  // label of the owner window
  // An outside page's only addresses; empty: any. A remote page that looks like the program
  // must not be led on to some other site.
  std::vector<AllowedPage> allowed_pages;
};

// A close request; a handler may prevent it, and the window then stays.
class CloseRequest {
 public:
  void prevent_close() const { prevented_->store(true); }
  bool prevented() const { return prevented_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> prevented_ = std::make_shared<std::atomic<bool>>(false);
};

struct DragDrop {
  enum class Phase { Enter, Over, Drop, Leave };
  Phase phase = Phase::Drop;
  std::vector<std::string> paths;  // set for Enter and Drop
  PhysicalPosition position;
};

struct WindowEvent {
  struct CloseRequested {
    CloseRequest request;
  };
  struct Destroyed {};
  struct Focused {
    bool focused = false;
  };
  struct Moved {
    PhysicalPosition position;
  };
  struct Resized {
    PhysicalSize size;
  };
  std::variant<CloseRequested, Destroyed, Focused, Moved, Resized, DragDrop> kind;
};

class Window;

// Operations of the stand-in that tests can make fail.
enum class WindowFault { Hide, Show, SetPosition, SetSize, Unminimize, SetFocus, Navigate, InnerPosition };

inline constexpr std::string_view kNoNativeHandleText = "the window has no native handle";
inline constexpr std::string_view kNoWebviewText = "the window has no webview";

// What a window needs of the application that holds it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void post_window_event(std::shared_ptr<Window> window, WindowEvent event) = 0;
  virtual std::vector<Monitor> host_monitors() const = 0;
  virtual void focus_changed(const std::string& label, bool focused) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  virtual void window_shown(const Window& window) = 0;
  // After a shown window was hidden.
  virtual void window_hidden(const Window& window) = 0;
  // After any change of what the desktop shows of the window (title, visibility, focus,
  // rectangle, destruction).
  virtual void window_changed(const Window& window) = 0;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(WindowOptions options, std::weak_ptr<WindowHost> host, PhysicalPosition position, PhysicalSize size);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  WindowUrl url() const;
  // A window with an outside URL shows a remote page: it never gets the program's secret.
  bool is_remote() const { return url_kind_ == WindowUrl::Kind::External; }
  // Loads another target of the window's own kind: a program page stays a program page and an
  // outside page stays outside, since whether the window holds the program's secret was decided
  // when it was created. The stand-in's page going elsewhere by itself (a link, a redirect) comes
  // here too: an outside page held to its allowed pages is refused any other address, and the
  // refusal is logged with the host alone (the address may carry a sign-in code).
  base::Result<void> navigate(std::string target);
  std::optional<std::string> owner() const;
  bool is_destroyed() const;

  std::string title() const;
  base::Result<void> set_title(std::string title);

  bool is_visible() const;
  base::Result<void> show();
  base::Result<void> hide();

  bool is_focused() const;
  base::Result<void> set_focus();
  // Called by the application when another window or application took the focus.
  void lose_focus();

  PhysicalSize inner_size() const;
  PhysicalSize outer_size() const;
  PhysicalPosition outer_position() const;
  // Where the client area (the page's viewport) starts on the screen. The stand-in draws no frame,
  // so it is the outer position.
  base::Result<PhysicalPosition> inner_position() const;
  LogicalSize logical_inner_size() const;
  LogicalPosition logical_position() const;
  base::Result<void> set_size(Size size);
  base::Result<void> set_position(Position position);
  base::Result<void> set_min_size(std::optional<Size> size);
  base::Result<void> set_max_size(std::optional<Size> size);
  // Centres the window on the work area of its monitor (else the primary one).
  base::Result<void> center();

  // The scale factor of the monitor the window is on; 1.0 on none.
  double scale_factor() const;
  // The monitor holding the window's centre; none when it is on no monitor.
  std::optional<Monitor> current_monitor() const;

  bool decorations() const;
  base::Result<void> set_decorations(bool on);
  bool transparent() const;
  bool always_on_top() const;
  base::Result<void> set_always_on_top(bool on);
  bool always_on_bottom() const;
  base::Result<void> set_always_on_bottom(bool on);
  bool skip_taskbar() const;
  base::Result<void> set_skip_taskbar(bool on);
  bool resizable() const;
  base::Result<void> set_resizable(bool on);
  bool ignores_cursor_events() const;
  base::Result<void> set_ignore_cursor_events(bool on);
  bool focusable() const;
  bool accepts_first_mouse() const;
  bool shadow() const;
  base::Result<void> set_shadow(bool on);

  // Minimised windows keep their place and size and lose the focus; maximised ones fill the
  // work area of their monitor and get their former rectangle back when unmaximised.
  bool is_minimized() const;
  base::Result<void> minimize();
  base::Result<void> unminimize();
  bool is_maximized() const;
  base::Result<void> maximize();
  base::Result<void> unmaximize();
  bool minimizable() const { return minimizable_; }
  bool maximizable() const { return maximizable_; }
  bool closable() const { return closable_; }

  // The native window handle the desktop gave this window; none until one is attached.
  base::Result<std::uint64_t> native_handle() const;
  void attach_native_handle(std::uint64_t hwnd);

  // The platform webview showing the window's page; null when the platform gave none.
  std::shared_ptr<platform::os::CoreWebView2Controller> webview() const;
  void attach_webview(std::shared_ptr<platform::os::CoreWebView2Controller> webview);

  // Fault switch of the stand-in: while set, the operation fails with `error` and changes nothing.
  void set_fault(WindowFault fault, std::optional<std::string> error);

  // Asks the window to close: a CloseRequested event first; unless a handler prevents it, the
  // window is destroyed afterwards.
  base::Result<void> close();
  // Destroys the window at once, without asking.
  base::Result<void> destroy();

  // Simulated user actions on the window (the OS would report them).
  base::Result<void> drop_files(DragDrop drop);

  // Called by the application after a close request nobody prevented.
  void finish_close();

 private:
  struct State {
    std::string target;  // of url_kind_
    std::string title;
    bool visible = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::optional<PhysicalSize> min_size;
    std::optional<PhysicalSize> max_size;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool ignore_cursor = false;
    bool shadow = true;
    bool minimized = false;
    bool maximized = false;
    std::optional<std::pair<PhysicalPosition, PhysicalSize>> restore;  // before maximising
    std::uint64_t hwnd = 0;
    std::shared_ptr<platform::os::CoreWebView2Controller> webview;
    std::map<WindowFault, std::string> faults;
    bool destroyed = false;
  };

  base::Result<void> alive() const;
  base::Result<void> fault(WindowFault fault) const;
  // The focus a show takes, which the SetFocus fault of an explicit call does not refuse.
  base::Result<void> focus_now();
  double scale_locked(const State& s) const;
  PhysicalSize to_physical(const Size& size, double scale) const;
  PhysicalSize clamp(PhysicalSize size, const State& s) const;
  void post(WindowEvent event);
  void changed();

  const std::string label_;
  const WindowUrl::Kind url_kind_;
  const std::optional<std::string> owner_;
  const bool transparent_;
  const bool focusable_;
  const bool focus_on_show_;
  const bool accept_first_mouse_;
  const bool minimizable_;
  const bool maximizable_;
  const bool closable_;
  const std::vector<AllowedPage> allowed_pages_;
  std::weak_ptr<WindowHost> host_;
  mutable std::mutex mutex_;
  State state_;
};

// Logical to physical pixels at `scale`, rounded to the nearest pixel.
PhysicalSize to_physical(LogicalSize size, double scale);
PhysicalPosition to_physical(LogicalPosition position, double scale);
LogicalSize to_logical(PhysicalSize size, double scale);
LogicalPosition to_logical(PhysicalPosition position, double scale);

}  // namespace voxella::framework
