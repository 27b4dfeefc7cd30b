#pragma once
// The six commands only the tray popup may call (their rows admit "tray-popup" alone). Each body
// takes the calling popup window and hands it to the shell's operation of the same name; all
// answer null on success.

#include <string_view>

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// The `action` argument read strictly as a MainWindowAction; any other value names both.
base::Result<void> check_main_window_action(std::string_view json);

Answer tray_popup_ready(Call& call);
Answer tray_popup_show_ready(Call& call);
Answer hide_tray_popup(Call& call);
Answer tray_popup_open_main(Call& call);
Answer tray_popup_request_main_action(Call& call);
Answer tray_popup_quit(Call& call);

}  // namespace voxella::app::commands
