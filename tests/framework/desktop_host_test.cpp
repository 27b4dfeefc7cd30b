#include "framework/desktop_host.h"

#include <gtest/gtest.h>

#include "framework/embedded_pages.h"
#include "main/context_thread.h"
#include "support/temp_folder.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

// The builder's order: the plugins first, then the window-event, invoke and setup handlers; the
// setup hook runs once, after the main window exists and before the host is handed back.
TEST(DesktopHost, PluginsThenHandlersThenTheSetupHookAfterTheMainWindow) {
  test_support::TempFolder root("voxella-desktop-host-");
  auto context = main::build_context_on_stack_thread(make_embedded_pages());
  ASSERT_TRUE(context.ok()) << context.error();
  DesktopHostOptions options;
  options.sim_root = root.path() / "desktop";
  options.main_window = MainWindowStart::Hidden;
  options.plugins = [](App& app, platform::HostOs&) {
    app.record_setup("first-plugin");
    app.record_setup("second-plugin");
  };
  options.window_events = [](Window&, const WindowEvent&) {};
  options.invoke_handlers.push_back([](InvokeRequest&, Responder&) { return false; });
  int setups = 0;
  bool main_existed = false;
  options.setup = [&](DesktopHost& host) {
    ++setups;
    main_existed = host.app().get_window("main") != nullptr;
  };
  auto host = DesktopHost::start(*context, std::move(options));
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(main_existed);
  EXPECT_EQ((*host)->app().setup_order(),
            (std::vector<std::string>{"first-plugin", "second-plugin", "on_window_event", "invoke_handler", "setup_app"}));
}

}  // namespace
}  // namespace voxella::framework
