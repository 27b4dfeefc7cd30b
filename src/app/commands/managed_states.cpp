/*
 * Converts the waiting main-window action to its wire name and back, both directions using the
 * same two constants so that they cannot drift apart.
 */
#include "app/commands/managed_states.h"

#include <fmt/format.h>

namespace voxella::app::commands {
namespace {

constexpr std::string_view kOpenSettings = "open_settings";
constexpr std::string_view kCheckUpdate = "check_update";

}  // namespace

// Whatever is not OpenSettings is named "check_update", so a third enumerator would need its own
// branch here.
std::string_view main_window_action_name(MainWindowAction action) {
  return action == MainWindowAction::OpenSettings ? kOpenSettings : kCheckUpdate;
}

base::json::Value to_json(MainWindowAction action) { return base::json::Value(main_window_action_name(action)); }

base::Result<MainWindowAction> main_window_action_from_json(const base::json::Value& value) {
  if (!value.is_string())
    return base::Err(fmt::format("invalid type: expected `{}` or `{}`", kOpenSettings, kCheckUpdate));
  const std::string& name = value.as_string();
  // The match is exact: "open_settings" is accepted, while "Open_Settings" is refused and quoted
  // back.
  if (name == kOpenSettings) return MainWindowAction::OpenSettings;
  if (name == kCheckUpdate) return MainWindowAction::CheckUpdate;
  return base::Err(fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, kOpenSettings, kCheckUpdate));
}

}  // namespace voxella::app::commands
