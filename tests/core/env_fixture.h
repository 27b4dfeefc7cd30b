#pragma once
// An environment built from a map, for the core suites that read settings through an EnvLookup.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.h"

namespace voxella::core::testing {

using EnvVars = std::map<std::string, std::string, std::less<>>;

// An environment holding exactly `vars`.
inline EnvLookup env_of(EnvVars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace voxella::core::testing
