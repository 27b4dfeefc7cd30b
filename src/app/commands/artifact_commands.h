#pragma once
// The agent artifact commands: download an artifact and save it where the user chooses (printed
// to PDF first when asked), and open or reveal one already saved, found through the artifact
// index. Downloaded content is never run: a saved file carries the downloaded-file mark, and only
// documents and pictures are opened by a click; anything else is shown in its folder instead.

#include <string>
#include <string_view>

#include "app/commands/command_call.h"

namespace voxella::app::commands {

// The artifact's address under the agent API base: every trailing "/" of the base removed, then
// "/agent/artifacts/" and the id as one percent-encoded path segment.
std::string artifact_download_url(std::string_view base, std::string_view artifact_id);

// The name the save dialog proposes: the last path component of the suggestion, without control
// characters and the characters <>:"/\|?*, trimmed; "document" when nothing is left.
std::string proposed_artifact_name(std::string_view suggested);

// The HTML name of a name meant for a PDF: the part before the last "." and ".html".
std::string html_fallback_filename(std::string_view name);

boost::asio::awaitable<Answer> save_agent_artifact(Call& call);
Answer open_agent_artifact(Call& call);
Answer reveal_agent_artifact(Call& call);

}  // namespace voxella::app::commands
