#pragma once
// The framework as the program runs it: the build's OS port bundle (platform/host_os.h),
// the application with the built-in capability table, the main window from its record and the
// page host serving the embedded pages. Each time a window is shown its origin is written out
// (never its launch URL, whose one-time ticket would hand the window's secret to a log reader).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/page_host.h"
#include "framework/test_control.h"
#include "main/application_context.h"
#include "platform/host_os.h"

namespace voxella::framework {

// Whether the main window appears at start; hidden for a login launch, which stays in the tray.
enum class MainWindowStart { Shown, Hidden };
// Whether the test control endpoint and the test commands are installed.
enum class TestControl { Off, On };

struct DesktopHostOptions {
  MainWindowStart main_window = MainWindowStart::Shown;
  TestControl test_control = TestControl::Off;
  // Root of the simulated desktop's folders; empty: the default root.
  std::filesystem::path sim_root;
  // The program's local application-data folder (the port is kept in its identifier folder);
  // empty: the port is not kept.
  std::filesystem::path local_app_data;
  // Event names only the program sends; a page may not emit them.
  std::span<const std::string_view> program_events;
  // Windows whose own page hears each of their moves (App::send_moves_to_page).
  std::vector<std::string> pages_hearing_moves;
  // The backend origins the pages call, for their content security policy.
  std::vector<std::string> backend_origins;
  // Registers the program's plugins, first of all (each notes itself with App::record_setup).
  std::function<void(App&, platform::HostOs&)> plugins;
  // The window-event handler, installed after the plugins.
  WindowEventHandler window_events;
  // The program's command handlers, registered after it and before any page is served.
  std::vector<InvokeHandler> invoke_handlers;
  // The setup hook: called once, after the main window exists and before the event loop runs.
  std::function<void(class DesktopHost&)> setup;
};

// The file, inside the program's data folder, where the page host keeps its port.
inline constexpr std::string_view kPortFileName = "page_host_port";
// The file beside it that holds a test run's control secret (test builds only).
inline constexpr std::string_view kControlSecretFileName = "control_secret";

class DesktopHost {
 public:
  // Everything up and serving, or why not. Only `context`'s page store must outlive the host (the
  // page host serves from it); the rest is read or copied here.
  static base::Result<std::unique_ptr<DesktopHost>> start(const main::ApplicationContext& context,
                                                          DesktopHostOptions options);
  ~DesktopHost();

  App& app() { return app_; }
  PageHost& pages() { return *pages_; }
  platform::HostOs& os() { return os_; }
  // The test control's state; null unless the test switch installed it.
  TestControlState* test_control() { return test_state_.get(); }

  // Runs the main loop on the calling thread until the application exits or restarts.
  RunOutcome run();

 private:
  explicit DesktopHost(DesktopHostOptions options);

  DesktopHostOptions options_;
  platform::HostOs os_;
  App app_;
  std::unique_ptr<PageHost> pages_;
  std::shared_ptr<TestControlState> test_state_;
};

// The main window's options from its configuration record.
WindowOptions main_window_options(const main::WindowRecord& record, MainWindowStart start);

}  // namespace voxella::framework
