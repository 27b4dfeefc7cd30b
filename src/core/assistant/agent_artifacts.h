#pragma once
// The agent's artifacts on the local disk: the artifact folder under the user's profile, the
// index of saved artifact files that the open and reveal commands look an id up in (the program
// reads that index and never writes it), and printing an HTML artifact to PDF with an installed
// Edge or Chrome run headless. Every failure is one of the fixed codes below, which the commands
// answer as they are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/env_lookup.h"
#include "platform/os/known_folder_port.h"
#include "platform/os/process_port.h"

namespace voxella::core {

// Answers of the index look-up.
inline constexpr std::string_view kArtifactInvalidId = "invalid_artifact_id";
inline constexpr std::string_view kArtifactNotFound = "not_found";
inline constexpr std::string_view kArtifactPathEscape = "path_escape";
inline constexpr std::string_view kArtifactFileMissing = "file_missing";

// Answers of the PDF rendering: the whole of its failure vocabulary.
inline constexpr std::string_view kRenderNoBrowser = "no_browser";
inline constexpr std::string_view kRenderFailed = "render_failed";
inline constexpr std::string_view kRenderTimeout = "render_timeout";

// What the rendering reaches of the desktop. The ports outlive every call.
struct ArtifactHost {
  platform::os::KnownFolderPort& known_folders;
  platform::os::ProcessPort& processes;
  EnvLookup env;  // locates the browsers
};

// The profile folder's literal Documents\Tarn (not the Documents known folder, which a user may
// have redirected); nothing without a profile folder. A path only: nothing is created.
std::optional<std::filesystem::path> agent_artifacts_dir(platform::os::KnownFolderPort& known_folders);

// ".agent-artifacts.jsonl" in the artifact folder; nothing without a profile folder.
std::optional<std::filesystem::path> agent_artifacts_index_path(platform::os::KnownFolderPort& known_folders);

// The saved file of `artifact_id` by the index: the last version-1 entry of the id, whose path
// must lie inside the artifact folder even after links and junctions are resolved, and must
// exist. Errors: kArtifactInvalidId (empty, over 200 bytes or a control character; the index is
// then not read), kArtifactNotFound (no readable index, or no entry), kArtifactPathEscape,
// kArtifactFileMissing.
base::Result<std::filesystem::path> resolve_artifact_file(const std::filesystem::path& index_path,
                                                          const std::filesystem::path& artifact_dir,
                                                          std::string_view artifact_id);

// The HTML as it is handed to the browser: a content security policy that lets the page load
// nothing and run nothing (inline styles and data: images and fonts only) placed right after the
// doctype (at the start when there is none, after a byte-order mark), and every meta tag with an
// http-equiv other than content-type (a refresh would navigate the print away) cut out.
std::string printable_artifact_html(std::string_view html);

// Prints the HTML to PDF with Edge or Chrome, headless, with a scratch profile and no network
// (every request goes to a loopback port that refuses it), the page served from a loopback origin
// of its own rather than opened from a file, and answers the PDF's bytes or one of
// kRenderNoBrowser, kRenderFailed, kRenderTimeout. Blocks its thread for up to about 30 s of the
// project clock: run it on the blocking pool. Leaves no temporary file behind.
base::Result<std::string> render_artifact_pdf(ArtifactHost& host, std::string_view html);

}  // namespace voxella::core
