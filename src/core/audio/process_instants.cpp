/*
 * Keeps two process-wide atomics, a lazily set reference instant and the last key-down as an
 * offset from it, and derives the elapsed milliseconds from them. Recording a key-down fixes the
 * reference if needed, while the elapsed-time query only looks and never sets it.
 */
#include "core/audio/process_instants.h"

#include <chrono>
#include <limits>

namespace voxella::core {
namespace {

// The instant as clock ticks; this value means "not set yet".
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();

std::atomic<std::int64_t> g_start_ticks{kUnset};
std::atomic<std::uint64_t> g_last_key_down_us{0};

}  // namespace

base::Clock::time_point process_start_instant() {
  std::int64_t ticks = g_start_ticks.load(std::memory_order_acquire);
  if (ticks == kUnset) {
    // Threads may race to this point; the exchange stores only over the unset value, so all of
    // them return the same instant.
    const std::int64_t now = base::Clock::now().time_since_epoch().count();
    // The first writer wins; a loser reads the winner's instant from `ticks`.
    ticks = g_start_ticks.compare_exchange_strong(ticks, now, std::memory_order_acq_rel) ? now : ticks;
  }
  return base::Clock::time_point(base::Clock::duration(ticks));
}

std::optional<base::Clock::time_point> process_start_instant_if_set() {
  const std::int64_t ticks = g_start_ticks.load(std::memory_order_acquire);
  if (ticks == kUnset) return std::nullopt;
  return base::Clock::time_point(base::Clock::duration(ticks));
}

std::atomic<std::uint64_t>& last_key_down_us() { return g_last_key_down_us; }

void record_trigger_key_down(base::Clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(at - process_start_instant()).count();
  // A key-down at or before the reference is stored as 0, which key_down_to_now_ms treats as none
  // recorded.
  g_last_key_down_us.store(since > 0 ? static_cast<std::uint64_t>(since) : 0, std::memory_order_release);
}

std::uint64_t key_down_to_now_ms(base::Clock::time_point now) {
  const auto start = process_start_instant_if_set();
  const std::uint64_t key_us = g_last_key_down_us.load(std::memory_order_acquire);
  if (!start || key_us == 0) return 0;
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now - *start).count();
  // Tested before the unsigned subtraction, which would otherwise wrap to a huge delay.
  if (now_us < 0 || static_cast<std::uint64_t>(now_us) < key_us) return 0;
  constexpr std::uint64_t kUsPerMs = 1000;
  // Rounds down: 1500 to 4400 microseconds gives 2.
  return (static_cast<std::uint64_t>(now_us) - key_us) / kUsPerMs;
}

}  // namespace voxella::core
