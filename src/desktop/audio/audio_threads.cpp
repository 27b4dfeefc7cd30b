/*
 * Runs a body on a spawned thread and keeps it counted in `live` until it has returned or its
 * std::exception has been logged.
 */
#include "desktop/audio/audio_threads.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.h"

namespace voxella::desktop {

base::Result<void> spawn_counted_thread(const ThreadSpawner& spawn, std::atomic<std::size_t>& live,
                                        std::string_view failed_line, std::function<void()> body) {
  // Counted before the spawn, so a body that ends at once cannot take the count below zero.
  live.fetch_add(1);
  auto spawned = spawn([&live, failed_line, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      base::log_linef(fmt::runtime(failed_line), e.what());
    }
    live.fetch_sub(1);
  });
  if (!spawned) live.fetch_sub(1);
  return spawned;
}

}  // namespace voxella::desktop
