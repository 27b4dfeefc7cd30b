#pragma once
// How backend settings read environment variables. Every read goes through an `EnvLookup`, so
// tests hand in their own values instead of calling setenv, which is undefined behaviour while
// other threads read the environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxella::core {

// The raw text of one variable, or nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment. The process never writes its environment after start.
EnvLookup process_env_lookup();

// The variable's value trimmed of surrounding white space; nothing when it is unset, not valid
// UTF-8 or blank.
std::optional<std::string> value_or_env(const EnvLookup& env, std::string_view name);

}  // namespace voxella::core
