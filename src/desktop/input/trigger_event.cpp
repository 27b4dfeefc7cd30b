/*
 * Writes one log line for a trigger event and turns the event into its runtime command. The log
 * texts come from tables indexed by the enum's numeric value and the command from a switch, so a
 * new event must be added to both.
 */
#include "desktop/input/trigger_event.h"

#include <array>

#include "base/log.h"

namespace voxella::desktop {
namespace {

namespace user = model::runtime::user;

constexpr std::string_view kTriggerLine = "[trigger] {} {} -> {}";

// Same order as TriggerEvent, because the enumerator's value is the index; `at` throws on a value
// past the end.
constexpr std::array<std::string_view, 7> kEventNames{"MainDown",       "MainUp",        "ThirdKeyDown", "ThirdKeyUp",
                                                      "SendShortPress", "SendLongPress", "UndoShortPress"};
// Also in TriggerEvent order: SendLongPress has the value 5 and so reads "unassigned".
constexpr std::array<std::string_view, 7> kActionLabels{"primary_trigger_down", "primary_trigger_up", "third_key_down",
                                                        "third_key_up",         "send_action",        "unassigned",
                                                        "undo_draft"};
constexpr std::array<std::string_view, 3> kSourceNames{"Keyboard", "Mouse", "ExternalHardware"};

}  // namespace

std::string_view debug_name(TriggerEvent event) { return kEventNames.at(static_cast<std::size_t>(event)); }
std::string_view debug_name(TriggerSource source) { return kSourceNames.at(static_cast<std::size_t>(source)); }
std::string_view trigger_action_label(TriggerEvent event) { return kActionLabels.at(static_cast<std::size_t>(event)); }

// Logs before choosing, so an event without a command leaves a line too: a mouse SendLongPress
// logs "[trigger] Mouse SendLongPress -> unassigned" and returns nothing.
std::optional<model::runtime::RuntimeCommand> trigger_event_to_command(TriggerSource source, TriggerEvent event) {
  base::log_linef_realtime(kTriggerLine, debug_name(source), debug_name(event), trigger_action_label(event));
  switch (event) {
    case TriggerEvent::MainDown:
      return user::MainKeyDown{};
    case TriggerEvent::MainUp:
      return user::MainKeyUp{};
    case TriggerEvent::ThirdKeyDown:
      return user::ThirdKeyDown{};
    case TriggerEvent::ThirdKeyUp:
      return user::ThirdKeyUp{};
    case TriggerEvent::SendShortPress:
      return user::SendActionPressed{};
    case TriggerEvent::UndoShortPress:
      return user::UndoKeyPressed{};
    case TriggerEvent::SendLongPress:
      break;
  }
  return std::nullopt;
}

}  // namespace voxella::desktop
