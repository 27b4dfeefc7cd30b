// Real-time factors of the audio pipeline beside the command-line peers, on the same speech:
// - the preprocessor on 48 kHz float capture (low-pass and automatic gain on) vs `sox … rate 16k`;
// - the Ogg/Opus stream encoder on 16 kHz PCM vs opusenc set to our encoder's mode: 24 kb/s
//   constrained VBR, speech tuning, wide-band at most, complexity 5, 20 ms frames; both beside the
//   same libopus settings fed the frames directly (the floor neither encoder can go below).
// Each benchmark reports `rtf` (seconds of audio per second of work); the end of the run prints
// our factor divided by the peer's. The peers are timed without their process start-up: each run
// has the median time of the same command on 20 ms of audio taken off.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/audio/audio_preprocessor.h"
#include "support/audio_test_fixtures.h"
#include "core/audio/opus_codec.h"

#include <opus.h>

namespace {

using namespace voxella::core;
using namespace voxella::core::testing;

constexpr int kRepeats = 8;  // the speech is repeated to make a recording of about 20 s

// Either ok is true and all the inputs are ready, or error says why not. The folder is held here
// because the peers read their inputs from it, and write their outputs to it, long after the
// set-up has returned.
struct Fixture {
  bool ok = false;
  std::string error;
  std::unique_ptr<TempDir> dir;
  std::string wav48k;
  std::string wav16k;
  std::string tiny48k;  // 20 ms, for the peers' start-up time
  std::string tiny16k;
  std::vector<float> capture48k;
  std::vector<std::uint8_t> pcm16k;
  double seconds = 0;
};

// Built on the first call and shared by all the benchmarks, so its cost falls before their timed
// loops. A failure is kept as well: each later caller gets the same error and skips without trying
// again.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    if (std::string tool = missing_tool({"espeak-ng", "sox", "opusenc"}); !tool.empty()) {
      f.error = tool + " is not installed";
      return f;
    }
    f.dir = std::make_unique<TempDir>();
    std::string speech;
    if (!make_speech_wav(*f.dir, speech)) {
      f.error = "espeak-ng failed";
      return f;
    }
    std::string inputs;
    // Builds 'speech' 'speech' … with a trailing space before the output name; sox joins several
    // inputs end to end into one output.
    for (int i = 0; i < kRepeats; ++i) inputs += "'" + speech + "' ";
    const std::string joined = f.dir->file("joined.wav");
    f.wav48k = f.dir->file("speech48k.wav");
    f.wav16k = f.dir->file("speech16k.wav");
    f.tiny48k = f.dir->file("tiny48k.wav");
    f.tiny16k = f.dir->file("tiny16k.wav");
    const std::string raw48k = f.dir->file("speech48k.f32");
    const std::string raw16k = f.dir->file("speech16k.s16");
    // The chain stops at the first failing command. Every speech file is converted from the same
    // joined recording: the WAV files go to the command-line peers, the headerless raw ones are
    // loaded into memory for the in-process benchmarks.
    const bool made = run_command("sox " + inputs + "'" + joined + "'").status == 0 &&
                      sox_convert(joined, f.wav48k, "-r 48000 -c 1 -e floating-point -b 32") &&
                      sox_convert(joined, raw48k, "-r 48000 -c 1 -e floating-point -b 32 -t raw") &&
                      sox_convert(joined, f.wav16k, "-r 16000 -c 1 -e signed-integer -b 16") &&
                      sox_convert(joined, raw16k, "-r 16000 -c 1 -e signed-integer -b 16 -t raw") &&
                      run_command("sox -n -r 48000 -c 1 -e floating-point -b 32 '" + f.tiny48k + "' synth 0.02 sine 440")
                              .status == 0 &&
                      run_command("sox -n -r 16000 -c 1 -e signed-integer -b 16 '" + f.tiny16k + "' synth 0.02 sine 440")
                              .status == 0;
    if (!made) {
      f.error = "sox could not prepare the speech";
      return f;
    }
    f.capture48k = read_f32_raw(raw48k);
    f.pcm16k = read_bytes(raw16k);
    // Taken from the mono 48 kHz samples, so 960000 samples give 20 s. The 16 kHz benchmarks use
    // the same length, as their input is the same recording.
    f.seconds = static_cast<double>(f.capture48k.size()) / 48000.0;
    f.ok = !f.capture48k.empty() && !f.pcm16k.empty();
    if (!f.ok) f.error = "empty speech fixture";
    return f;
  }();
  return f;
}

