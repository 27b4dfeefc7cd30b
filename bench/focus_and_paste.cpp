// Delivery costs on the simulated desktop. The foreground snapshot runs inside two input hooks,
// so its per-call p50/p99 are reported beside the bare GetForegroundWindow port call it builds
// on. A paste of 1,000 characters runs end to end (backup, write, Ctrl+V into the field,
// restore) on a frozen clock whose pauses are skipped, with a text clipboard and with a 50 MB
// format, against two memcpy of the bytes the backup and the restore must copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "desktop/delivery/focus.h"
#include "desktop/delivery/text_injector.h"
#include "per_call_times.h"
#include "platform/sim/desktop.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

namespace os = voxella::platform::os;
namespace sim = voxella::platform::sim;
namespace desktop = voxella::desktop;

constexpr std::size_t kPasteChars = 1000;
constexpr std::size_t kLargeFormatBytes = 50u * 1024u * 1024u;
constexpr const char* kEditor = "C:\\Program Files\\Editor\\editor.exe";

struct BenchDesktop {
  BenchDesktop()
      : root(std::filesystem::temp_directory_path() / "voxella-bench-focus"), desktop(sim::DesktopOptions{root}) {
    hwnd = desktop.open_app(kEditor, "Report.docx - Editor");
  }
  ~BenchDesktop() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  sim::SimDesktop desktop;
  os::Hwnd hwnd = 0;
};

void BM_CaptureFocusSnapshot(benchmark::State& state) {
  BenchDesktop bench;
  auto ports = bench.desktop.ports();
  voxella::bench::timed_calls(state, [&] { benchmark::DoNotOptimize(desktop::capture_focus_snapshot(ports.windows)); });
}

void BM_GetForegroundWindowPort(benchmark::State& state) {
  BenchDesktop bench;
  auto ports = bench.desktop.ports();
  voxella::bench::timed_calls(state, [&] { benchmark::DoNotOptimize(ports.windows.get_foreground_window()); });
}

// Clipboard held before each paste: arg 0 a short text, arg 1 a 50 MB registered format.
void fill_clipboard(sim::SimDesktop& desktop, os::ClipboardPort& clipboard, bool large) {
  if (!large) {
    desktop.put_clipboard_text("the user's own copied sentence");
    return;
  }
  const std::uint32_t format = *clipboard.register_clipboard_format(u"Bench Large Format");
  desktop.put_clipboard({sim::ClipItem{format, std::vector<std::byte>(kLargeFormatBytes, std::byte{0x5A}), false}});
}

void BM_PasteEndToEnd(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  voxella::base::FrozenClock clock;
  BenchDesktop bench;
  auto ports = bench.desktop.ports();
  desktop::TextInjector injector(ports.input, ports.clipboard, [](std::chrono::milliseconds) {});
  const desktop::InjectionRequest request{std::string(kPasteChars, 'x'),
                                          desktop::capture_focus_snapshot(ports.windows)};
  fill_clipboard(bench.desktop, ports.clipboard, state.range(0) != 0);
  for (auto _ : state) {
    bench.desktop.set_field_text(bench.hwnd, "");
    const auto current = desktop::capture_focus_snapshot(ports.windows);
    benchmark::DoNotOptimize(injector.paste_text_via_clipboard(request, current));
  }
}

void BM_TwoMemcpyPeer(benchmark::State& state) {
  // The held clipboard (a short UTF-16 text or the large format) plus the pasted UTF-16 text.
  const std::size_t bytes = (state.range(0) != 0 ? kLargeFormatBytes : 64) + 2 * (kPasteChars + 1);
  std::vector<std::byte> source(bytes, std::byte{0x5A});
  std::vector<std::byte> backup(bytes);
  std::vector<std::byte> restored(bytes);
  for (auto _ : state) {
    std::memcpy(backup.data(), source.data(), bytes);
    std::memcpy(restored.data(), backup.data(), bytes);
    benchmark::DoNotOptimize(restored.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_CaptureFocusSnapshot);
BENCHMARK(BM_GetForegroundWindowPort);
BENCHMARK(BM_PasteEndToEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoMemcpyPeer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {
          {"capture_focus_snapshot / GetForegroundWindow", "BM_CaptureFocusSnapshot", "BM_GetForegroundWindowPort"},
          {"paste 1000 chars, text clipboard / two memcpy", "BM_PasteEndToEnd/0", "BM_TwoMemcpyPeer/0"},
          {"paste 1000 chars, 50 MB format / two memcpy", "BM_PasteEndToEnd/1", "BM_TwoMemcpyPeer/1"},
      });
}
