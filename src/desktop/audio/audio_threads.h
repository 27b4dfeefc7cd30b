#pragma once
// The counted threads of the audio services: the capture's audio and prewarm threads and the
// microphone probe's threads, each counted while it runs so a service can tell when all ended.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "desktop/audio/audio_capture.h"

namespace voxella::desktop {

// Runs `body` on a thread of `spawn`, counted in `live` until it ends; an exception it throws is
// logged with `failed_line` (its "{}" the text). `body` must keep the owner of `live` alive.
base::Result<void> spawn_counted_thread(const ThreadSpawner& spawn, std::atomic<std::size_t>& live,
                                        std::string_view failed_line, std::function<void()> body);

}  // namespace voxella::desktop
