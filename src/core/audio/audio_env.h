#pragma once
// The environment switches of the audio pipeline, read through a lookup function so that tests
// can supply values without touching the process environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.h"

namespace voxella::core {

// An unsigned decimal with an optional leading "+", after trimming Unicode white space; nullopt
// for an empty text, a lone "+", a sign "-", any other character or a value beyond u64.
std::optional<std::uint64_t> parse_unsigned_switch(std::string_view text);

// The value trimmed of Unicode white space and lower-cased in ASCII, for word-valued switches.
std::string normalized_switch_word(std::string_view text);

}  // namespace voxella::core
