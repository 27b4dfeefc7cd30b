#pragma once
// The records that travel inside runtime commands. Header-only so the triggers (platform) and the
// workers (core) can build commands without linking the application library.
//
// FocusSnapshot, AsrTranscript, CaptureRole, EditKeyKind and ResultCardLongOrganize belong with
// the shared records; they are declared here until those land in src/model, then become aliases.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voxella::app::runtime {

// The foreground window as the delivery layer reads it. A task's, a pending insert's and the
// post-insert window's target are such snapshots.
struct FocusSnapshot {
  std::string app_name;        // file name of the process image, e.g. "notepad.exe"
  std::string app_executable;  // full image path
  std::string window_title;

  friend bool operator==(const FocusSnapshot&, const FocusSnapshot&) = default;
};

// The final result of one recording's recognition.
struct AsrTranscript {
  std::string text;
  std::string provider;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> finish_to_final_ms;
  std::optional<std::string> x_tt_logid;

  friend bool operator==(const AsrTranscript&, const AsrTranscript&) = default;
};

// Which role binding asks for a recording.
enum class CaptureRole : std::uint8_t { Speak, Ask, Translate };

// The auto-dictionary keyboard watcher's key classes.
enum class EditKeyKind : std::uint8_t { Delete, Paste, Typing, Enter, CtrlEnter, Ignored };

// The structured card of a long-organize answer, carried unchanged from the rewrite answer to the
// result card.
struct ResultCardLongOrganize {
  std::string card_kind;
  std::string body;
  std::vector<std::string> outline;
  std::vector<std::string> action_items;
  std::vector<std::string> risks;
  std::vector<std::string> next_steps;

  friend bool operator==(const ResultCardLongOrganize&, const ResultCardLongOrganize&) = default;
};

}  // namespace voxella::app::runtime
