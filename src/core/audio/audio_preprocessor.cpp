/*
 * Resamples, filters and levels one recording's audio inside a detached coroutine that sits
 * between two channels. Each input block goes through `push_block`, which interpolates samples
 * into `pending_`. Whenever a chunk's worth is there, `emit_chunk` runs the DSP, counts statistics
 * and queues the bytes in `ready_`, and the coroutine drains that queue with `take_ready` before
 * it reads the next block. When the input closes, `finish` flushes what is left and queues the
 * final message. Filter history, read position and DSP state carry over from block to block, so
 * blocks must arrive in capture order.
 */
#include "core/audio/audio_preprocessor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/log.h"

namespace voxella::core {
namespace {

// One source sample is 16000 units and one output step is `source_rate` units, so both are whole
// numbers for any rate. At 44100 Hz a step is 44100 units, or 2.75625 source samples, with nothing
// rounded.
constexpr std::int64_t kPosUnitsPerSample = kPreprocessorOutputRateHz;
constexpr std::size_t kStatsBlockSamples = 320;  // 20 ms at 16 kHz
// The voiced threshold is the single-precision 0.01 widened to double.
constexpr double kVoicedRms = static_cast<double>(0.01f);
// Below the 8 kHz that a 16 kHz output can carry, which leaves the filter room to fall off.
// `kCutoffOfTarget` gives the same cutoff at that rate: 0.4375 × 16000 = 7000.
constexpr float kStreamCutoffHz = 7000.0f;
constexpr float kCutoffOfTarget = 0.4375f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// 2Q of the three Butterworth sections, in order.
constexpr float kTwoQ[3] = {1.0352762f, 1.4142135f, 3.8637035f};
// Only sizes the first reservation of `pending_`; a long lead pad may still make it grow.
constexpr std::size_t kPendingChunks = 3;

// Builds one second-order section from the cutoff in radians per sample and that section's 2Q.
// Dividing by `a0` lets `Biquad::process` leave that term out. The gain at 0 Hz is exactly 1 in
// theory: both b0 + b1 + b2 and 1 + a1 + a2 come to 2(1 − cos w0) / a0.
Biquad low_pass_section(float w0, float two_q) {
  const float cos_w0 = std::cos(w0);
  const float alpha = std::sin(w0) / two_q;
  const float a0 = 1.0f + alpha;
  Biquad s;
  s.b0 = ((1.0f - cos_w0) / 2.0f) / a0;
  s.b1 = (1.0f - cos_w0) / a0;
  s.b2 = s.b0;
  s.a1 = (-2.0f * cos_w0) / a0;
  s.a2 = (1.0f - alpha) / a0;
  return s;
}

// These two overloads let the one coroutine template serve both block types. The span only views
// the block, so it must not be used after the block is reset.
std::span<float> block_samples(std::vector<float>& block) { return block; }
std::span<float> block_samples(MonoBlock& block) { return block.samples(); }

// All parameters are taken by value so that they live in the coroutine frame; the function that
// spawned the task has returned long before the recording ends.
template <class Block>
boost::asio::awaitable<void> run_audio_preprocessor(base::Receiver<Block> input, base::Sender<PcmChunk> output,
                                                   AudioPreprocessor preprocessor) {
  while (std::optional<Block> block = co_await input.recv()) {
    preprocessor.push_block(block_samples(*block));
    // A pooled block goes back to the capture before this task waits for room downstream.
    block.reset();
    // One block may complete no chunk or several, so the queue is emptied each time and does not
    // build up over the recording.
    while (std::optional<PcmChunk> chunk = preprocessor.take_ready()) {
      // Nobody listens any more: stop without a final message or summary.
      if (!co_await output.send(std::move(*chunk))) co_return;
    }
  }
  // Reached only when the input has closed. It queues at least the message with `last` set, so a
  // receiver that stays gets an explicit end.
  preprocessor.finish();
  while (std::optional<PcmChunk> chunk = preprocessor.take_ready()) {
    // The summary is already written; a receiver that left meanwhile changes nothing.
    if (!co_await output.send(std::move(*chunk))) co_return;
  }
}

template <class Block>
base::Receiver<PcmChunk> spawn_preprocessor_task(base::Runtime& runtime, base::Receiver<Block> input,
                                                 std::uint32_t source_rate,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                                                 std::shared_ptr<AudioPipelineMetrics> metrics, std::uint64_t chunk_ms,
                                                 PreprocessorOptions options) {
  auto [sender, receiver] = base::make_channel<PcmChunk>(kPcmChunkChannelCapacity);
  AudioPreprocessor preprocessor(source_rate, chunk_ms, std::move(metrics), std::move(dropped_frames),
                                 std::move(options));
  static_cast<void>(
      runtime.spawn(run_audio_preprocessor<Block>(std::move(input), std::move(sender), std::move(preprocessor))));
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(receiver);
}

}  // namespace

base::Receiver<PcmChunk> spawn_audio_preprocessor(base::Runtime& runtime, base::Receiver<std::vector<float>> input,
                                                  std::uint32_t source_rate,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                                                  std::shared_ptr<AudioPipelineMetrics> metrics,
                                                  std::uint64_t chunk_ms, PreprocessorOptions options) {
  return spawn_preprocessor_task(runtime, std::move(input), source_rate, std::move(dropped_frames), std::move(metrics),
                                 chunk_ms, std::move(options));
}

base::Receiver<PcmChunk> spawn_audio_preprocessor(base::Runtime& runtime, base::Receiver<MonoBlock> input,
                                                  std::uint32_t source_rate,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                                                  std::shared_ptr<AudioPipelineMetrics> metrics,
                                                  std::uint64_t chunk_ms, PreprocessorOptions options) {
  return spawn_preprocessor_task(runtime, std::move(input), source_rate, std::move(dropped_frames), std::move(metrics),
                                 chunk_ms, std::move(options));
}

bool env_flag_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string word = normalized_switch_word(*value);
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::uint64_t parse_pad_ms(std::optional<std::string_view> value, std::uint64_t default_ms) {
  if (!value) return default_ms;
  const std::optional<std::uint64_t> ms = parse_unsigned_switch(*value);
  // A value that is too large falls back to the default and is not clamped: 1500 gives
  // `default_ms`, not 1000.
  if (!ms || *ms > kMaxPadMs) return default_ms;
  return *ms;
}

// The output is computed from the old history first, then the history shifts. The older slot must
// be written before the newer one, or `x2` and `y2` would receive the current sample's values.
float Biquad::process(float x) {
  const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

// The sections share one cutoff and differ only in Q; together they form the sixth-order response.
LowPassFilter::LowPassFilter(float w0) {
  for (std::size_t i = 0; i < 3; ++i) sections_[i] = low_pass_section(w0, kTwoQ[i]);
}

void LowPassFilter::process(std::span<float> samples) {
  // After the input goes silent the feedback decays towards zero, and very small subnormal values
  // can make the arithmetic much slower.
  const ScopedFlushToZero flush;
  for (float& x : samples) {
    for (Biquad& section : sections_) x = section.process(x);
  }
}

// Steps through the input in source samples and blends the two neighbours of each position. For 7
// samples from 48000 to 16000 Hz the ratio is 3, so positions 0, 3 and 6 give three outputs. The
// last of them has no right neighbour and takes sample 6 unchanged.
std::vector<float> linear_resample(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate) {
  if (samples.empty() || source_rate == 0 || target_rate == 0) return {};
  if (source_rate == target_rate) return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  const std::size_t n = samples.size();
  std::vector<float> out;
  // The extra slot covers a position that rounding in the repeated addition leaves just below the
  // end.
  out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(n) / ratio)) + 1);
  for (double pos = 0.0; pos < static_cast<double>(n); pos += ratio) {
    const auto i = static_cast<std::size_t>(pos);
    if (i + 1 < n) {
      const auto f = static_cast<float>(pos - static_cast<double>(i));
      out.push_back(samples[i] + (samples[i + 1] - samples[i]) * f);
    } else if (i < n) {
      out.push_back(samples[i]);
    } else {
      break;
    }
  }
  return out;
}

