/*
 * Keeps simulated desktop windows in step with the app's through two callbacks: creation adds a
 * window and hands its handle back to the app's window, and later changes push title, visibility,
 * rectangle and focus through that handle. Both callbacks share a mutex-guarded map from label to
 * handle, which destruction uses to find the window to close.
 */
#include "framework/desktop_mirror.h"

#include <map>
#include <mutex>

#include "platform/sim/desktop.h"

namespace voxella::framework {
namespace {

platform::os::Rect rect_of(const Window& w) {
  const PhysicalPosition p = w.outer_position();
  const PhysicalSize s = w.outer_size();
  // The desktop takes edges, not a size: position (100, 50) with 800 by 600 gives 100, 50, 900,
  // 650.
  return {p.x, p.y, p.x + static_cast<std::int32_t>(s.width), p.y + static_cast<std::int32_t>(s.height)};
}

}  // namespace

void mirror_windows_to_desktop(App& app, platform::sim::SimDesktop& desktop) {
  struct Handles {
    std::mutex mutex;
    std::map<std::string, platform::os::Hwnd, std::less<>> by_label;
  };
  auto handles = std::make_shared<Handles>();
  app.on_window_created([&app, &desktop, handles](const Window& created) {
    // The callback gets a const window, so the app is asked for one that can take the handle.
    auto window = app.get_window(created.label());
    if (!window) return;
    const Window& w = *window;
    platform::sim::WindowSetup setup;
    setup.process = desktop.self_process();
    setup.title = w.title();
    setup.visible = w.is_visible();
    setup.rect = rect_of(w);
    setup.has_field = false;
    const platform::os::Hwnd hwnd = desktop.add_window(setup);
    {
      std::lock_guard lock(handles->mutex);
      handles->by_label[w.label()] = hwnd;
    }
    window->attach_native_handle(hwnd);
    if (!w.is_remote()) window->attach_webview(desktop.webviews().controller(w.label()));
  });
  app.on_window_changed([&desktop, handles](const Window& w) {
    if (w.is_destroyed()) {
      std::lock_guard lock(handles->mutex);
      if (auto it = handles->by_label.find(w.label()); it != handles->by_label.end()) {
        desktop.close_window(it->second);
        // Erasing the entry makes a second destroy notice for the label do nothing.
        handles->by_label.erase(it);
      }
      return;
    }
    auto hwnd = w.native_handle();
    if (!hwnd) return;
    desktop.set_title(*hwnd, w.title());
    desktop.set_visible(*hwnd, w.is_visible());
    desktop.set_window_rect(*hwnd, rect_of(w));
    if (w.is_focused()) desktop.focus(*hwnd);
  });
}

std::vector<Monitor> desktop_monitors(platform::sim::SimDesktop& desktop) {
  std::vector<Monitor> all;
  auto ports = desktop.ports();
  for (platform::os::Hmonitor id : desktop.monitors()) {
    // A monitor that cannot be read is left out, whereas DesktopHost::start fails on it.
    if (auto m = read_monitor(ports.windows, id)) all.push_back(*m);
  }
  return all;
}

}  // namespace voxella::framework
