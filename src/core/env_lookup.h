#pragma once
// How core settings read environment variables. Every read goes through an `EnvLookup`, so tests
// hand in their own values instead of calling setenv, which is undefined behaviour while other
// threads read the environment. It sits at the top of core, in no subsystem's folder, because
// backend access, audio, recognition and the assistant all read their settings through it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxella::core {

// Returns the raw value of one environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment (getenv). The process never writes its environment after start.
EnvLookup process_env();

// The switch's value, or nullopt when it is unset or not valid UTF-8 (both mean "use the default").
std::optional<std::string> read_switch(const EnvLookup& env, std::string_view name);

// The variable's value trimmed of surrounding white space; nothing when it is unset, not valid
// UTF-8 or blank.
std::optional<std::string> value_or_env(const EnvLookup& env, std::string_view name);

}  // namespace voxella::core
