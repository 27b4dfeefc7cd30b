/*
 * Creates the three floating windows on a framework app without a real screen, then checks their
 * place, their settings and the start-up log lines. A test that needs monitors sets them before it
 * runs the creators, since the first position is worked out from them at creation. The windows are
 * then looked up by label and compared with one table of expected places and log lines. The last
 * tests cover a creator that fails and a window with no webview: both must be logged without
 * holding up the windows that follow.
 */
#include "app/floating_windows.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/sim_webview.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using framework::LogicalPosition;
using framework::Monitor;

// The work area is 80 pixels shorter than the monitor, so a position computed from the work area
// instead of the full size would miss the expected values. The height is unsigned: pass at least
// 80, or the subtraction wraps.
Monitor monitor(std::int32_t x, std::uint32_t w, std::uint32_t h, double scale, bool primary) {
  Monitor m;
  m.position = {x, 0};
  m.size = {w, h};
  m.work_position = {x, 0};
  m.work_size = {w, h - 80};
  m.scale_factor = scale;
  m.primary = primary;
  return m;
}

struct Expected {
  FloatingWindow which;
  const char* label;
  LogicalPosition at;
  const char* created;
};

// Places for a 1920 x 1080 logical area. Capsule: x = (1920 - 280) / 2 = 820. Result card, 400
// wide: its right edge is at 1496 + 400 = 1896, 24 short of the area's. Agent card: x = (1920 -
// 760) / 2 = 580 and y = 0.55 * 1080 - 300 = 294.
constexpr Expected kWindows[] = {
    {FloatingWindow::Capsule, "capsule", {820, 1020}, "[bootstrap] 胶囊浮窗已创建（初始隐藏）"},
    {FloatingWindow::ResultCard, "result-card", {1496, 640}, "[bootstrap] 结果卡浮窗已创建（初始隐藏）"},
    {FloatingWindow::AgentCard, "agent-card", {580, 294}, "[bootstrap] Agent 卡浮窗已创建（初始隐藏）"},
};

void create_all(framework::App& app) {
  create_capsule_window(app);
  create_result_card_window(app);
  create_agent_card_window(app);
}

// 3840 x 2160 at scale 2 is a 1920 x 1080 area from the desktop's origin; a monitor left of the
// primary one moves nothing, since the area's origin stays (0, 0).
TEST(FloatingWindows, FirstPositionsOnTheMonitorsFullSizeFromTheDesktopOrigin) {
  for (bool left_monitor : {false, true}) {
    framework::App app;
    std::vector<Monitor> monitors{monitor(0, 3840, 2160, 2.0, true)};
    if (left_monitor) monitors.push_back(monitor(-1920, 1920, 1080, 1.0, false));
    app.set_monitors(monitors);
    base::CapturedLines lines;
    create_all(app);
    for (const auto& e : kWindows) {
      auto w = app.get_window(e.label);
      ASSERT_TRUE(w) << e.label;
      EXPECT_EQ(w->logical_position(), e.at) << e.label << " left monitor " << left_monitor;
      EXPECT_FALSE(w->is_visible()) << e.label;
      EXPECT_TRUE(lines.contains(e.created)) << e.label;
    }
  }
}

// Positions stay unrounded: a 1366-pixel-wide screen puts the capsule at x = 543.
TEST(FloatingWindows, FirstPositionsAreNotRounded) {
  // 1366 / 1.25 = 1092.8 and 768 / 1.25 = 614.4, so the capsule's x is 406.4 and the agent card's
  // y is 37.92. Rounding at either step would show here.
  const auto area = placement_area(monitor(0, 1366, 768, 1.25, true));
  EXPECT_DOUBLE_EQ(area.width, 1092.8);
  const LogicalPosition at = first_position(FloatingWindow::Capsule, area);
  EXPECT_DOUBLE_EQ(at.x, (1092.8 - 280) / 2);
  EXPECT_DOUBLE_EQ(first_position(FloatingWindow::AgentCard, area).y, 0.55 * 614.4 - 300);
}

