#pragma once
// AudioPreprocessor: turns the capture blocks of one recording (mono f32 at the device rate) into
// 16 kHz mono PCM16 little-endian chunks of a fixed duration for recognition: optional 7 kHz
// low-pass, linear resampling, lead silence, DSP and automatic gain per chunk, and a tail silence
// on the final message. The output does not depend on how the input was cut into blocks.
//
// Output contract: zero or more chunks of exactly `chunk_samples` × 2 bytes with `last` false,
// then exactly one message with `last` true (any length, possibly empty).
//
// Also holds the whole-buffer resampler and the PCM16 converter used by the batch upload path.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"
#include "core/audio/audio_dsp.h"
#include "core/audio/audio_env.h"
#include "core/audio/audio_pipeline_metrics.h"
#include "core/audio/mono_block_pool.h"

namespace voxella::core {

inline constexpr std::uint32_t kPreprocessorOutputRateHz = 16000;
inline constexpr std::string_view kLeadPadSwitch = "ASR_LEAD_SILENCE_PAD_MS";
inline constexpr std::string_view kTailPadSwitch = "ASR_TAIL_SILENCE_PAD_MS";
inline constexpr std::string_view kLowPassSwitch = "ASR_RESAMPLE_LOWPASS";
inline constexpr std::uint64_t kDefaultLeadPadMs = 400;
inline constexpr std::uint64_t kDefaultTailPadMs = 200;
inline constexpr std::uint64_t kMaxPadMs = 1000;

// One message of the preprocessor's output.
struct PcmChunk {
  std::vector<std::uint8_t> pcm;  // 16-bit signed little-endian, mono, 16 kHz
  bool last = false;
};

// "1", "on", "yes", "true" (any case, trimmed) give true; absent or anything else false.
bool env_flag_enabled(std::optional<std::string_view> value);

// A silence pad length: 0..1000 is used as given, anything else (absent, not a number, too large)
// gives `default_ms`.
std::uint64_t parse_pad_ms(std::optional<std::string_view> value, std::uint64_t default_ms);

// One section of the low-pass, direct form I, coefficients already divided by a0.
struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float process(float x);
};

// Sixth-order Butterworth low-pass as three biquads; state carries over between calls.
class LowPassFilter {
 public:
  // `w0` is the cutoff in radians per sample.
  explicit LowPassFilter(float w0);
  void process(std::span<float> samples);

 private:
  Biquad sections_[3];
};

// Linear interpolation from `source_rate` to `target_rate`; empty for no input or a zero rate.
std::vector<float> linear_resample(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

enum class LowPass { Off, On };

// Whole-buffer resampling; with `LowPass::On` and downsampling the input is first low-passed at
// 0.4375 × the target rate.
std::vector<float> resample_to_rate(std::span<const float> samples, std::uint32_t source_rate,
                                    std::uint32_t target_rate, LowPass low_pass);

// x × 32767 clamped to the i16 range and truncated toward zero (NaN gives 0), little-endian.
std::vector<std::uint8_t> f32_to_pcm16le(std::span<const float> samples);

// How the preprocessor reads its switches and the time for the pipeline metrics.
struct PreprocessorOptions {
  EnvLookup env = process_env();
  std::function<AudioPipelineMetrics::TimePoint()> now = AudioPipelineMetrics::Clock::now;
};

// The state of one recording's preprocessing; owned by a single task. Feed blocks with
// `push_block`, end with `finish`, and drain the produced messages with `take_ready` after each.
class AudioPreprocessor {
 public:
  AudioPreprocessor(std::uint32_t source_rate, std::uint64_t chunk_ms,
                    std::shared_ptr<AudioPipelineMetrics> metrics,
                    std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                    PreprocessorOptions options = {});

  // Consumes one capture block (filtered in place when the low-pass is on); empty blocks are
  // ignored. A zero source rate cannot be resampled, so its blocks are dropped.
  void push_block(std::span<float> block);

  // Ends the input: queues the final message, writes the metrics and logs the summary. Further
  // calls to `push_block` or `finish` are ignored.
  void finish();

  // The next produced message, oldest first.
  std::optional<PcmChunk> take_ready();

  std::uint64_t chunk_samples() const { return chunk_samples_; }
  std::uint64_t chunks_sent() const { return chunks_sent_; }
  std::uint64_t voiced_blocks() const { return voiced_blocks_; }
  std::uint64_t total_blocks() const { return total_blocks_; }
  bool low_pass_on() const { return low_pass_.has_value(); }
  const DspState& dsp() const { return dsp_; }

 private:
  void append_output(float sample);
  void emit_chunk();
  void count_statistics(std::span<const float> samples);

  std::uint32_t source_rate_;
  std::uint64_t chunk_ms_;
  std::uint64_t chunk_samples_;
  std::shared_ptr<AudioPipelineMetrics> metrics_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames_;
  PreprocessorOptions options_;

  std::vector<float> pending_;
  // Read position in 1/16000ths of a source sample relative to the current block's start, kept as
  // an exact integer so that no rounding builds up across block boundaries. Negative positions
  // (down to -1 sample) lie between the previous block's last sample and this block's first.
  std::int64_t read_pos_units_ = 0;
  float prev_last_ = 0.0f;
  bool seen_block_ = false;
  std::optional<LowPassFilter> low_pass_;
  DspState dsp_;
  std::uint64_t chunks_sent_ = 0;
  std::uint64_t voiced_blocks_ = 0;
  std::uint64_t total_blocks_ = 0;
  float post_peak_ = 0.0f;
  bool finished_ = false;
  std::deque<PcmChunk> ready_;
};

inline constexpr std::size_t kPcmChunkChannelCapacity = 64;

// Starts the preprocessing task of one recording on `runtime` (detached: it ends by itself) and
// returns the receiver of its chunks. `input` delivers mono f32 blocks at `source_rate`; its
// closing ends the recording. When the chunk receiver is dropped the task stops at its next send.
base::Receiver<PcmChunk> spawn_audio_preprocessor(base::Runtime& runtime, base::Receiver<std::vector<float>> input,
                                                  std::uint32_t source_rate,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                                                  std::shared_ptr<AudioPipelineMetrics> metrics,
                                                  std::uint64_t chunk_ms, PreprocessorOptions options = {});
// The same over the capture's own block channel: each pooled block is processed where it lies
// and handed back to its pool before the task waits for room downstream.
base::Receiver<PcmChunk> spawn_audio_preprocessor(base::Runtime& runtime, base::Receiver<MonoBlock> input,
                                                  std::uint32_t source_rate,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                                                  std::shared_ptr<AudioPipelineMetrics> metrics,
                                                  std::uint64_t chunk_ms, PreprocessorOptions options = {});

}  // namespace voxella::core
