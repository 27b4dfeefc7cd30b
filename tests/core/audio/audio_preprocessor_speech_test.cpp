// The preprocessor on real speech at the rates and formats capture devices deliver, compared with
// sox's own resampling of the same recording.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/audio/audio_preprocessor.h"
#include "support/audio_test_fixtures.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace voxella::core::testing;

// Picks both the sox encoding arguments and the reader for a case, so the two must stay in step:
// floats read as 16-bit values would be noise.
enum class RawFormat { F32, S16 };

// Returns one float per frame. `channels` must not be zero, and the integer division for the mono
// length drops an incomplete last frame, which keeps the inner loop inside `interleaved`.
std::vector<float> read_as_mono_float(const std::string& path, RawFormat format, int channels) {
  std::vector<float> interleaved;
  if (format == RawFormat::F32) {
    interleaved = read_f32_raw(path);
  } else {
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0, the range the
    // float format uses.
    for (const std::int16_t s : read_s16_raw(path)) interleaved.push_back(static_cast<float>(s) / 32768.0f);
  }
  // Capture folds the device's channels into one by averaging.
  std::vector<float> mono(interleaved.size() / static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

// The best normalised correlation of `a` and `b` within a few samples of lag.
double best_correlation(const std::vector<double>& a, const std::vector<double>& b) {
  // -1 is the lowest possible correlation, so silent input or input under nine samples, where no
  // lag yields a value, fails the caller's threshold.
  double best = -1.0;
  const int kMaxLag = 4;
  for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // Starting at 4 and stopping 4 short of the shorter vector keeps `i + lag` in range for every
    // lag from -4 to 4, and compares the same stretch of `a` each time.
    for (std::size_t i = kMaxLag; i + kMaxLag < std::min(a.size(), b.size()); ++i) {
      const double x = a[i];
      const double y = b[static_cast<std::size_t>(static_cast<long>(i) + lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

TEST(AudioPreprocessorSpeech, ResamplesDeviceFormatsLikeSox) {
  if (std::string tool = missing_tool({"espeak-ng", "sox"}); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
  const TempDir dir;
  std::string wav;
  if (!make_speech_wav(dir, wav)) GTEST_SKIP() << "espeak-ng could not write a WAV file";
  const std::string reference_path = dir.file("reference16k.s16");
  ASSERT_TRUE(sox_convert(wav, reference_path, "-r 16000 -c 1 -e signed-integer -b 16 -t raw"));
  std::vector<double> reference;
  for (const std::int16_t s : read_s16_raw(reference_path)) reference.push_back(s / 32768.0);
  // More than one second at 16 kHz, so that a nearly empty recording cannot pass as a match.
  ASSERT_GT(reference.size(), 16000u);

  struct Case {
    const char* name;
    std::uint32_t rate;
    int channels;
    RawFormat format;
  };
  const Case cases[] = {
      {"48 kHz float", 48000, 1, RawFormat::F32},
      {"44.1 kHz float", 44100, 1, RawFormat::F32},
      {"48 kHz stereo 16-bit", 48000, 2, RawFormat::S16},
      {"22.05 kHz 16-bit", 22050, 1, RawFormat::S16},
      {"16 kHz 16-bit", 16000, 1, RawFormat::S16},
  };
  for (const Case& c : cases) {
    // The name holds only rate and channel count, which differ between the cases here; two cases
    // sharing both would write to the same path.
    const std::string path = dir.file(std::to_string(c.rate) + "-" + std::to_string(c.channels) + ".raw");
    const std::string args = fmt::format("-r {} -c {} {} -t raw", c.rate, c.channels,
                                         c.format == RawFormat::F32 ? "-e floating-point -b 32" : "-e signed-integer -b 16");
    ASSERT_TRUE(sox_convert(wav, path, args)) << c.name;
    const std::vector<float> capture = read_as_mono_float(path, c.format, c.channels);
    ASSERT_FALSE(capture.empty()) << c.name;

    PreprocessorOptions options;
    options.env = [](std::string_view name) -> std::optional<std::string> {
      // Both pads are off because lead silence would shift the output far beyond the four samples
      // of lag that the comparison allows: 400 ms is 6400 samples.
      if (name == kLeadPadSwitch || name == kTailPadSwitch) return "0";
      if (name == kLowPassSwitch) return "1";
      if (name == kAgcSwitch) return "off";
      return std::nullopt;
    };
    AudioPreprocessor pre(c.rate, 100, nullptr, nullptr, options);
    std::vector<double> out;
    const auto drain = [&] {
      while (auto chunk = pre.take_ready()) {
        for (std::size_t i = 0; i + 1 < chunk->pcm.size(); i += 2) {
          out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk->pcm[i] | (chunk->pcm[i + 1] << 8))) /
                        32768.0);
        }
      }
    };
    // Integer division gives 480 samples at 48 kHz and 441 at 44.1 kHz, but 220 at 22.05 kHz, a
    // little under 10 ms.
    const std::size_t block = c.rate / 100;  // 10 ms device blocks
    for (std::size_t at = 0; at < capture.size(); at += block) {
      std::vector<float> b(capture.begin() + static_cast<std::ptrdiff_t>(at),
                           capture.begin() + static_cast<std::ptrdiff_t>(std::min(capture.size(), at + block)));
      pre.push_block(b);
      drain();
    }
    pre.finish();
    // Finishing the input releases the last message, so a second drain is needed for the tail of
    // the speech.
    drain();

    // Rounds up: 48001 samples at 48 kHz give 16001 outputs, since the read position 48000 still
    // lies inside the input.
    const std::uint64_t expected = (capture.size() * 16000 + c.rate - 1) / c.rate;
    EXPECT_EQ(out.size(), expected) << c.name;
    EXPECT_GT(best_correlation(out, reference), 0.97) << c.name;
    EXPECT_GT(pre.voiced_blocks(), pre.total_blocks() / 4) << c.name;
  }
}

}  // namespace
}  // namespace voxella::core
