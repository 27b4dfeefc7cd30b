#pragma once

// Sleeping on an atomic counter until it moves. The cross build's std::atomic::wait checks the
// value outside the lock its notify never takes, so a wake-up can be lost and the waiter sleeps
// for good; on Windows these go to WaitOnAddress instead, which compares and sleeps in one step.
// Both sides are lock-free, so a real-time thread may wake a waiter.

#include <atomic>
#include <cstdint>

namespace voxella::base {

// Returns once `counter` may no longer hold `seen` (a spurious return is allowed; callers loop).
void wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) noexcept;
void wait_for_change(const std::atomic<std::uint64_t>& counter, std::uint64_t seen) noexcept;

// Wakes every thread sleeping in wait_for_change on `counter`.
void wake_all_waiters(std::atomic<std::uint32_t>& counter) noexcept;
void wake_all_waiters(std::atomic<std::uint64_t>& counter) noexcept;

}  // namespace voxella::base
