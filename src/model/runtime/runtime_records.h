#pragma once
// The records that travel inside runtime commands. Header-only so the triggers (desktop) and the
// workers (core) can build commands without linking the application library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/finished_task.h"
#include "model/rewrite_records.h"

namespace voxella::model::runtime {

// The foreground window a task, a pending insert or the post-insert window aims at.
using model::FocusSnapshot;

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
using model::ResultCardLongOrganize;

}  // namespace voxella::model::runtime
