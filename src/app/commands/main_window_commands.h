#pragma once
// The commands that bring the main window forward or restart the program, and the sign-in gate's
// switch. They call the shell's main-window operations and answer their texts unchanged.

#include <functional>
#include <string_view>

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// Main's own way forward: unminimises, shows and focuses it; the native tray menu is left alone.
Answer restore_main_window_from_main(Call& call);
// The waiting tray action, taken out: "open_settings", "check_update" (only while idle) or null.
Answer consume_pending_main_window_action(Call& call);
// Shows and focuses main (a minimised main stays minimised) and tells every window to open the
// provider settings.
Answer open_provider_settings(Call& call);
// Asks the framework to start the program again; the call is never answered.
Answer restart_app(Call& call);
// Opens the sign-in gate: authed from the argument first, then ready, so a recording never sees
// ready without the authed value that came with it.
Answer mark_voice_gate_ready(Call& call);

// open_provider_settings over the given broadcast (the framework's emit in the program).
using EmitToAll = std::function<base::Result<void>(std::string_view event, base::json::Value payload)>;
Answer open_provider_settings_with(framework::App& app, const EmitToAll& emit);

}  // namespace voxella::app::commands
