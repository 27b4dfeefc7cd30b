#pragma once
// The pages' window onto the runtime's recent text results. Each command holds the result
// center's lock for one pass only (copy, find or remove); summaries and JSON are built after it
// is released. While the saving of history texts is off, no stored text is handed out.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

inline constexpr std::string_view kResultTextSavingOffText = "history text saving is disabled";

// Summaries of every entry, newest first; with saving off each without its preview.
Answer list_recent_text_results(Call& call);
// One entry in full, found by its exact id.
Answer get_recent_text_result(Call& call);
// Whether an entry with that exact id was removed (every one with it goes).
Answer delete_recent_text_result(Call& call);
// How many entries were removed.
Answer clear_recent_text_results(Call& call);

}  // namespace voxella::app::commands