std::vector<float> resample_to_rate(std::span<const float> samples, std::uint32_t source_rate,
                                    std::uint32_t target_rate, LowPass low_pass) {
  if (low_pass == LowPass::On && target_rate > 0 && !samples.empty() && source_rate > target_rate) {
    // The filter works in place and the caller's samples are const, so it gets a copy.
    std::vector<float> filtered(samples.begin(), samples.end());
    // This has to come before the filter: a NaN or infinity would stay in the feedback and spoil
    // every later sample.
    zero_non_finite(filtered);
    // For 48000 to 16000 Hz this is 7000 × 2π / 48000, about 0.916 radians per sample. The filter
    // runs at the source rate, before samples are skipped, because frequencies that have already
    // folded cannot be removed afterwards.
    const float w0 = static_cast<float>(target_rate) * kCutoffOfTarget * kTwoPi / static_cast<float>(source_rate);
    LowPassFilter(w0).process(filtered);
    return linear_resample(filtered, source_rate, target_rate);
  }
  return linear_resample(samples, source_rate, target_rate);
}

std::vector<std::uint8_t> f32_to_pcm16le(std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (const float x : samples) {
    std::int16_t v = 0;
    // NaN is tested first because `std::clamp` would let it through, and converting it to an
    // integer is undefined. Clamping before the cast keeps loud samples from overflowing. For
    // example, 0.5 becomes 16383.5, then 16383 (0x3FFF), stored as the bytes FF 3F.
    if (!std::isnan(x)) v = static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// A chunk of 100 ms holds 1600 samples. The minimum of one sample matters when `chunk_ms` is 0:
// with a size of zero `emit_chunk` would remove nothing from `pending_`, which would then grow
// without end.
AudioPreprocessor::AudioPreprocessor(std::uint32_t source_rate, std::uint64_t chunk_ms,
                                     std::shared_ptr<AudioPipelineMetrics> metrics,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames,
                                     PreprocessorOptions options)
    : source_rate_(source_rate),
      chunk_ms_(chunk_ms),
      chunk_samples_(std::max<std::uint64_t>(1, chunk_ms * kPreprocessorOutputRateHz / 1000)),
      metrics_(std::move(metrics)),
      dropped_frames_(std::move(dropped_frames)),
      options_(std::move(options)),
      dsp_(agc_enabled_from_env(options_.env)) {
  // A caller may pass an empty function, and calling one throws.
  if (!options_.now) options_.now = AudioPipelineMetrics::Clock::now;
  pending_.reserve(kPendingChunks * chunk_samples_);

  // The string is kept in a named variable because the view passed to `parse_pad_ms` points into
  // it.
  const std::optional<std::string> lead_value = read_switch(options_.env, kLeadPadSwitch);
  const std::uint64_t lead_pad_ms =
      parse_pad_ms(lead_value ? std::optional<std::string_view>(*lead_value) : std::nullopt, kDefaultLeadPadMs);
  // The pad is rounded down to whole chunks, so 400 ms gives four chunks of 100 ms but only one of
  // 300 ms. A zero duration gets no pad and avoids the division.
  const std::uint64_t lead_chunks = chunk_ms_ == 0 ? 0 : lead_pad_ms / chunk_ms_;
  // The silence only waits here; chunks are emitted from `append_output`. With four pad chunks of
  // 1600 samples, the first four resampled samples each release one chunk. If no audio ever
  // arrives, `finish` sends the whole pad in the final message.
  pending_.resize(lead_chunks * chunk_samples_, 0.0f);

  const std::optional<std::string> low_pass_value = read_switch(options_.env, kLowPassSwitch);
  const bool low_pass_asked =
      env_flag_enabled(low_pass_value ? std::optional<std::string_view>(*low_pass_value) : std::nullopt);
  // At or below the output rate there is nothing above 8 kHz to fold back, so the switch has no
  // effect there.
  if (low_pass_asked && source_rate_ > kPreprocessorOutputRateHz) {
    low_pass_.emplace(kTwoPi * kStreamCutoffHz / static_cast<float>(source_rate_));
    base::log_linef("[audio-preprocessor] resample lowpass ON: {}Hz → {}Hz, cutoff={}Hz", source_rate_,
                    kPreprocessorOutputRateHz, static_cast<std::uint32_t>(kStreamCutoffHz));
  }
}

void AudioPreprocessor::push_block(std::span<float> block) {
  if (finished_ || block.empty() || source_rate_ == 0) return;
  const ScopedFlushToZero flush;
  // Runs before the filter and the interpolation, since a bad value would otherwise enter the
  // filter history or `prev_last_` and reach beyond this block. It works on the caller's buffer,
  // even with the low-pass off.
  zero_non_finite(block);
  if (low_pass_) low_pass_->process(block);
  if (metrics_) metrics_->set_stage_once(metrics_->capture_to_preprocessor_in_ms, options_.now());
  seen_block_ = true;

  // Positions up to the block's last sample interpolate inside the block (or from the previous
  // block's last sample for negative positions). Positions past the last sample wait for the next
  // block's first sample, so every output sample is the same whatever the block boundaries.
  const auto length = static_cast<std::int64_t>(block.size());
  const std::int64_t inner_end = (length - 1) * kPosUnitsPerSample;
  const auto step = static_cast<std::int64_t>(source_rate_);
  while (read_pos_units_ < inner_end || read_pos_units_ < 0) {
    float a = 0.0f;
    float b = 0.0f;
    std::int64_t frac_units = 0;
    // At −16000 units the fraction is 0 and the result is `prev_last_` itself; nearer to 0 it
    // leans towards this block's first sample. The first block starts at position 0, so the
    // initial `prev_last_` is never read here.
    if (read_pos_units_ < 0) {
      a = prev_last_;
      b = block[0];
      frac_units = read_pos_units_ + kPosUnitsPerSample;
    } else {
      const std::int64_t i = read_pos_units_ / kPosUnitsPerSample;
      a = block[static_cast<std::size_t>(i)];
      b = block[static_cast<std::size_t>(i + 1)];
      frac_units = read_pos_units_ - i * kPosUnitsPerSample;
    }
    const auto frac = static_cast<float>(static_cast<double>(frac_units) / static_cast<double>(kPosUnitsPerSample));
    append_output(a + frac * (b - a));
    read_pos_units_ += step;
  }
  prev_last_ = block.back();
  // Re-bases the position on the next block's start. With 4 samples at 48000 Hz, position 0 gives
  // one output and 48000, exactly on the last sample, has to wait. Subtracting 64000 leaves
  // −16000, so the next block begins by outputting that same sample.
  read_pos_units_ -= length * kPosUnitsPerSample;
}

void AudioPreprocessor::append_output(float sample) {
  pending_.push_back(sample);
  if (pending_.size() >= chunk_samples_) emit_chunk();
}

void AudioPreprocessor::emit_chunk() {
  const std::span<float> chunk(pending_.data(), chunk_samples_);
  // The DSP must run first: the statistics and the PCM bytes are meant to describe the processed
  // samples. Its state carries over, so chunks have to pass in order.
  process_dsp_chunk(dsp_, chunk);
  count_statistics(chunk);
  PcmChunk message{f32_to_pcm16le(chunk), false};
  if (metrics_) metrics_->set_stage_once(metrics_->capture_to_preprocessor_chunk_ms, options_.now());
  ready_.push_back(std::move(message));
  // Must come after the last use of `chunk`, which points into `pending_`. Samples beyond the
  // chunk move to the front and start the next one.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(chunk_samples_));
  ++chunks_sent_;
}

// Blocks are cut afresh within each call, so a chunk that is no multiple of 320 samples ends in a
// short block that counts as a full one. A 50 ms chunk of 800 samples gives 320, 320 and 160,
// three blocks. The RMS divides by the real length, so a short block is not understated.
void AudioPreprocessor::count_statistics(std::span<const float> samples) {
  for (std::size_t start = 0; start < samples.size(); start += kStatsBlockSamples) {
    const auto block = samples.subspan(start, std::min(kStatsBlockSamples, samples.size() - start));
    double sum_sq = 0.0;
    for (const float x : block) {
      post_peak_ = std::max(post_peak_, std::fabs(x));
      sum_sq += static_cast<double>(x) * static_cast<double>(x);
    }
    if (std::sqrt(sum_sq / static_cast<double>(block.size())) > kVoicedRms) ++voiced_blocks_;
    ++total_blocks_;
  }
}

void AudioPreprocessor::finish() {
  if (finished_) return;
  const ScopedFlushToZero flush;
  finished_ = true;

  const std::optional<std::string> tail_value = read_switch(options_.env, kTailPadSwitch);
  const std::uint64_t tail_pad_ms =
      parse_pad_ms(tail_value ? std::optional<std::string_view>(*tail_value) : std::nullopt, kDefaultTailPadMs);

  // The positions past the final block's last sample have no next sample: they hold it.
  while (seen_block_ && read_pos_units_ < 0) {
    append_output(prev_last_);
    read_pos_units_ += static_cast<std::int64_t>(source_rate_);
  }

  std::vector<std::uint8_t> rest;
  if (!pending_.empty()) {
    process_dsp_chunk(dsp_, pending_);
    count_statistics(pending_);
    rest = f32_to_pcm16le(pending_);
    pending_.clear();
  }
  // The tail is added as zero bytes after the DSP, so neither the gain nor the statistics see it,
  // unlike the lead silence. 200 ms is 3200 samples, or 6400 bytes.
  rest.resize(rest.size() + tail_pad_ms * kPreprocessorOutputRateHz / 1000 * 2, 0);
  // An empty final message is still queued below but not counted as a chunk.
  if (!rest.empty()) ++chunks_sent_;

  const DspSummary summary = dsp_.summary();
  if (metrics_) {
    constexpr auto r = std::memory_order_relaxed;
    metrics_->dsp_pre_rms_e6.store(scaled_metric(summary.pre_rms, 1e6), r);
    metrics_->dsp_post_rms_e6.store(scaled_metric(summary.post_rms, 1e6), r);
    metrics_->dsp_avg_gain_e3.store(scaled_metric(summary.avg_gain, 1e3), r);
    metrics_->dsp_noise_est_e6.store(scaled_metric(summary.noise_est, 1e6), r);
    metrics_->post_peak_e6.store(scaled_metric(static_cast<double>(post_peak_), 1e6), r);
    metrics_->voiced_blocks_20ms.store(voiced_blocks_, r);
    metrics_->total_blocks_20ms.store(total_blocks_, r);
  }
  // Without a shared counter the summary treats the drop count as zero.
  const std::uint64_t dropped = dropped_frames_ ? dropped_frames_->load(std::memory_order_relaxed) : 0;
  if (dropped != 0) base::log_linef("[audio-preprocessor] 完成: {} chunks, 丢帧 {} 次", chunks_sent_, dropped);
  base::log_linef("[audio-preprocessor] pipeline 结束: {} chunks 已发送 tail_pad_ms={} {}", chunks_sent_,
                  tail_pad_ms, dsp_.summary_text());

  // Queued after the metrics are written, so whoever sees the last message also sees them.
  ready_.push_back(PcmChunk{std::move(rest), true});
}

// An empty result means only that nothing is queued now; the end of the recording is marked by
// `last`.
std::optional<PcmChunk> AudioPreprocessor::take_ready() {
  if (ready_.empty()) return std::nullopt;
  PcmChunk chunk = std::move(ready_.front());
  ready_.pop_front();
  return chunk;
}

}  // namespace voxella::core
