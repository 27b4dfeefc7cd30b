// The edit watcher's hook procedure called directly over 100k recorded key events: typing bursts
// (key-down and key-up), Backspace runs and an Enter after each sentence, beside a pass-through
// hook that only calls CallNextHookEx on the same port. A forwarded event takes the focus snapshot
// of the simulated desktop. Reports ns/event at p50 and p99 and the allocations per event that
// sent nothing (the goal is none); the ratio line compares the mean against the pass-through hook.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "model/runtime/runtime_command.h"
#include "hook_bench_support.h"
#include "platform/sim/desktop.h"
#include "desktop/input/edit_watcher.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;
namespace os = platform::os;

constexpr std::size_t kEvents = 100000;
constexpr std::size_t kBackspaceRun = 6;

struct Event {
  os::WParam message;
  os::KbdLlHookStruct key;
};

void add(std::vector<Event>& out, std::uint8_t vk, bool down) {
  os::KbdLlHookStruct key;
  key.vk_code = vk;
  key.flags = down ? 0u : os::kLlkhfUp;
  out.push_back({down ? os::kWmKeyDown : os::kWmKeyUp, key});
}

std::vector<Event> recorded_events() {
  std::vector<Event> out;
  out.reserve(kEvents + 128);
  while (out.size() < kEvents) {
    for (char c : std::string_view("the quick brown fox jumps over the lazy dog")) {
      const auto vk = static_cast<std::uint8_t>(c == ' ' ? os::kVkSpace : c - 'a' + 'A');
      add(out, vk, true);
      add(out, vk, false);
    }
    for (std::size_t i = 0; i < kBackspaceRun; ++i) {
      add(out, os::kVkBack, true);
      add(out, os::kVkBack, false);
    }
    add(out, os::kVkReturn, true);
    add(out, os::kVkReturn, false);
  }
  out.resize(kEvents);
  return out;
}

void BM_EditWatcherHook(benchmark::State& state) {
  bench::QuietLines quiet;
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "voxella-bench-edit-watcher";
  platform::sim::SimDesktop desktop(platform::sim::DesktopOptions{root});
  (void)desktop.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
  bench::NullInput input;
  auto [sender, receiver] = model::runtime::make_runtime_channel();
  desktop::EditWatcherState watcher({input, desktop.ports().windows},
                                              std::make_shared<std::atomic<bool>>(true), sender);
  const std::vector<Event> events = recorded_events();
  base::flush_realtime_lines();  // starts the line writer outside the timing
  bench::time_hook_events(
      state, events, [&](const Event& e) { return watcher.hook_proc(os::kHcAction, e.message, e.key); },
      [&] { return bench::drain_all(receiver); });
}
BENCHMARK(BM_EditWatcherHook)->Iterations(kEvents)->UseRealTime();

// The peer: a hook that passes every event on.
void BM_PassThroughHook(benchmark::State& state) { bench::time_pass_through_hook(state, recorded_events(), &Event::key); }
BENCHMARK(BM_PassThroughHook)->Iterations(kEvents)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"edit watcher hook vs pass-through hook", "BM_EditWatcherHook/iterations:100000/real_time",
        "BM_PassThroughHook/iterations:100000/real_time"}});
}
