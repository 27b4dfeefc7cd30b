/*
 * Builds a running host in one fixed sequence: monitors and ports go into the app first, then
 * plugins, event and invoke handlers, then the page host starts listening, and after that the
 * configured windows are created and the setup hook is called. The app, the OS bundle and the page
 * host live in one DesktopHost, and the window-shown callback holds a plain pointer to the page
 * host. A step that fails returns its error and the half-built host is destroyed.
 */
#include "framework/desktop_host.h"

#include <fmt/format.h>

#include "base/log.h"
#include "framework/desktop_mirror.h"
#include "framework/port_file.h"
#include "platform/sim/desktop.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kDesktopHostLogTag = "[page-host]";

}  // namespace

WindowOptions main_window_options(const main::WindowRecord& record, MainWindowStart start) {
  WindowOptions o;
  o.label = record.label;
  o.url = record.url.kind == main::WindowUrl::Kind::External ? WindowUrl::external(record.url.target)
                                                             : WindowUrl::app(record.url.target);
  o.title = record.title;
  o.inner_size = {record.width, record.height};
  // A pair counts only when both halves are set: a record with x = 40 and no y gets no position at
  // all. The minimum and maximum sizes follow the same rule.
  if (record.x && record.y) o.position = LogicalPosition{*record.x, *record.y};
  o.center = record.center;
  if (record.min_width && record.min_height) o.min_inner_size = LogicalSize{*record.min_width, *record.min_height};
  if (record.max_width && record.max_height) o.max_inner_size = LogicalSize{*record.max_width, *record.max_height};
  // A hidden start can hide a visible window, but a shown start does not reveal one whose record
  // says invisible.
  o.visible = record.visible && start == MainWindowStart::Shown;
  o.focus = record.focus;
  o.focusable = record.focusable;
  o.decorations = record.decorations;
  o.transparent = record.transparent;
  o.always_on_top = record.always_on_top;
  o.always_on_bottom = record.always_on_bottom;
  o.skip_taskbar = record.skip_taskbar;
  o.resizable = record.resizable;
  o.minimizable = record.minimizable;
  o.maximizable = record.maximizable;
  o.closable = record.closable;
  o.shadow = record.shadow;
  o.accept_first_mouse = record.accept_first_mouse;
  o.owner = record.parent;
  return o;
}

DesktopHost::DesktopHost(DesktopHostOptions options) : options_(std::move(options)), os_(options_.sim_root) {}

DesktopHost::~DesktopHost() {
  // The pages stop before any member is destroyed, while the app they were built on still exists.
  // The pointer is null when start failed before the page host was made.
  if (pages_) pages_->stop();
}

base::Result<std::unique_ptr<DesktopHost>> DesktopHost::start(const main::ApplicationContext& context,
                                                              DesktopHostOptions options) {
  if (!context.pages) return base::Err("the application context has no pages");
  // The constructor is private, so make_unique cannot reach it. Owning the host from here lets an
  // early return below destroy it.
  std::unique_ptr<DesktopHost> host(new DesktopHost(std::move(options)));
  auto& app = host->app_;

  auto ports = host->os_.ports();
  std::vector<Monitor> monitors;
  for (platform::os::Hmonitor id : host->os_.monitors()) {
    auto screen = read_monitor(ports.windows, id);
    if (!screen) return std::move(screen).take_error();
    monitors.push_back(*screen);
  }
  app.set_monitors(std::move(monitors));
  // The tray icons go to the desktop's notification area, their images made by its chrome port.
  app.set_tray_ports(TrayPorts{&host->os_.tray(), host->os_.chrome()});
  // The hooks must be in place before the window loop below, since a window created earlier would
  // get no desktop counterpart.
  if (platform::sim::SimDesktop* desktop = host->os_.simulated()) mirror_windows_to_desktop(app, *desktop);
  app.set_capabilities(std::make_shared<main::CapabilityTable>(context.capabilities));

  app.reserve_program_events(host->options_.program_events);
  if (host->options_.plugins) host->options_.plugins(app, host->os_);
  if (host->options_.window_events) {
    // The handler is moved out of the options, so options_.window_events must not be relied on
    // after this point.
    app.on_window_event(std::move(host->options_.window_events));
    app.record_setup("on_window_event");
  }
  for (const std::string& label : host->options_.pages_hearing_moves) app.send_moves_to_page(label);
  if (!host->options_.invoke_handlers.empty()) {
    for (auto& handler : host->options_.invoke_handlers) app.add_invoke_handler(std::move(handler));
    app.record_setup("invoke_handler");
  }
  // This only notes the hook; the call itself comes last, once the windows exist.
  if (host->options_.setup) app.record_setup("setup_app");
  // The port is kept in the program's own data folder, never in the simulated desktop's: two
  // installs sharing a desktop root must not share an address.
  PageHostOptions page_options;
  const std::filesystem::path data_folder = host->options_.local_app_data.empty()
                                                ? std::filesystem::path{}
                                                : host->options_.local_app_data / std::string(main::kIdentifier);
  if (!data_folder.empty()) page_options.port_file = data_folder / std::string(kPortFileName);
  page_options.backend_origins = host->options_.backend_origins;
  if (platform::sim::SimDesktop* desktop = host->os_.simulated()) {
    // The answer is inverted: keys enabled for a label means false here.
    page_options.browser_keys_off = [desktop](std::string_view label) {
      return !desktop->webviews().accelerator_keys_enabled(std::string(label));
    };
  }
  host->pages_ = std::make_unique<PageHost>(app, *context.pages, page_options);
#if VOXELLA_WITH_TEST_CONTROL
  if (host->options_.test_control == TestControl::On) {
    // The driver of a test run reads the secret from beside the port file: only this user can.
    if (data_folder.empty()) return base::Err("the test control needs the data folder to keep its secret in");
    // The test control is installed and its secret written to the file before the page host
    // starts, so a failed write ends the start before anything is served.
    host->test_state_ = install_test_control(app, *host->pages_, host->os_.simulated());
    const std::filesystem::path secret_file = data_folder / std::string(kControlSecretFileName);
    if (auto kept = write_private_file(secret_file, host->test_state_->secret); !kept) {
      return std::move(kept).take_error();
    }
    base::log_linef("{} control secret kept in {}", kDesktopHostLogTag, secret_file.string());
  }
#endif
  // Serving starts before the windows are created, so their pages have an address to load from and
  // the callback below can log an origin.
  auto port = host->pages_->start();
  if (!port) return std::move(port).take_error();
  base::log_linef("{} listening on 127.0.0.1:{} and [::1]:{}", kDesktopHostLogTag, *port, *port);

  PageHost* pages = host->pages_.get();
  // The launch URL is not written out: its ticket opens the window's page, with its secret, to
  // whoever reads the log first.
  app.on_window_shown([pages](const Window& w) {
    if (w.is_remote()) return base::log_linef("{} open {}: an outside page", kDesktopHostLogTag, w.label());
    base::log_linef("{} open {}: {}", kDesktopHostLogTag, w.label(), pages->window_origin(w.label()));
  });
  // The start mode applies to each record created here, not just to one. The first window that
  // fails ends the start.
  for (const auto& record : context.config.windows) {
    if (!record.create) continue;
    auto window = app.create_window(main_window_options(record, host->options_.main_window));
    if (!window) return std::move(window).take_error();
  }
  if (host->options_.setup) host->options_.setup(*host);
  return host;
}

RunOutcome DesktopHost::run() { return app_.run(); }

}  // namespace voxella::framework
