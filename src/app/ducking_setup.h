#pragma once
// Audio ducking in the running program: the runtime's deferred ducking starts real workers over
// the build's ports, a ledger a crashed run left behind is recovered at start-up, and the handle
// still in the slot at exit is restored before the process goes.

#include <filesystem>
#include <memory>
#include <optional>

#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/runtime/runtime.h"
#include "desktop/audio/audio_ducking.h"
#include "platform/os/os_ports.h"

namespace voxella::app {

// How long the exit path tries the slot's lock, and how often.
inline constexpr auto kExitSlotWait = std::chrono::milliseconds{500};
inline constexpr auto kExitSlotRetry = std::chrono::milliseconds{10};

// Ducking over `ports`, its ledger in the program's data folder under `local_app_data` (none
// kept when there is no such folder).
desktop::AudioDuckingServices ducking_services(platform::os::OsPorts ports,
                                               const std::optional<std::filesystem::path>& local_app_data);

// `audio` (null: the unavailable stand-in) with start_audio_ducking served by `ducking`.
std::shared_ptr<runtime::AudioServices> with_audio_ducking(std::shared_ptr<runtime::AudioServices> audio,
                                                           desktop::AudioDuckingServices ducking);

// Start-up, on both paths and before the runtime can duck: runs the ledger recovery on the
// blocking pool and waits for it.
void recover_ducked_audio_at_startup(base::Runtime& async, const desktop::AudioDuckingServices& ducking);

// Program exit: tries the slot's lock for at most kExitSlotWait (never blocking on it, so a task
// holding it cannot stall the exit), takes the handle out and drops it, which restores.
void restore_ducked_audio_at_exit(const runtime::DuckingSlot& slot);

}  // namespace voxella::app
