/*
 * Finds the rectangle in which a floating card may be placed, and answers the permission and
 * activation hooks with constants. The rectangle comes from the foreground source if one is set
 * and returns an area, otherwise from the calling window's current monitor, which can end in an
 * error text. Both paths fill the same record, so the answer has one shape.
 */
#include "app/commands/platform_commands.h"

#include <fmt/format.h>

#include <array>

#include "model/command_answers.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kNoCurrentMonitor = "no current monitor";
constexpr std::string_view kUnknownPermissionKind = "未知权限种类: {}";
// Compared byte for byte: "Microphone" is not a kind.
constexpr std::array<std::string_view, 3> kPermissionKinds{"microphone", "input_monitoring", "accessibility"};

// The calling window's monitor, task bar included; the fallback when the foreground window tells
// nothing.
Answer current_monitor_area(Call& call) {
  // The window can be gone by the time its call runs, either unknown to the application or known
  // but destroyed; both cases answer the same text.
  auto window = call.app.get_window(call.window_label);
  if (!window || window->is_destroyed()) return base::Err(std::string(framework::kWindowDestroyedText));
  std::optional<framework::Monitor> monitor = window->current_monitor();
  if (!monitor) return base::Err(std::string(kNoCurrentMonitor));
  return model::work_area_to_json(
      model::FloatingWorkArea{static_cast<double>(monitor->position.x), static_cast<double>(monitor->position.y),
                              static_cast<double>(monitor->size.width), static_cast<double>(monitor->size.height),
                              monitor->scale_factor, true});
}

}  // namespace

boost::asio::awaitable<Answer> get_floating_work_area(Call& call) {
  // The two arms differ in type, so this makes a temporary copy whose life the reference extends;
  // without services it is empty and the test below fails.
  const auto& source = call.services ? call.services->foreground_work_area : nullptr;
  if (source) {
    if (std::optional<MonitorWorkArea> area = source()) {
      co_return model::work_area_to_json(
          model::FloatingWorkArea{area->x, area->y, area->width, area->height, area->scale, true});
    }
  }
  co_return current_monitor_area(call);
}

boost::asio::awaitable<Answer> check_macos_permissions(Call&) {
  co_return model::permission_status_to_json(model::PermissionStatus{});
}

boost::asio::awaitable<Answer> request_macos_permission(Call& call) {
  const std::string& kind = call.text("kind");
  for (std::string_view known : kPermissionKinds) {
    // The text "false" is a successful JSON answer: "microphone" returns here, while an unlisted
    // kind runs through the loop to the error below.
    if (kind == known) co_return std::string("false");
  }
  co_return base::Err(fmt::format(fmt::runtime(kUnknownPermissionKind), kind));
}

boost::asio::awaitable<Answer> activate_self_for_card(Call&) { co_return std::string("true"); }

boost::asio::awaitable<Answer> yield_activation_after_card_hide(Call&) { co_return std::string(kNullAnswer); }

}  // namespace voxella::app::commands
