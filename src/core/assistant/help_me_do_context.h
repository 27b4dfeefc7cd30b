#pragma once
// The pure side of the HelpMeDo desktop context: the clipboard baseline taken when an ask
// recording starts, the choice between the clipboard, the selection and no context (from a
// clipboard change during the recording and the instruction's own words), the cut of a captured
// text and the items handed on to the task. Any thread; the OS side lives in the platform's
// context capture.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "model/help_me_do_records.h"

namespace voxella::core {

inline constexpr std::size_t kMaxContextChars = 8000;

// Taken when a help_me_do recording starts; consumed once by the dispatch.
struct ContextBaseline {
  std::string trace_id;
  std::uint32_t clipboard_sequence = 0;
  std::int64_t captured_at_ms = 0;  // Unix milliseconds, UTC
  friend bool operator==(const ContextBaseline&, const ContextBaseline&) = default;
};

// A clipboard text captured as context, cut to its limit, with the Unix time in ms of its read.
struct ClipboardContext {
  std::string text;
  std::int64_t captured_at_ms = 0;
  friend bool operator==(const ClipboardContext&, const ClipboardContext&) = default;
};

enum class HelpMeDoContextChoice { Clipboard, Selection, None };

// First rule that applies: the clipboard changed since the baseline; the lower-cased instruction
// names the clipboard; it points at something ("这段", "选中"…); it is, trimmed, one of the short
// bare commands ("总结一下"…) that only make sense on a selection; otherwise None.
HelpMeDoContextChoice choose_help_me_do_context_source(std::uint32_t baseline_sequence, std::uint32_t current_sequence,
                                                       std::string_view instruction);

// The text whole when it has at most 8000 scalars, else its first 8000 after a log line giving
// the length (never the text).
std::string truncate_context_text(std::string_view text);

// A clipboard item ("clip-" id, read at `captured_at_ms` Unix milliseconds) and a selection item ("sel-" id, built now
// from the wall clock); the text is cut by truncate_context_text.
model::CapturedTextItem clipboard_text_item(std::string_view text, std::int64_t captured_at_ms);
model::CapturedTextItem selection_text_item(std::string_view text);

}  // namespace voxella::core
