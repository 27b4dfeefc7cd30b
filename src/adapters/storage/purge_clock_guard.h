#pragma once
// Whether the wall clock can be trusted to age history texts. The retention purge clears texts
// by comparing their creation times with the wall clock, so a clock set days ahead (by hand, a
// bad time server, a test tool) would clear texts that are not yet due. The steady clock cannot
// be set: when the wall clock has moved more than a day more or less than it since the previous
// purge, the purge waits for the next task, by which time a settled clock is trusted again.

#include <chrono>
#include <mutex>
#include <optional>

#include "base/runtime/clock.h"
#include "base/time.h"

namespace voxella::storage {

// How far the wall clock may move against the steady clock between two purges. A sleeping
// machine's steady clock may stand still, so short differences are normal.
inline constexpr auto kMaxPurgeClockDrift = std::chrono::hours{24};

class PurgeClockGuard {
 public:
  // The first interval starts now.
  PurgeClockGuard();

  // Compares how far the two clocks moved since the previous call (or construction) and starts
  // the next interval now. Returns that difference (wall minus steady) when it is beyond
  // kMaxPurgeClockDrift either way, else nothing.
  std::optional<std::chrono::milliseconds> take_jump();

 private:
  std::mutex mutex_;
  base::WallTime wall_;
  base::Clock::time_point steady_;
};

}  // namespace voxella::storage
