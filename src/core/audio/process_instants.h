#pragma once
// Process-wide instants shared by the triggers and the audio thread: the reference instant of the
// process, set once by whoever asks first, and the time of the last trigger key-down measured from
// it. The audio thread reads both to report how long a key press took to reach a playing stream.

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/runtime/clock.h"

namespace voxella::core {

// The reference instant, set to now by the first caller; every later call returns the same one.
base::Clock::time_point process_start_instant();

// The reference instant when some caller has set it, without setting it.
std::optional<base::Clock::time_point> process_start_instant_if_set();

// Microseconds from the reference instant to the last trigger key-down; 0 until the first one.
// Written by the keyboard trigger's hook (lock-free), never reset.
std::atomic<std::uint64_t>& last_key_down_us();

// Stores the microseconds from the reference instant (set first when needed) to `at` in
// last_key_down_us; what the trigger hook calls at each trigger key-down.
void record_trigger_key_down(base::Clock::time_point at);

// Whole milliseconds from the last trigger key-down to `now`: 0 when the reference instant is not
// set, no key-down was recorded, or the key-down lies after `now`.
std::uint64_t key_down_to_now_ms(base::Clock::time_point now);

}  // namespace voxella::core
