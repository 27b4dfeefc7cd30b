#pragma once
// Fits a finished text to the text already around the caret of the target field, just before it
// is pasted: a head that repeats the end of the text before the caret is cut, a tail that repeats
// the start of the text after it is cut, the two boundaries get their punctuation, and the final
// full stop is added or dropped. The runtime applies head, tail, boundary and final mark in that
// order, each to the previous result.
//
// All functions are pure: they never fail and keep no state. Every count is in Unicode scalar
// values. Results that are cut from the caller's text keep its bytes exactly, ill-formed ones too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace voxella::core {

// Whether text follows the caret; an insertion in front of existing text is a fragment and keeps
// its ending as spoken.
enum class InsertKind { Standalone, Fragment };

// The overlap is searched within this many scalars at the end of the earlier text and the start
// of the later one.
inline constexpr std::size_t kOverlapWindow = 100;
// A single shared character is a coincidence, not a repeat.
inline constexpr std::size_t kMinOverlap = 2;
// A sentence below this many scalars reads as a short reply and loses a lone final 。.
inline constexpr std::size_t kShortSentence = 24;

// `text` minus a leading part that repeats the end of `before` (the text before the caret).
std::string dedup_overlap_head(std::string_view before, std::string_view text);

// `text` minus a trailing part that repeats the start of `after` (the text after the caret).
std::string dedup_overlap_tail(std::string_view text, std::string_view after);

// `text` with a doubled connective dropped and its punctuation fitted to the text before and
// after the caret, each of which may be unknown.
std::string polish_context_boundary(std::optional<std::string_view> before, std::string_view text,
                                    std::optional<std::string_view> after);

// `text` with its final mark polished: a short reply loses a lone 。, a long Chinese statement
// gains one. Texts with a line feed are left exactly as they are.
std::string polish_terminal_punctuation(std::string_view text, InsertKind kind);

// The comparison form of a text: trimmed, full-width marks folded to ASCII, inner white-space
// runs collapsed to one space.
std::string normalize_for_overlap(std::string_view text);

// The largest k >= 2 such that the last k scalars of `earlier` equal the first k of `later`;
// 0 when there is none.
std::size_t overlap_length(std::string_view earlier, std::string_view later);

// True for ASCII punctuation and the common CJK and typographic marks.
bool is_punctuation_char(char32_t c);

// True when the trimmed text ends with a question particle or contains a question word.
bool contains_question_word(std::string_view text);

}  // namespace voxella::core
