#pragma once
// The context-file commands: the files a page may read are only those the user approved, by
// picking them in the program's own open dialog or by dropping them on a window. A read takes at
// most five approved files within fixed size caps and answers their names and Base64 contents.

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/command_call.h"
#include "app/commands/managed_states.h"

namespace voxella::app::commands {

// Add the paths, canonicalised, to the approved set; a path that cannot be canonicalised is
// skipped, one already approved keeps its place.
void approve_picked_files(ApprovedAttachments& approved, const std::vector<std::string>& paths);
void approve_dropped_files(ApprovedAttachments& approved, const std::vector<std::filesystem::path>& paths);

boost::asio::awaitable<Answer> pick_files(Call& call);
boost::asio::awaitable<Answer> read_context_files(Call& call);

}  // namespace voxella::app::commands
