#pragma once
// The physical trigger events of the mouse buttons and the global shortcuts, and their mapping
// to runtime commands. Every mapping writes one "[trigger]" line through the real-time line sink,
// so the hooks may call it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/runtime/runtime_command.h"

namespace voxella::desktop {

enum class TriggerEvent : std::uint8_t {
  MainDown,
  MainUp,
  ThirdKeyDown,
  ThirdKeyUp,
  SendShortPress,
  SendLongPress,
  UndoShortPress,
};

enum class TriggerSource : std::uint8_t { Keyboard, Mouse, ExternalHardware };

std::string_view debug_name(TriggerEvent event);
std::string_view debug_name(TriggerSource source);
// The action label of the mapping ("third_key_down", "send_action", ...).
std::string_view trigger_action_label(TriggerEvent event);

// "[trigger] {source} {event} -> {label}", then the runtime command of the event; none for
// SendLongPress, which no runtime command stands for.
std::optional<model::runtime::RuntimeCommand> trigger_event_to_command(TriggerSource source, TriggerEvent event);

}  // namespace voxella::desktop
