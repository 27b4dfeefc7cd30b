// The microphone probe's CPU cost per second of 48 kHz stereo audio, beside sox's statistics pass
// over the same audio.
//
// BM_ProbeSecondOfAudio: one iteration is one second of audio: 100 slices of 480 stereo f32 frames
// through the probe's data callback (gate, down-mix, on_probe_block with its meter and ~12
// emissions), and the probe thread's 20 steps of 50 ms (idle emissions when due), on a frozen
// clock advanced 10 ms per slice. The thread's sleeps cost no CPU, so the iteration's CPU time is
// the probe's whole cost for that second; cpu_fraction_of_core is that time over one second.
// Emits go to a counting handle (the framework's delivery is not the probe's work).
//
// BM_SoxStats: `sox -t raw -r 48000 -e floating-point -b 32 -c 2 <file> -n stats` over 60 s of
// the same audio, its CPU time (children's user + system) per second of audio. Divide the two
// cpu_s_per_audio_s counters for the ratio.

#include "desktop/audio/mic_probe.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "base/runtime/clock.h"

namespace {

using namespace voxella;
using namespace voxella::platform;
namespace desktop = voxella::desktop;
using namespace std::chrono_literals;

constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;
constexpr int kSlicesPerSecond = 100;
constexpr int kSlicesPerStep = 5;  // 50 ms
constexpr int kSoxSeconds = 60;

class CountingApp final : public os::ApplicationHandle {
 public:
  base::Result<void> emit(std::string_view, std::string_view payload) override {
    ++emits;
    benchmark::DoNotOptimize(payload.data());
    return base::Ok();
  }
  base::Result<void> emit_to(std::string_view, std::string_view, std::string_view) override { return base::Ok(); }
  std::uint64_t emits = 0;
};

// One second of a speech-like test signal: a 220 Hz tone whose loudness swells and fades.
std::vector<float> second_of_audio() {
  std::vector<float> out(static_cast<std::size_t>(kSlicesPerSecond) * kFrames * kChannels);
  for (std::size_t f = 0; f < out.size() / kChannels; ++f) {
    const double t = static_cast<double>(f) / 48000.0;
    const float v =
        static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 3 * t) * std::sin(2 * std::numbers::pi * 220 * t));
    out[f * 2] = v;
    out[f * 2 + 1] = 0.8f * v;
  }
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ProbeSecondOfAudio(benchmark::State& state) {
  base::FrozenClock clock;
  auto app = std::make_shared<CountingApp>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<desktop::ProbeLevelSink>(app, 1, std::string("fake:Desk"));
  auto callback = desktop::make_probe_data_callback(os::SampleFormat::F32, kChannels, stop, sink, 4800);
  auto& call = std::get<os::F32DataCallback>(*callback);
  const std::vector<float> audio = second_of_audio();
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    for (int i = 0; i < kSlicesPerSecond; ++i) {
      base::Clock::advance(10ms);
      call(std::span<const float>(audio).subspan(static_cast<std::size_t>(i) * kFrames * kChannels,
                                                 kFrames * kChannels));
      if (i % kSlicesPerStep == kSlicesPerStep - 1) sink->idle_step();
    }
    cpu += thread_cpu_seconds() - c0;
  }
  const double per_second = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_s_per_audio_s"] = per_second;
  state.counters["cpu_fraction_of_core"] = per_second;
  state.counters["emits_per_audio_s"] = static_cast<double>(app->emits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProbeSecondOfAudio)->Unit(benchmark::kMicrosecond);

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_SoxStats(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "voxella_bench_probe.f32";
  {
    const std::vector<float> audio = second_of_audio();
    std::ofstream out(path, std::ios::binary);
    for (int s = 0; s < kSoxSeconds; ++s)
      out.write(reinterpret_cast<const char*>(audio.data()),
                static_cast<std::streamsize>(audio.size() * sizeof(float)));
  }
  const std::string command =
      "sox -t raw -r 48000 -e floating-point -b 32 -c 2 '" + path.string() + "' -n stats 2>/dev/null";
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox failed");
      break;
    }
    cpu += children_cpu_seconds() - c0;
  }
  std::filesystem::remove(path);
  state.counters["cpu_s_per_audio_s"] = cpu / static_cast<double>(state.iterations()) / kSoxSeconds;
}
BENCHMARK(BM_SoxStats)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
