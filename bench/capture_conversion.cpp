// The capture callback's cost per device block: a 10 ms block of 480 stereo i16 frames (48 kHz)
// converted to mono f32, beside a peer doing the same work the plain way (a fresh buffer per
// block, convert, then average). Each benchmark reports `period_fraction`: the time per block as
// a fraction of the 10 ms the block lasts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "desktop/audio/capture_stream.h"

namespace {

using namespace voxella::platform;
namespace desktop = voxella::desktop;

constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;
constexpr double kPeriodSeconds = 0.010;

std::vector<std::int16_t> stereo_block() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::int16_t> block(kFrames * kChannels);
  for (auto& s : block) s = static_cast<std::int16_t>(sample(random));
  return block;
}

void report(benchmark::State& state) {
  state.counters["period_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodSeconds,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations());
}

// Drops every block at once, as a consumer that keeps up gives them back.
class DroppingSink final : public desktop::CaptureBlockSink {
 public:
  void on_capture_block(desktop::MonoBlock block) noexcept override {
    benchmark::DoNotOptimize(block.samples().data());
  }
};

void BM_DownmixI16Stereo(benchmark::State& state) {
  const auto block = stereo_block();
  std::vector<float> out(kFrames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(desktop::downmix_to_mono(std::span<const std::int16_t>(block), kChannels, out));
    benchmark::ClobberMemory();
  }
  report(state);
}
BENCHMARK(BM_DownmixI16Stereo);

// The whole record callback: gates, a pooled block, conversion, down-mix and the hand-off.
void BM_RecordCallbackI16Stereo(benchmark::State& state) {
  const auto block = stereo_block();
  desktop::CaptureSinks sinks = desktop::make_capture_sinks(std::make_shared<DroppingSink>());
  sinks.active->store(true);
  const auto shape = desktop::block_pool_shape(48000);
  auto callback = desktop::make_record_data_callback(
      os::SampleFormat::I16, kChannels, sinks, desktop::MonoBlockPool::create(shape.blocks, shape.block_capacity));
  auto& call = std::get<os::I16DataCallback>(*callback);
  for (auto _ : state) {
    call(std::span<const std::int16_t>(block));
    benchmark::ClobberMemory();
  }
  report(state);
}
BENCHMARK(BM_RecordCallbackI16Stereo);

// The peer: a new buffer per block, every sample converted, then each frame averaged.
void BM_PeerAllocatingDownmix(benchmark::State& state) {
  const auto block = stereo_block();
  for (auto _ : state) {
    std::vector<float> converted;
    converted.reserve(block.size());
    for (std::int16_t s : block) converted.push_back(static_cast<float>(s) / 32768.0f);
    std::vector<float> mono;
    for (std::size_t f = 0; f + kChannels <= converted.size(); f += kChannels) {
      float sum = 0;
      for (std::size_t c = 0; c < kChannels; ++c) sum += converted[f + c];
      mono.push_back(sum / kChannels);
    }
    benchmark::DoNotOptimize(mono.data());
    benchmark::ClobberMemory();
  }
  report(state);
}
BENCHMARK(BM_PeerAllocatingDownmix);

}  // namespace

BENCHMARK_MAIN();
