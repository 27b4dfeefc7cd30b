#pragma once
// The running application's emits, handed down by the application to the layers below the
// framework (which cannot include it): audio level meters and other producers of page events.
//
// Both emits check the event name first and answer an error text when it is not a valid event
// name or the windows cannot be reached; a refusal is never fatal for the caller. The handle is
// shared by every holder (std::shared_ptr); calls may come from any thread.

#include <string_view>

#include "base/result.h"

namespace voxella::platform::os {

// Event names are non-empty and made of ASCII letters, digits, '-', '/', ':' and '_'.
constexpr bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;
  // Sends the event with its JSON payload to every window and in-process listener.
  virtual base::Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
  // Sends the event to the window with `label` alone.
  virtual base::Result<void> emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace voxella::platform::os
