/*
 * Builds the capsule, result card and agent card from one constant row each. A create call looks
 * up the row, turns it into framework options, creates the window hidden, places it from its
 * monitor's logical size and then applies what needs a live window. The same rows feed the options
 * and the position arithmetic, so a new width or height in a row also moves that window's first
 * corner. No window handle or other state is kept here.
 */
#include "app/floating_windows.h"

#include "app/runtime/loop/runtime_events.h"
#include "app/window_chrome.h"
#include "base/log.h"
#include "main/capability_table.h"

namespace voxella::app {
namespace {

// One row of the window table.
struct Row {
  // The rows below fill these fields by position. The five flags stand next to each other, so
  // swapping two of them still compiles and silently changes a window.
  std::string_view label;
  std::string_view page;
  std::string_view title;
  double width;
  double height;
  bool always_on_top;
  bool taskbar_button;
  bool window_controls;  // resizable, minimisable, maximisable set on
  bool first_click_reaches_page;
  bool ignores_mouse;
  // A fmt pattern parsed at run time: its one {} takes the creation error. `created` is logged as
  // it stands.
  std::string_view build_failed;
  std::string_view created;
};

constexpr Row kCapsule{main::kCapsuleLabel,
                       "capsule.html",
                       "Capsule",
                       280,
                       44,
                       true,
                       false,
                       false,
                       false,
                       true,
                       "[bootstrap] ⚠ 胶囊浮窗创建失败: {}",
                       "[bootstrap] 胶囊浮窗已创建（初始隐藏）"};
constexpr Row kResultCard{runtime::kResultCardWindow,
                          "result-card.html",
                          "Result Card",
                          400,
                          320,
                          true,
                          false,
                          false,
                          true,
                          false,
                          "[bootstrap] ⚠ 结果卡浮窗创建失败: {}",
                          "[bootstrap] 结果卡浮窗已创建（初始隐藏）"};
constexpr Row kAgentCard{main::kAgentCardLabel,
                         "agent-card.html",
                         "VOXELLA 助手",
                         760,
                         600,
                         false,
                         true,
                         true,
                         false,
                         false,
                         "[bootstrap] ⚠ Agent 卡浮窗创建失败: {}",
                         "[bootstrap] Agent 卡浮窗已创建（初始隐藏）"};

// Margins of the first positions, logical pixels.
constexpr double kCapsuleBottomGap = 16;
constexpr double kResultCardRightGap = 24;
constexpr double kResultCardBottomGap = 120;
// The share of the area's height at which the card's centre lies, a little below the middle.
constexpr double kAgentCardCentreHeight = 0.55;

// There is no default case: the last enumerator falls out to the final return. An enumerator added
// without its own case would get the agent card's row.
const Row& row(FloatingWindow which) {
  switch (which) {
    case FloatingWindow::Capsule:
      return kCapsule;
    case FloatingWindow::ResultCard:
      return kResultCard;
    case FloatingWindow::AgentCard:
      break;
  }
  return kAgentCard;
}

}  // namespace

framework::WindowOptions floating_window_options(FloatingWindow which) {
  const Row& r = row(which);
  framework::WindowOptions o;
  o.label = std::string(r.label);
  o.url = framework::WindowUrl::app(std::string(r.page));
  o.title = std::string(r.title);
  o.inner_size = {r.width, r.height};
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = r.always_on_top;
  if (r.always_on_top) o.always_on_bottom = false;  // one z-band excludes the other
  // The row says whether there is a button, the option whether to leave it out, hence the
  // negation.
  o.skip_taskbar = !r.taskbar_button;
  o.shadow = false;
  o.focus = false;
  o.focusable = false;
  o.visible = false;
  // Without window_controls the three options keep the framework's defaults; they are not set to
  // false.
  if (r.window_controls) {
    o.resizable = true;
    o.minimizable = true;
    o.maximizable = true;
  }
  if (r.first_click_reaches_page) o.accept_first_mouse = true;
  return o;
}

// Physical pixels over the scale: 2880 x 1620 at 1.5 gives 1920 x 1080. A scale of zero or less
// counts as 1, which keeps the division defined.
framework::LogicalSize placement_area(const framework::Monitor& monitor) {
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  return {monitor.size.width / scale, monitor.size.height / scale};
}

// On a 1920 x 1080 area the capsule starts at (820, 1020), the result card at (1496, 640) and the
// agent card at (580, 294), its centre being at 0.55 * 1080 = 594. Nothing is clamped, so an area
// smaller than the window gives negative coordinates.
framework::LogicalPosition first_position(FloatingWindow which, framework::LogicalSize area) {
  const Row& r = row(which);
  switch (which) {
    case FloatingWindow::Capsule:
      return {(area.width - r.width) / 2, area.height - r.height - kCapsuleBottomGap};
    case FloatingWindow::ResultCard:
      return {area.width - r.width - kResultCardRightGap, area.height - r.height - kResultCardBottomGap};
    case FloatingWindow::AgentCard:
      break;
  }
  return {(area.width - r.width) / 2, kAgentCardCentreHeight * area.height - r.height / 2};
}

void create_floating_window(framework::App& app, FloatingWindow which) {
  const Row& r = row(which);
  auto built = app.create_window(floating_window_options(which));
  if (!built) {
    base::log_line(fmt::format(fmt::runtime(r.build_failed), built.error()));
    return;
  }
  framework::Window& window = **built;
  // With no monitor reported the window stays where the framework put it; it is still set up and
  // logged as created.
  if (std::optional<framework::Monitor> monitor = window.current_monitor()) {
    (void)window.set_position(first_position(which, placement_area(*monitor)));  // its page places it again
  }
  if (r.ignores_mouse) (void)window.set_ignore_cursor_events(true);  // the capsule page switches it itself
  disable_accelerator_keys_of(app, window);
  base::log_line(r.created);
}

void create_capsule_window(framework::App& app) { create_floating_window(app, FloatingWindow::Capsule); }
void create_result_card_window(framework::App& app) { create_floating_window(app, FloatingWindow::ResultCard); }
void create_agent_card_window(framework::App& app) { create_floating_window(app, FloatingWindow::AgentCard); }

}  // namespace voxella::app
