/*
 * Reads three environment variables into typed settings. Each reader first passes its variable
 * through normalized(), so surrounding blanks and ASCII case play no part, then matches it against
 * a word list or parses it as a number. Nothing is cached: a repeated call asks the lookup again.
 */
#include "app/runtime/loop/runtime_env.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {

constexpr std::array<std::string_view, 4> kStreamingOffWords{"0", "no", "off", "false"};
constexpr std::array<std::string_view, 3> kBypassOnWords{"1", "yes", "true"};

// The trimmed, ASCII-lower-cased value, or none when unset.
std::optional<std::string> normalized(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  return base::ascii_lower(base::utf8::trim(*raw));
}

template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (value == w) return true;
  }
  return false;
}

}  // namespace

bool read_streaming_enabled(const EnvLookup& env) {
  const auto value = normalized(env, kStreamingVar);
  // Only a listed off word turns streaming off, so a misspelt value such as "flase" leaves it on;
  // the bypass below works the other way round and needs a listed on word.
  return !(value && is_one_of(*value, kStreamingOffWords));
}

bool read_ultra_short_bypass(const EnvLookup& env) {
  const auto value = normalized(env, kUltraShortBypassVar);
  return value && is_one_of(*value, kBypassOnWords);
}

std::chrono::milliseconds read_post_roll(const EnvLookup& env) {
  const auto value = normalized(env, kPostRollVar);
  if (!value) return kDefaultPostRoll;
  std::string_view digits(*value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultPostRoll;
  std::uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPostRoll;
    // With the limit at 1000, "1001" still passes as 100 and is refused at its fourth digit, while
    // "0250" gives 250.
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    // Anything past the limit is out of range; stopping here also rules out overflow.
    if (ms > static_cast<std::uint64_t>(kMaxPostRoll.count())) return kDefaultPostRoll;
  }
  return std::chrono::milliseconds{static_cast<std::int64_t>(ms)};
}

}  // namespace voxella::app::runtime
