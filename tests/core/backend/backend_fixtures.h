#pragma once
// Shared values of the backend-access tests: the token values every test uses (so one check can
// look for all of them in the suite's output) and an environment built from a map.

#include <array>
#include <optional>
#include <string_view>

#include "core/env_fixture.h"

namespace voxella::core::testing {

inline constexpr std::string_view kPlainToken = "c969f2e27a693e941e0c884f4b69cffc421b2eb4aa4de0f7637904baa5e82c59";
inline constexpr std::string_view kCnToken = "b60288e8b5a6314ba391df5a2ccaf35e84a9618f7fadc3abcfbf388c87f3ee0d";
inline constexpr std::string_view kIntlToken = "65454c432236028cbd703f0ec1988b4ccdb0d26a9ea5dfb386a240ecb1ba2ed0";
inline constexpr std::string_view kAgentToken = "7ff6e0d77ec3a498fdffe95ac4f3369f45040bb34f138ed813bfb3cfe5bcad99";
inline constexpr std::string_view kUserToken = "944bb1391573db8b69bcdd6a0062729d6730729ee184d9a8322954a84608b99b";

inline constexpr std::array<std::string_view, 5> kAllTokens = {kPlainToken, kCnToken, kIntlToken, kAgentToken,
                                                               kUserToken};

// The first token value found in `text`, or nothing.
inline std::optional<std::string_view> token_in(std::string_view text) {
  for (const std::string_view token : kAllTokens) {
    if (text.find(token) != std::string_view::npos) return token;
  }
  return std::nullopt;
}

}  // namespace voxella::core::testing
