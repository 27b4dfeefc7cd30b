#pragma once
// Reads the process environment as UTF-8 on every platform: getenv's bytes on Linux, the UTF-16
// environment on Windows (where the narrow getenv gives the value in the ANSI code page, so any
// character outside it comes back as '?').

#include <optional>
#include <string>
#include <string_view>

namespace voxella::base {

// The value of the variable `name` (ASCII), or nothing when it is unset. On Windows the value is
// converted from UTF-16, unpaired surrogates becoming U+FFFD; on Linux it is the bytes as stored.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace voxella::base
