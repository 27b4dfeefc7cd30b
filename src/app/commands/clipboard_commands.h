#pragma once
// The clipboard and launch-at-login commands the pages call; each runs its system operation on
// the blocking pool.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// Replaces the clipboard with the text (the Copy action of the cards and the main window). It
// neither backs up the old content nor touches a pending insert.
boost::asio::awaitable<Answer> copy_text_to_clipboard(Call& call);
// The same write with its own failure text; no page calls it.
boost::asio::awaitable<Answer> write_clipboard_text(Call& call);
// The clipboard's text or null; only the main window may read it.
boost::asio::awaitable<Answer> read_clipboard_text(Call& call);

// The launch-at-login switch.
boost::asio::awaitable<Answer> get_autostart_enabled(Call& call);
boost::asio::awaitable<Answer> set_autostart_enabled(Call& call);

}  // namespace voxella::app::commands
