/*
 * Reads configuration switches through a replaceable lookup function and normalizes their text, as
 * a number or a lowercase word, for the callers to interpret.
 */
#include "core/audio_env.h"

#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace voxella::core {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> read_switch(const EnvLookup& env, std::string_view name) {
  // An empty lookup function, a missing variable and invalid UTF-8 all look the same to the
  // caller: not set.
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (!value || !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned_switch(std::string_view text) {
  std::string_view digits = base::utf8::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the largest 64-bit value parses and one more is refused instead
    // of wrapping.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string normalized_switch_word(std::string_view text) {
  std::string word(base::utf8::trim(text));
  for (char& c : word) {
    // Changes ASCII letters only, leaving the bytes of other UTF-8 characters intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

}  // namespace voxella::core