TEST(FloatingWindows, WithoutAMonitorTheyAreCreatedHiddenAtTheSystemsPlace) {
  framework::App app;
  // The probe sets no position, so where it lands is the default that the three windows must share
  // when there is no monitor to place them on.
  framework::WindowOptions probe;
  probe.label = "probe";
  auto system_place = app.create_window(probe);
  ASSERT_TRUE(system_place);
  base::CapturedLines lines;
  create_all(app);
  for (const auto& e : kWindows) {
    auto w = app.get_window(e.label);
    ASSERT_TRUE(w) << e.label;
    EXPECT_FALSE(w->is_visible());
    EXPECT_EQ(w->outer_position(), (*system_place)->outer_position()) << e.label;
    EXPECT_TRUE(lines.contains(e.created)) << e.label;
  }
}

TEST(FloatingWindows, SettingsFollowTheWindowTable) {
  framework::App app;
  // At scale 1.0 logical and physical sizes are equal, which lets the table compare the physical
  // inner size with the plain window sizes.
  app.set_monitors({monitor(0, 1920, 1080, 1.0, true)});
  create_all(app);
  struct Case {
    const char* label;
    const char* title;
    framework::PhysicalSize size;
    bool on_top;
    bool taskbar;
    bool first_mouse;
    bool ignores_mouse;
  };
  const Case cases[] = {
      {"capsule", "Capsule", {280, 44}, true, false, false, true},
      {"result-card", "Result Card", {400, 320}, true, false, true, false},
      {"agent-card", "VOXELLA 助手", {760, 600}, false, true, false, false},
  };
  for (const auto& c : cases) {
    auto w = app.get_window(c.label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title(), c.title);
    EXPECT_EQ(w->inner_size(), c.size) << c.label;
    EXPECT_EQ(w->always_on_top(), c.on_top) << c.label;
    EXPECT_FALSE(w->always_on_bottom()) << c.label;
    EXPECT_EQ(w->skip_taskbar(), !c.taskbar) << c.label;
    EXPECT_EQ(w->accepts_first_mouse(), c.first_mouse) << c.label;
    EXPECT_EQ(w->ignores_cursor_events(), c.ignores_mouse) << c.label;
    EXPECT_FALSE(w->decorations()) << c.label;
    EXPECT_TRUE(w->transparent()) << c.label;
    EXPECT_FALSE(w->shadow()) << c.label;
    EXPECT_FALSE(w->focusable()) << c.label;
    // Shown later by its page, it still takes no focus.
    ASSERT_TRUE(w->show());
    EXPECT_FALSE(w->is_focused()) << c.label;
  }
  EXPECT_EQ(app.get_window("agent-card")->url().target, "agent-card.html");
}

TEST(FloatingWindows, ABuildFailureIsWrittenAndStartUpGoesOn) {
  framework::App app;
  framework::WindowOptions taken;
  // Takes the capsule's label beforehand, so its creator fails on the duplicate while the later
  // ones still have free labels.
  taken.label = "capsule";
  ASSERT_TRUE(app.create_window(taken));
  base::CapturedLines lines;
  create_all(app);
  EXPECT_TRUE(lines.contains("[bootstrap] ⚠ 胶囊浮窗创建失败: a window with label `capsule` already exists"));
  EXPECT_FALSE(lines.contains("[bootstrap] 胶囊浮窗已创建（初始隐藏）"));
  EXPECT_TRUE(app.get_window("agent-card"));
}

// Each window's webview gets its accelerator keys switched off; a window without one says so.
TEST(FloatingWindows, TheAcceleratorKeyStepRunsOnEachWebview) {
  framework::App app;
  platform::sim::SimWebviews webviews;
  // The agent card is left without a webview on purpose: it covers the failure line, while the
  // other two cover the switch itself.
  app.on_window_created([&](const framework::Window& w) {
    if (w.label() != "agent-card") app.get_window(w.label())->attach_webview(webviews.controller(w.label()));
  });
  base::CapturedLines lines;
  create_all(app);
  app.run_pending();
  EXPECT_FALSE(webviews.accelerator_keys_enabled("capsule"));
  EXPECT_FALSE(webviews.accelerator_keys_enabled("result-card"));
  EXPECT_TRUE(lines.contains("[webview2] with_webview 调用失败，未能禁用加速键: the window has no webview"));
  EXPECT_TRUE(lines.contains("[bootstrap] Agent 卡浮窗已创建（初始隐藏）"));
  // Each controller reference taken along the way must have been released again.
  EXPECT_EQ(webviews.live_references(), 0);
}

}  // namespace
}  // namespace voxella::app
