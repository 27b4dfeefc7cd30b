#pragma once
// What the hook benchmarks share: an input port whose calls cost nothing, so a bench times the
// hook's own work, and the per-event timing loop. Counts allocations: include it from the bench
// program's one source file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "allocation_counter.h"
#include "per_call_times.h"
#include "platform/os/input_port.h"

namespace voxella::bench {

class NullInput final : public platform::os::InputPort {
 public:
  using Hhook = platform::os::Hhook;
  using TimerId = platform::os::TimerId;
  platform::os::OsResult<Hhook> set_keyboard_hook(platform::os::KeyboardHookProc) override { return Hhook{1}; }
  platform::os::OsResult<Hhook> set_mouse_hook(platform::os::MouseHookProc) override { return Hhook{2}; }
  platform::os::OsStatus unhook_windows_hook_ex(Hhook) override { return platform::os::os_ok(); }
  platform::os::LResult call_next_hook_ex(Hhook, int, platform::os::WParam, platform::os::LParam) override {
    return 0;
  }
  int get_message(platform::os::Msg&) override { return 0; }
  platform::os::OsStatus post_thread_message(platform::os::ThreadId, std::uint32_t, platform::os::WParam,
                                             platform::os::LParam) override {
    return platform::os::os_ok();
  }
  platform::os::OsResult<TimerId> set_timer(TimerId, std::uint32_t) override { return TimerId{++timers_}; }
  platform::os::OsStatus kill_timer(TimerId) override { return platform::os::os_ok(); }
  platform::os::ThreadId get_current_thread_id() override { return 1; }
  std::uint16_t get_async_key_state(int) override { return 0; }
  std::uint32_t send_input(std::span<const platform::os::Input> inputs) override {
    return static_cast<std::uint32_t>(inputs.size());
  }

 private:
  TimerId timers_ = 0;
};

// Calls `hook(event)` once per iteration, cycling through `events`: each call is timed alone and
// its heap allocations counted. `drain()`, outside the timing, takes off the channel what the
// call sent and says whether there was anything. Reports p50/p99, the allocations per event that
// sent nothing (the hooks' goal is none), per event, and the number of sending events.
template <class Event, class Hook, class Drain>
void time_hook_events(benchmark::State& state, const std::vector<Event>& events, Hook hook, Drain drain) {
  Percentiles p;
  std::uint64_t quiet_allocations = 0;
  std::uint64_t all_allocations = 0;
  std::uint64_t sending = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const Event& e = events[i++ % events.size()];
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hook(e));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::uint64_t made = g_allocations.load(std::memory_order_relaxed) - before;
    p.add(took);
    all_allocations += made;
    state.PauseTiming();
    const bool sent = drain();
    state.ResumeTiming();
    if (sent)
      ++sending;
    else
      quiet_allocations += made;
  }
  p.report(state);
  state.counters["alloc_per_quiet_event"] =
      static_cast<double>(quiet_allocations) /
      static_cast<double>(std::max<std::uint64_t>(1, state.iterations() - sending));
  state.counters["alloc_per_event"] = static_cast<double>(all_allocations) / static_cast<double>(state.iterations());
  state.counters["sending_events"] = static_cast<double>(sending);
}

// The runtime's side of a hook bench: takes everything the hook sent; whether there was anything.
template <class Receiver>
bool drain_all(Receiver& receiver) {
  bool sent = false;
  while (receiver.try_recv()) sent = true;
  return sent;
}

// The peer of the hook benches: a hook procedure, called through the same kind of function
// object, that only passes each event on.
template <class Event, class Data>
void time_pass_through_hook(benchmark::State& state, const std::vector<Event>& events, Data Event::*data) {
  NullInput input;
  platform::os::InputPort& port = input;
  std::function<platform::os::LResult(int, platform::os::WParam, const Data&)> proc =
      [&port](int code, platform::os::WParam message, const Data&) {
        return port.call_next_hook_ex(0, code, message, 0);
      };
  time_hook_events(
      state, events, [&](const Event& e) { return proc(platform::os::kHcAction, e.message, e.*data); },
      [] { return false; });
}

}  // namespace voxella::bench
