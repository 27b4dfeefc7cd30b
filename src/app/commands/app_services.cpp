/*
 * Parses an event's JSON text and emits it through the application; text that does not parse
 * returns its error.
 */
#include "app/commands/app_services.h"

#include "base/json/value.h"

namespace voxella::app::commands {

base::Result<void> AppBroadcastSink::broadcast(std::string_view event, std::string_view payload_json) {
  auto payload = base::json::parse(payload_json);
  if (!payload) return std::move(payload).take_error();
  return app_.emit(event, std::move(*payload));
}

}  // namespace voxella::app::commands
