#pragma once
// The mode byte of the triggers' atomic mode cells (their threads' pieces are in hook_thread.h).

#include <cstdint>

#include "model/preferences.h"

namespace voxella::desktop {

inline constexpr std::uint8_t kModeHoldByte = 0;
inline constexpr std::uint8_t kModeToggleByte = 1;

inline std::uint8_t mode_byte(model::VoiceTriggerMode mode) {
  return mode == model::VoiceTriggerMode::Toggle ? kModeToggleByte : kModeHoldByte;
}
inline model::VoiceTriggerMode mode_of(std::uint8_t byte) {
  return byte == kModeToggleByte ? model::VoiceTriggerMode::Toggle : model::VoiceTriggerMode::Hold;
}

}  // namespace voxella::desktop
