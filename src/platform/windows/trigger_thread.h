#pragma once
// Pieces the hook threads of the triggers share: the mode byte of their atomic mode cells, the
// thread's name, and the wait until a freshly spawned thread pumps its queue (WM_QUIT can be
// posted to a thread only once it has one).

#include <atomic>
#include <cstdint>
#include <string_view>

#include "model/preferences.h"

namespace voxella::platform::windows {

inline constexpr std::uint8_t kModeHoldByte = 0;
inline constexpr std::uint8_t kModeToggleByte = 1;

inline std::uint8_t mode_byte(model::VoiceTriggerMode mode) {
  return mode == model::VoiceTriggerMode::Toggle ? kModeToggleByte : kModeHoldByte;
}
inline model::VoiceTriggerMode mode_of(std::uint8_t byte) {
  return byte == kModeToggleByte ? model::VoiceTriggerMode::Toggle : model::VoiceTriggerMode::Hold;
}

// Names the calling thread (Linux keeps the first 15 characters; Windows builds skip it).
void name_current_thread(std::string_view name);

// Set by the hook thread when it enters its loop or ends; the spawner waits for it.
class LoopEntered {
 public:
  void mark() {
    entered_.store(true);
    entered_.notify_all();
  }
  void wait() const { entered_.wait(false); }

 private:
  std::atomic<bool> entered_{false};
};

}  // namespace voxella::platform::windows
