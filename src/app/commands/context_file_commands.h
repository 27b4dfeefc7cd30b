#pragma once
// The context-file commands: the files a page may read are only those the user approved, by
// picking them in the program's own open dialog or by dropping them on a window. A read takes at
// most five approved files within fixed size caps and answers their names and Base64 contents.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/commands/command_call.h"
#include "app/commands/managed_states.h"
#include "model/help_me_do_records.h"

namespace voxella::app::commands {

// Add the paths, canonicalised, to the approved set; a path that cannot be canonicalised is
// skipped, one already approved keeps its place.
void approve_picked_files(ApprovedAttachments& approved, const std::vector<std::string>& paths);
void approve_dropped_files(ApprovedAttachments& approved, const std::vector<std::filesystem::path>& paths);

// The read of `read_context_files` after its copy of the approved set: the first five paths, each
// canonical, approved in `approved`, a plain file within the caps; the first failure ends it.
// `after_open` runs once a file is opened and measured, before it is read (tests change it there).
base::Result<std::vector<model::ContextFileContent>> read_approved_files(
    const std::vector<std::string>& paths, const std::set<std::filesystem::path>& approved,
    const std::function<void(const std::filesystem::path&)>& after_open = {});

boost::asio::awaitable<Answer> pick_files(Call& call);
boost::asio::awaitable<Answer> read_context_files(Call& call);

}  // namespace voxella::app::commands