void set_rtf(benchmark::State& state, double audio_seconds) {
  // The library multiplies this value by the iterations and divides by the measured time: 20 s of
  // audio over 10 iterations taking 2 s in all gives 100. Under manual time the divisor is the
  // time that was set by hand.
  state.counters["rtf"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Preprocessor48k(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError(f.error.c_str());
  PreprocessorOptions options;
  // Answers from this lambda rather than the process environment, so the caller's shell cannot
  // change what is measured; every other switch reads as unset.
  options.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == kLowPassSwitch) return "1";
    return std::nullopt;
  };
  // The sink returned here is kept and installed again after the loop; an early return added in
  // between would leave the log silenced.
  voxella::base::LineSink quiet = voxella::base::set_line_sink([](std::string_view) {});
  // 480 samples are 10 ms at 48 kHz.
  std::vector<float> block(480);
  for (auto _ : state) {
    AudioPreprocessor pre(48000, 100, nullptr, nullptr, options);
    std::size_t bytes = 0;
    // Only whole blocks are pushed: 1000 samples would give blocks at 0 and 480 and leave out the
    // last 40. The loss stays under 10 ms per recording.
    for (std::size_t at = 0; at + block.size() <= f.capture48k.size(); at += block.size()) {
      std::copy_n(f.capture48k.begin() + static_cast<std::ptrdiff_t>(at), block.size(), block.begin());
      pre.push_block(block);
      while (auto chunk = pre.take_ready()) bytes += chunk->pcm.size();
    }
    // Ends the input, so what the preprocessor still holds can be taken by the second drain;
    // without it the tail would be missing from the work.
    pre.finish();
    while (auto chunk = pre.take_ready()) bytes += chunk->pcm.size();
    benchmark::DoNotOptimize(bytes);
  }
  voxella::base::set_line_sink(std::move(quiet));
  set_rtf(state, f.seconds);
}

// Times `make_command(input)` on the speech, less the median time of the same command on 20 ms.
template <class MakeCommand>
void time_peer(benchmark::State& state, const std::string& speech, const std::string& tiny, MakeCommand make_command,
               const char* name) {
  // An odd count gives a true middle element: index 7 / 2 = 3 of the sorted times. The median
  // keeps one slow run, such as the first with cold file caches, from shifting the start-up
  // figure.
  constexpr int kStartupRuns = 7;
  std::vector<double> startup;
  for (int i = 0; i < kStartupRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (run_command(make_command(tiny)).status != 0) return state.SkipWithError(name);
    startup.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(startup.begin(), startup.end());
  const double startup_s = startup[startup.size() / 2];
  const std::string command = make_command(speech);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (run_command(command).status != 0) return state.SkipWithError(name);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A 130 ms run with 30 ms of start-up counts as 100 ms. The floor of one microsecond keeps the
    // time positive when a run happens to be quicker than the median start-up, as the rate divides
    // by it.
    state.SetIterationTime(std::max(s - startup_s, 1e-6));
  }
  state.counters["startup_ms"] = startup_s * 1000.0;
}

void BM_SoxRate16k(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError(f.error.c_str());
  const std::string out = f.dir->file("sox-out.wav");
  time_peer(
      state, f.wav48k, f.tiny48k, [&](const std::string& in) { return "sox '" + in + "' -b 16 '" + out + "' rate 16k"; },
      "sox failed");
  set_rtf(state, f.seconds);
}

void BM_OpusStreamEncode(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError(f.error.c_str());
  constexpr std::size_t kChunkBytes = 3200;  // 100 ms chunks, as the preprocessor sends them
  for (auto _ : state) {
    // Each iteration encodes a complete stream, from a new encoder to the finish, so set-up is
    // part of the time, as it is in the libopus floor.
    auto enc = new_opus_stream_encoder(100);
    if (!enc) return state.SkipWithError(enc.error().c_str());
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < f.pcm16k.size(); at += kChunkBytes) {
      // The last chunk may be short: 7000 bytes go in as 3200, 3200 and 600.
      const std::size_t n = std::min(kChunkBytes, f.pcm16k.size() - at);
      auto pages = push_opus_pcm(*enc, std::span<const std::uint8_t>(f.pcm16k).subspan(at, n));
      if (!pages) return state.SkipWithError(pages.error().c_str());
      bytes += pages->size();
    }
    auto rest = finish_opus_stream(*enc);
    if (!rest) return state.SkipWithError(rest.error().c_str());
    bytes += rest->size();
    benchmark::DoNotOptimize(bytes);
  }
  set_rtf(state, f.seconds);
}

void BM_Opusenc(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError(f.error.c_str());
  const std::string out = f.dir->file("opusenc-out.opus");
  // 4004=1103: the maximum bandwidth control set to wide-band, as our encoder sets it.
  time_peer(
      state, f.wav16k, f.tiny16k,
      [&](const std::string& in) {
        return "opusenc --quiet --bitrate 24 --cvbr --speech --comp 5 --framesize 20 --set-ctl-int 4004=1103 '" + in +
               "' '" + out + "'";
      },
      "opusenc failed");
  set_rtf(state, f.seconds);
}

