#pragma once
// What the hook benchmarks share: an input port whose calls cost nothing, so a bench times the
// hook's own work, and the per-event percentiles they report.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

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

struct Percentiles {
  std::vector<double> ns;
  void report(benchmark::State& state) {
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
      return ns.empty() ? 0.0 : ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))];
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
  }
};

}  // namespace voxella::bench
