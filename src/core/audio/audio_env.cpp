/*
 * Turns switch text into numbers or comparable words, rejecting malformed numbers instead of
 * returning a partial value.
 */
#include "core/audio/audio_env.h"

#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"

namespace voxella::core {

std::optional<std::uint64_t> parse_unsigned_switch(std::string_view text) {
  std::string_view digits = base::utf8::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently:
    // 18446744073709551615 passes, while the same number ending in 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string normalized_switch_word(std::string_view text) { return base::ascii_lower(base::utf8::trim(text)); }

}  // namespace voxella::core
