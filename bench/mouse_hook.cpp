// The mouse trigger's hook procedure called directly over 100k events, mostly moves with button
// clicks mixed in (side button 1 and middle gestures), beside a pass-through hook that only calls
// CallNextHookEx on the same port. Reports ns/event at p50 and p99 and the allocations per event that
// sent nothing (the moves; the goal is none); the ratio line compares the mean against the pass-through hook.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "model/runtime/capture_state_flag.h"
#include "model/runtime/runtime_command.h"
#include "hook_bench_support.h"
#include "platform/sim/desktop.h"
#include "desktop/input/mouse_trigger.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;
namespace os = platform::os;

using bench::NullInput;

constexpr std::size_t kEvents = 100000;
constexpr std::size_t kMovesBetweenClicks = 200;

struct Event {
  os::WParam message;
  os::MsllHookStruct mouse;
};

std::vector<Event> recorded_events() {
  std::vector<Event> out;
  out.reserve(kEvents + 8);
  std::size_t round = 0;
  while (out.size() < kEvents) {
    for (std::size_t i = 0; i < kMovesBetweenClicks; ++i) {
      os::MsllHookStruct move;
      move.pt = {static_cast<std::int32_t>(i), static_cast<std::int32_t>(round)};
      out.push_back({os::kWmMouseMove, move});
    }
    if (round++ % 2 == 0) {
      os::MsllHookStruct x1;
      x1.mouse_data = std::uint32_t{os::kXButton1} << 16;
      out.push_back({os::kWmXButtonDown, x1});
      out.push_back({os::kWmXButtonUp, x1});
    } else {
      out.push_back({os::kWmMButtonDown, {}});
      out.push_back({os::kWmMButtonUp, {}});
    }
  }
  out.resize(kEvents);
  return out;
}

void BM_MouseTriggerHook(benchmark::State& state) {
  bench::QuietLines quiet;
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "voxella-bench-mouse";
  platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root});
  NullInput input;
  auto [sender, receiver] = model::runtime::make_runtime_channel();
  auto cells = std::make_shared<desktop::MouseTriggerCells>();
  cells->enabled.store(true);
  desktop::MouseTriggerState trigger({input, desktop.ports().windows}, cells, sender,
                                               [](const model::FocusSnapshot&) { return false; },
                                               model::runtime::CaptureStateFlag{});
  const std::vector<Event> events = recorded_events();
  base::flush_realtime_lines();  // starts the line writer outside the timing
  bench::time_hook_events(
      state, events, [&](const Event& e) { return trigger.hook_proc(os::kHcAction, e.message, e.mouse); },
      [&] { return bench::drain_all(receiver); });
}
BENCHMARK(BM_MouseTriggerHook)->Iterations(kEvents)->UseRealTime();

// The peer: a hook that passes every event on.
void BM_PassThroughMouseHook(benchmark::State& state) { bench::time_pass_through_hook(state, recorded_events(), &Event::mouse); }
BENCHMARK(BM_PassThroughMouseHook)->Iterations(kEvents)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"mouse trigger hook vs pass-through hook", "BM_MouseTriggerHook/iterations:100000/real_time",
        "BM_PassThroughMouseHook/iterations:100000/real_time"}});
}
