/*
 * Creates the result card's window hidden, with fixed settings, and gives it a first corner near
 * the bottom right of its monitor. The size constants serve both the options and the corner, so
 * the margins hold when the size changes.
 */
#include "app/result_card_window.h"

#include "app/runtime/loop/runtime_events.h"
#include "base/log.h"

namespace voxella::app {
namespace {

constexpr double kCardWidth = 400;
constexpr double kCardHeight = 320;
constexpr double kRightMargin = 24;
constexpr double kBottomMargin = 120;

}  // namespace

framework::WindowOptions result_card_window_options() {
  framework::WindowOptions o;
  o.label = std::string(runtime::kResultCardWindow);
  o.url = framework::WindowUrl::app("result-card.html");
  o.title = "Result Card";
  o.inner_size = {kCardWidth, kCardHeight};
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.always_on_bottom = false;
  o.skip_taskbar = true;
  o.shadow = false;
  o.focus = false;
  o.focusable = false;
  o.visible = false;
  o.accept_first_mouse = true;
  return o;
}

// A monitor of 2560 x 1440 at scale 1.25 is 2048 x 1152 logical pixels, which puts the corner at
// (1624, 712).
framework::LogicalPosition result_card_first_position(const framework::Monitor& monitor) {
  // A scale of zero or less counts as 1, so the divisions stay defined.
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const double width = monitor.size.width / scale;
  const double height = monitor.size.height / scale;
  return {width - kCardWidth - kRightMargin, height - kCardHeight - kBottomMargin};
}

void create_result_card_window(framework::App& app) {
  auto window = app.create_window(result_card_window_options());
  if (!window) {
    base::log_linef("[bootstrap] ⚠ 结果卡浮窗创建失败: {}", window.error());
    return;
  }
  // With no monitor reported, the window keeps the position the framework chose.
  if (std::optional<framework::Monitor> monitor = (*window)->current_monitor()) {
    (void)(*window)->set_position(result_card_first_position(*monitor));  // the page places it again when shown
  }
  base::log_line("[bootstrap] 结果卡浮窗已创建（初始隐藏）");
}

}  // namespace voxella::app
