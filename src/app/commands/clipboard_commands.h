#pragma once
// The clipboard commands the pages call; each runs the desktop's clipboard operation on the
// blocking pool.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// Replaces the clipboard with the text (the Copy action of the cards and the main window). It
// neither backs up the old content nor touches a pending insert.
boost::asio::awaitable<Answer> copy_text_to_clipboard(Call& call);

}  // namespace voxella::app::commands
