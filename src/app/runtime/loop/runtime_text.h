#pragma once
// Small text routines of the runtime: the log fingerprint of a window title, the error code of a
// recognition failure text, and the comparisons the undo, snapshot and learning paths make.
// Every count is in Unicode scalar values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/recognition/asr_error_text.h"

namespace voxella::app::runtime {

// "len={chars} hash={8 hex digits}": identifies a window title in a log line without showing it.
// The digits are the low 32 bits of SipHash-1-3 (zero keys) over the UTF-8 bytes and one 0xFF.
std::string hash_text(std::string_view text);

// The error code of a recognition failure text (one copy, shared with the batch task).
using core::classify_error_text;

// Whether the ends of two texts agree: trailing white space removed, true when either is then
// empty, else the last min(len a, len b, 20) characters must be equal. The undo check uses it.
bool tails_match(std::string_view a, std::string_view b);

// Whether the user changed an inserted text: true when the observed text is absent or blank, or
// when (ignoring white space and letter case) it no longer contains the inserted text.
bool text_changed_after_insert(std::string_view inserted, const std::optional<std::string>& observed);

// A picked field text and where it came from ("live" or "cache").
struct PickedText {
  std::string text;
  std::string_view source;
};

// The live text when allowed and not blank, else the cached text when not blank, else none. The
// text is returned untrimmed.
std::optional<PickedText> pick_snapshot_text(const std::optional<std::string>& live,
                                             const std::optional<std::string>& cached, bool live_allowed);

// Whether a translation answer came from the model: no fallback kind and a provider that is not
// "fallback" in ASCII lower case.
bool is_model_translation_answer(std::string_view provider, const std::optional<std::string>& fallback_kind);

// Removes the C0 control characters except tab, line feed and carriage return, and answers how
// many went: a NUL ends the clipboard's text (the rest of the paste would be lost), and the
// others would reach the field, the history and the card as invisible characters.
std::size_t strip_control_characters(std::string& text);

enum class KeepOriginal { No, Yes };

// None for a blank text; otherwise the text itself (KeepOriginal::Yes) or its trimmed copy.
std::optional<std::string> clean_optional_text(std::string_view text, KeepOriginal keep);

}  // namespace voxella::app::runtime
