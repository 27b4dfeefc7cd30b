#pragma once
// The runtime's environment switches. Values are trimmed and compared in ASCII lower case; an
// invalid value falls back to the default without a message. The lookup is injectable so tests
// set values without touching the process environment.

#include <chrono>
#include <string_view>

#include "core/env_lookup.h"

namespace voxella::app::runtime {

inline constexpr std::string_view kStreamingVar = "ASR_STREAMING";
inline constexpr std::string_view kUltraShortBypassVar = "BYPASS_REWRITE_ULTRA_SHORT";
inline constexpr std::string_view kPostRollVar = "ASR_STOP_POST_ROLL_MS";
inline constexpr auto kDefaultPostRoll = std::chrono::milliseconds{250};
inline constexpr auto kMaxPostRoll = std::chrono::milliseconds{1000};

using core::EnvLookup;
using core::process_env;

// False (batch upload) for "0", "no", "off" or "false"; streaming for anything else or unset.
bool read_streaming_enabled(const EnvLookup& env);
// True for "1", "yes" or "true"; off otherwise.
bool read_ultra_short_bypass(const EnvLookup& env);
// An optional "+" and decimal digits from 0 to 1000; 250 ms for anything else.
std::chrono::milliseconds read_post_roll(const EnvLookup& env);

}  // namespace voxella::app::runtime
