#pragma once
// UTF-8 text handled in Unicode scalar values: every length, limit and cut in the program counts
// scalars, never bytes or UTF-16 units.

#include <cstddef>
#include <string>
#include <string_view>

namespace voxella::base::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (maximal-subpart rule).
std::string repair(std::string_view text);

// Number of scalar values; ill-formed bytes count as one U+FFFD each subpart.
std::size_t count_scalars(std::string_view text);

// The first `n` scalars of `text` (all of it when shorter); never cuts inside a sequence.
std::string_view take_scalars(std::string_view text, std::size_t n);

// The last `n` scalars of `text` (all of it when shorter).
std::string_view last_scalars(std::string_view text, std::size_t n);

// `text` unchanged when it has at most `max_scalars` scalars, else its first `max_scalars`
// scalars followed by "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_scalars);

// True for the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Decodes to scalars (ill-formed input becomes U+FFFD) and encodes back.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view scalars);
void append(std::string& out, char32_t scalar);

// UTF-16 conversion for the OS ports; unpaired surrogates become U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);

// Decodes the scalar starting at `pos` and advances `pos` past it; ill-formed input gives
// U+FFFD and advances by its maximal subpart. Precondition: pos < text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

}  // namespace voxella::base::utf8
