#pragma once
// Process-wide instants shared by the keyboard trigger and the audio side: the reference instant
// of the process (set by the first component that asks for it) and the time of the last trigger
// key-down, in microseconds from that instant. Lock-free: the keyboard hook writes them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/runtime/clock.h"

namespace voxella::core {

namespace detail {
inline constexpr base::Clock::rep kInstantUnset = std::numeric_limits<base::Clock::rep>::min();
inline std::atomic<base::Clock::rep> process_start_ticks{kInstantUnset};
}  // namespace detail

// 0 until the first trigger key-down; never reset.
inline std::atomic<std::uint64_t> last_key_down_us{0};

// The reference instant, set to now by the first caller.
inline base::Clock::time_point process_start_instant() {
  base::Clock::rep ticks = detail::process_start_ticks.load(std::memory_order_acquire);
  if (ticks == detail::kInstantUnset) {
    const base::Clock::rep now = base::Clock::now().time_since_epoch().count();
    // Whoever loses the race takes the winner's instant.
    if (detail::process_start_ticks.compare_exchange_strong(ticks, now, std::memory_order_acq_rel)) ticks = now;
  }
  return base::Clock::time_point{base::Clock::duration{ticks}};
}

// The reference instant when some component has set it.
inline std::optional<base::Clock::time_point> process_start_instant_if_set() {
  const base::Clock::rep ticks = detail::process_start_ticks.load(std::memory_order_acquire);
  if (ticks == detail::kInstantUnset) return std::nullopt;
  return base::Clock::time_point{base::Clock::duration{ticks}};
}

// Stores now as the last trigger key-down (setting the reference instant first when needed).
inline void store_last_key_down_now() {
  const auto start = process_start_instant();
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - start).count();
  last_key_down_us.store(static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed), std::memory_order_relaxed);
}

}  // namespace voxella::core