// The floor under both encoders: the same libopus encoder settings fed the same 20 ms frames
// directly, with no Ogg framing, buffering or file I/O.
void BM_LibopusFramesAlone(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError(f.error.c_str());
  std::vector<std::int16_t> samples(f.pcm16k.size() / 2);
  // Copies the bytes into real 16-bit samples instead of reading them through a cast pointer,
  // which could break alignment and aliasing rules.
  std::memcpy(samples.data(), f.pcm16k.data(), samples.size() * 2);
  // Rounds up to whole frames and fills with silence, since opus_encode reads a full frame on
  // every call. With 320-sample frames, 1000 samples become (1000 + 319) / 320 = 4 frames, or 1280
  // samples.
  samples.resize((samples.size() + kOpusFrameSamples - 1) / kOpusFrameSamples * kOpusFrameSamples, 0);
  std::vector<unsigned char> packet(4000);
  for (auto _ : state) {
    int error = 0;
    OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(kOpusInputRateHz), 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) return state.SkipWithError("opus_encoder_create failed");
    // libopus takes bits per second, while opusenc's --bitrate 24 is in kilobits. These settings
    // must change together with the opusenc command, or the comparison no longer covers the same
    // work.
    opus_encoder_ctl(e, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(e, OPUS_SET_VBR(1));
    opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1));
    opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(e, OPUS_SET_FORCE_CHANNELS(1));
    // With discontinuous transmission off, quiet frames are encoded like the others.
    opus_encoder_ctl(e, OPUS_SET_DTX(0));
    opus_encoder_ctl(e, OPUS_SET_LSB_DEPTH(16));
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < samples.size(); at += kOpusFrameSamples) {
      const opus_int32 n = opus_encode(e, samples.data() + at, static_cast<int>(kOpusFrameSamples), packet.data(),
                                       static_cast<opus_int32>(packet.size()));
      // A negative return is an error code; cast to an unsigned size it would become a huge byte
      // count.
      if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    // The encoder is a plain C handle, so a return added between its creation and this line would
    // leak it.
    opus_encoder_destroy(e);
    benchmark::DoNotOptimize(bytes);
  }
  set_rtf(state, f.seconds);
}

BENCHMARK(BM_Preprocessor48k)->Unit(benchmark::kMillisecond)->UseRealTime();
// The peers need manual time for the start-up subtraction in time_peer to count; otherwise the
// library would use its own clock. The choice also sets the /manual_time suffix of the reported
// name.
BENCHMARK(BM_SoxRate16k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_OpusStreamEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Opusenc)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LibopusFramesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers each benchmark's real-time factor for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Rates are already computed when runs reach the reporter, so the counter holds the final
  // factor. Failed runs are left out, and a later run of the same name replaces the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("rtf");
      if (!run.error_occurred && it != run.counters.end()) rtf_[run.benchmark_name()] = it->second.value;
    }
    // The console table is printed by the base class, so dropping this call would lose it.
    ConsoleReporter::ReportRuns(runs);
  }

  // Above 1 the first side is faster: 300x against 200x prints 1.50. If either side has no stored
  // factor, because it was filtered out or skipped, nothing is printed.
  void print_ratio(const std::string& ours, const std::string& peer, const char* label) const {
    const auto a = rtf_.find(ours);
    const auto b = rtf_.find(peer);
    if (a == rtf_.end() || b == rtf_.end() || b->second <= 0) return;
    std::printf("%s: ours %.1fx real time, peer %.1fx, ratio %.2f\n", label, a->second, b->second, a->second / b->second);
  }

 private:
  std::map<std::string, double> rtf_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv first, so whatever is left counts as unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Names must match the reported ones exactly, time suffix included; after a change to a
  // registration above, a stale name makes its ratio vanish without an error.
  reporter.print_ratio("BM_Preprocessor48k/real_time", "BM_SoxRate16k/manual_time", "preprocessor 48 kHz vs sox rate 16k");
  reporter.print_ratio("BM_OpusStreamEncode/real_time", "BM_Opusenc/manual_time", "Ogg/Opus encode vs opusenc");
  reporter.print_ratio("BM_OpusStreamEncode/real_time", "BM_LibopusFramesAlone/real_time",
                       "Ogg/Opus encode vs libopus frames alone");
  reporter.print_ratio("BM_Opusenc/manual_time", "BM_LibopusFramesAlone/real_time", "opusenc vs libopus frames alone");
  benchmark::Shutdown();
  return 0;
}
