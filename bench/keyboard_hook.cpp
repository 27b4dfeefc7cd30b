// The keyboard trigger's hook procedure called directly over 100k recorded key events (typing,
// key-repeat storms, trigger taps and chords), on the right-side and the generic-chord path,
// beside a pass-through hook that only calls CallNextHookEx on the same port. Reports ns/event
// at p50 and p99, the allocations of events that sent nothing (the goal is none) and of all
// events; the ratio lines compare the mean against the pass-through hook.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include "hook_bench_support.h"
#include "model/runtime/capture_state_flag.h"
#include "model/runtime/runtime_command.h"
#include "model/input_binding_rules.h"
#include "platform/sim/desktop.h"
#include "desktop/input/keyboard_trigger.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;
namespace os = platform::os;

constexpr std::size_t kEvents = 100000;
constexpr std::size_t kRepeatBurst = 30;

using bench::NullInput;

struct Event {
  os::WParam message;
  os::KbdLlHookStruct key;
};

void add(std::vector<Event>& out, std::uint8_t vk, bool down, bool extended = false) {
  os::KbdLlHookStruct key;
  key.vk_code = vk;
  key.flags = (extended ? os::kLlkhfExtended : 0u) | (down ? 0u : os::kLlkhfUp);
  out.push_back({down ? os::kWmKeyDown : os::kWmKeyUp, key});
}

// A recorded session: mostly typing, a held key repeating, trigger taps and chords.
std::vector<Event> recorded_events() {
  std::vector<Event> out;
  out.reserve(kEvents + 64);
  std::size_t round = 0;
  while (out.size() < kEvents) {
    for (char c : std::string_view("the quick brown fox jumps over the lazy dog")) {
      const auto vk = static_cast<std::uint8_t>(c == ' ' ? os::kVkSpace : c - 'a' + 'A');
      add(out, vk, true);
      add(out, vk, false);
    }
    for (std::size_t i = 0; i < kRepeatBurst; ++i) add(out, os::kVkBack, true);
    add(out, os::kVkBack, false);
    switch (round++ % 4) {
      case 0:  // right Alt tap
        add(out, os::kVkRMenu, true, true);
        add(out, os::kVkRMenu, false, true);
        break;
      case 1:  // right Ctrl + right Shift
        add(out, os::kVkRControl, true, true);
        add(out, os::kVkRShift, true);
        add(out, os::kVkRShift, false);
        add(out, os::kVkRControl, false, true);
        break;
      case 2:  // left Alt held while Tab
        add(out, os::kVkLMenu, true);
        add(out, os::kVkTab, true);
        add(out, os::kVkTab, false);
        add(out, os::kVkLMenu, false);
        break;
      default:  // left Ctrl + C
        add(out, os::kVkLControl, true);
        add(out, 'C', true);
        add(out, 'C', false);
        add(out, os::kVkLControl, false);
        break;
    }
  }
  out.resize(kEvents);
  return out;
}

void BM_TriggerHook(benchmark::State& state) {
  bench::QuietLines quiet;
  const bool right_side = state.range(0) == 0;
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "voxella-bench-kbd";
  platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root});
  NullInput input;
  auto [sender, receiver] = model::runtime::make_runtime_channel();
  auto cells = std::make_shared<desktop::KeyboardTriggerCells>();
  cells->publish(std::make_shared<const model::InputBindings>(right_side ? model::right_hand_profile()
                                                                         : model::left_hand_profile()));
  desktop::KeyboardTriggerState trigger({input, desktop.ports().windows, desktop.self_process()}, cells,
                                                  sender, model::runtime::CaptureStateFlag{}, 220);
  const std::vector<Event> events = recorded_events();
  base::flush_realtime_lines();  // starts the line writer outside the timing
  bench::time_hook_events(
      state, events, [&](const Event& e) { return trigger.hook_proc(os::kHcAction, e.message, e.key); },
      [&] { return bench::drain_all(receiver); });
}
BENCHMARK(BM_TriggerHook)->Arg(0)->Arg(1)->Iterations(kEvents)->UseRealTime();

// The peer: a hook that passes every event on.
void BM_PassThroughHook(benchmark::State& state) { bench::time_pass_through_hook(state, recorded_events(), &Event::key); }
BENCHMARK(BM_PassThroughHook)->Iterations(kEvents)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"trigger hook, right-side path, vs pass-through hook", "BM_TriggerHook/0/iterations:100000/real_time",
        "BM_PassThroughHook/iterations:100000/real_time"},
       {"trigger hook, generic-chord path, vs pass-through hook", "BM_TriggerHook/1/iterations:100000/real_time",
        "BM_PassThroughHook/iterations:100000/real_time"}});
}
