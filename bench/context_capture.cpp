// Context capture costs. A selection capture on the simulated desktop (8,000-character
// selection, 1 MB of other clipboard formats, frozen clock with the pauses skipped) runs end to
// end — privacy checks, backup, Ctrl+C into the field, read, restore — against a plain byte copy
// of those formats (backup and restore: two memcpy). The sensitive-window filter runs inside the
// input hooks, so its per-call p50/p99 are reported beside one std::string_view::find over the
// same title, with the heap allocations per call.
#include "desktop/context/context_capture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_counter.h"
#include "base/runtime/clock.h"
#include "core/assistant/sensitive_window.h"
#include "per_call_times.h"
#include "platform/sim/desktop.h"
#include "desktop/delivery/focus.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

namespace os = voxella::platform::os;
namespace sim = voxella::platform::sim;
namespace desktop = voxella::desktop;

constexpr std::size_t kSelectionChars = 8000;
constexpr std::size_t kFormatBytes = 1024u * 1024u;
constexpr std::size_t kTitleChars = 200;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct BenchDesktop {
  BenchDesktop()
      : root(std::filesystem::temp_directory_path() / "voxella-bench-context"), desktop(sim::DesktopOptions{root}) {}
  ~BenchDesktop() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  sim::SimDesktop desktop;
};

void BM_CaptureSelectionViaCopy(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  voxella::base::FrozenClock clock;
  BenchDesktop bench;
  auto ports = bench.desktop.ports();
  const os::Hwnd hwnd = bench.desktop.open_app("C:\\Apps\\Notes.exe", "Draft - Notes");
  bench.desktop.set_field_text(hwnd, repeat("字", kSelectionChars));
  bench.desktop.select(hwnd, 0, kSelectionChars);
  const std::uint32_t format = *ports.clipboard.register_clipboard_format(u"Bench Large Format");
  bench.desktop.put_clipboard({sim::ClipItem{format, std::vector<std::byte>(kFormatBytes, std::byte{0x5A}), false}});
  desktop::ContextCapture capture(
      ports.input, ports.windows, ports.clipboard, [](const voxella::model::FocusSnapshot&) { return false; },
      [](std::chrono::milliseconds) {});
  const auto target = desktop::capture_focus_snapshot(ports.windows);
  for (auto _ : state) benchmark::DoNotOptimize(capture.capture_selection_via_copy(target));
}

void BM_TwoMemcpyPeer(benchmark::State& state) {
  std::vector<std::byte> source(kFormatBytes, std::byte{0x5A});
  std::vector<std::byte> backup(kFormatBytes);
  std::vector<std::byte> restored(kFormatBytes);
  for (auto _ : state) {
    std::memcpy(backup.data(), source.data(), kFormatBytes);
    std::memcpy(restored.data(), backup.data(), kFormatBytes);
    benchmark::DoNotOptimize(restored.data());
    benchmark::ClobberMemory();
  }
}

// Arg 0: an ASCII name and title; arg 1: a CJK name and title. Neither is sensitive, so every
// list is walked to its end.
voxella::model::FocusSnapshot bench_window(bool cjk) {
  if (cjk) return {"  我的笔记本.exe ", "C:\\Apps\\笔记本.exe", repeat("文", kTitleChars)};
  return {"  Notes.EXE ", "C:\\Apps\\Notes.exe", repeat("a", kTitleChars)};
}

// The filter runs inside the hooks, which must not allocate: the heap allocations per call are
// reported too (the goal is none).
void BM_IsSensitiveWindow(benchmark::State& state) {
  const auto window = bench_window(state.range(0) != 0);
  std::uint64_t allocations = 0;
  voxella::bench::timed_calls(state, [&] {
    const std::uint64_t before = voxella::bench::g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(voxella::core::is_sensitive_window(window));
    allocations += voxella::bench::g_allocations.load(std::memory_order_relaxed) - before;
  });
  const auto calls = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["allocations_per_call"] = static_cast<double>(allocations) / calls;
}

void BM_StringViewFindPeer(benchmark::State& state) {
  const auto window = bench_window(state.range(0) != 0);
  const std::string_view title = window.window_title;
  voxella::bench::timed_calls(state, [&] { benchmark::DoNotOptimize(title.find("password")); });
}

BENCHMARK(BM_CaptureSelectionViaCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoMemcpyPeer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsSensitiveWindow)->Arg(0)->Arg(1);
BENCHMARK(BM_StringViewFindPeer)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {
          {"capture_selection_via_copy, 8000 chars + 1 MB / two memcpy", "BM_CaptureSelectionViaCopy",
           "BM_TwoMemcpyPeer"},
          {"is_sensitive_window ASCII / one find", "BM_IsSensitiveWindow/0", "BM_StringViewFindPeer/0"},
          {"is_sensitive_window CJK / one find", "BM_IsSensitiveWindow/1", "BM_StringViewFindPeer/1"},
      });
}
