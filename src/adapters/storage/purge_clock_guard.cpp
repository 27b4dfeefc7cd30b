/*
 * Compares wall and steady clock movement between calls, keeping both baselines behind one mutex.
 */
#include "adapters/storage/purge_clock_guard.h"

namespace voxella::storage {

PurgeClockGuard::PurgeClockGuard() : wall_(base::wall_now()), steady_(base::Clock::now()) {}

std::optional<std::chrono::milliseconds> PurgeClockGuard::take_jump() {
  const base::WallTime wall = base::wall_now();
  const base::Clock::time_point steady = base::Clock::now();
  std::lock_guard lock(mutex_);
  // If the wall clock moved 49 h and the steady clock 1 h, drift is 48 h and gets returned.
  const auto drift = std::chrono::duration_cast<std::chrono::milliseconds>((wall - wall_) - (steady - steady_));
  wall_ = wall;
  steady_ = steady;
  if (drift > kMaxPurgeClockDrift || drift < -kMaxPurgeClockDrift) return drift;
  return std::nullopt;
}

}  // namespace voxella::storage
