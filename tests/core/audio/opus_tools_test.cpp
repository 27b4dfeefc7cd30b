// Streams and files from the encoders, checked by outside tools: oggz-validate for the framing,
// opusinfo for the Opus mapping and opusdec for the decoded length. Speech fixtures come from
// espeak-ng and sox at test time.

#include <gtest/gtest.h>

#include <cmath>

#include "core/audio/audio_preprocessor.h"
#include "support/audio_test_fixtures.h"
#include "core/audio/ogg_page_parser.h"
#include "core/audio/opus_codec.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using namespace voxella::core::testing;

// 16 kHz PCM16 bytes of speech, or empty with `skip` set.
std::vector<std::uint8_t> speech_pcm16(const TempDir& dir, std::string& skip) {
  if (std::string tool = missing_tool({"espeak-ng", "sox"}); !tool.empty()) {
    skip = tool + " is not installed";
    return {};
  }
  std::string wav;
  if (!make_speech_wav(dir, wav)) {
    skip = "espeak-ng could not write a WAV file";
    return {};
  }
  const std::string raw = dir.file("speech16k.s16");
  if (!sox_convert(wav, raw, "-r 16000 -c 1 -e signed-integer -b 16 -t raw")) {
    skip = "sox could not convert the speech";
    return {};
  }
  return read_bytes(raw);
}

struct Decoded {
  std::size_t samples_48k = 0;
  std::string info;
};

// Validates `ogg` with the tools and decodes it at 48 kHz; adds a failure for any tool complaint.
Decoded check_with_tools(const TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& ogg) {
  Decoded d;
  const std::string path = dir.file(name + ".opus");
  write_bytes(path, ogg);
  const CommandOutput valid = run_command("oggz-validate '" + path + "'");
  EXPECT_EQ(valid.status, 0) << name << ": " << valid.text;
  const CommandOutput info = run_command("opusinfo '" + path + "'");
  EXPECT_EQ(info.status, 0) << name << ": " << info.text;
  EXPECT_EQ(info.text.find("WARNING"), std::string::npos) << name << ": " << info.text;
  d.info = info.text;
  const std::string raw = dir.file(name + ".raw");
  const CommandOutput dec = run_command("opusdec --quiet --rate 48000 '" + path + "' '" + raw + "'");
  EXPECT_EQ(dec.status, 0) << name << ": " << dec.text;
  d.samples_48k = read_bytes(raw).size() / 2;
  return d;
}

class OpusTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string tool = missing_tool({"oggz-validate", "opusinfo", "opusdec"}); !tool.empty()) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  TempDir dir_;
};

TEST_F(OpusTools, SpeechEncodedBothWaysValidatesAndDecodesToItsLength) {
  std::string skip;
  const std::vector<std::uint8_t> pcm = speech_pcm16(dir_, skip);
  if (pcm.empty()) GTEST_SKIP() << skip;
  const std::size_t samples = pcm.size() / 2;

  const auto file = encode_ogg_opus(pcm, 16000);
  ASSERT_TRUE(file.ok()) << file.error();
  const Decoded whole = check_with_tools(dir_, "whole", file->audio);
  EXPECT_EQ(whole.samples_48k, 3 * samples);
  EXPECT_NE(whole.info.find("Bellwick"), std::string::npos) << whole.info;

  for (const std::uint64_t page_ms : {20u, 60u, 100u}) {
    auto enc = new_opus_stream_encoder(page_ms);
    ASSERT_TRUE(enc.ok()) << enc.error();
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
      const std::size_t n = std::min<std::size_t>(3200, pcm.size() - at);
      auto pages = push_opus_pcm(*enc, std::span<const std::uint8_t>(pcm).subspan(at, n));
      ASSERT_TRUE(pages.ok()) << pages.error();
      stream.insert(stream.end(), pages->begin(), pages->end());
    }
    auto rest = finish_opus_stream(*enc);
    ASSERT_TRUE(rest.ok()) << rest.error();
    stream.insert(stream.end(), rest->begin(), rest->end());
    const Decoded d = check_with_tools(dir_, "stream" + std::to_string(page_ms), stream);
    EXPECT_EQ(d.samples_48k, 3 * samples) << page_ms;
  }
}

TEST_F(OpusTools, PreprocessedChunksStreamedAsOpusDecodeToTheChunkLength) {
  // The whole road: 48 kHz float capture → preprocessor chunks → stream encoder.
  std::string skip;
  if (std::string tool = missing_tool({"espeak-ng", "sox"}); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
  std::string wav;
  if (!make_speech_wav(dir_, wav)) GTEST_SKIP() << "espeak-ng could not write a WAV file";
  const std::string raw = dir_.file("speech48k.f32");
  ASSERT_TRUE(sox_convert(wav, raw, "-r 48000 -c 1 -e floating-point -b 32 -t raw"));
  const std::vector<float> capture = read_f32_raw(raw);
  ASSERT_FALSE(capture.empty());

  PreprocessorOptions options;
  options.env = [](std::string_view) { return std::nullopt; };
  AudioPreprocessor pre(48000, 100, nullptr, nullptr, options);
  auto enc = new_opus_stream_encoder(100);
  ASSERT_TRUE(enc.ok());
  std::vector<std::uint8_t> stream;
  std::size_t pcm_samples = 0;
  const auto drain = [&] {
    while (auto chunk = pre.take_ready()) {
      pcm_samples += chunk->pcm.size() / 2;
      if (chunk->pcm.empty()) continue;
      auto pages = push_opus_pcm(*enc, chunk->pcm);
      ASSERT_TRUE(pages.ok()) << pages.error();
      stream.insert(stream.end(), pages->begin(), pages->end());
    }
  };
  for (std::size_t at = 0; at < capture.size(); at += 480) {
    std::vector<float> block(capture.begin() + static_cast<std::ptrdiff_t>(at),
                             capture.begin() + static_cast<std::ptrdiff_t>(std::min(capture.size(), at + 480)));
    pre.push_block(block);
    drain();
  }
  pre.finish();
  drain();
  auto rest = finish_opus_stream(*enc);
  ASSERT_TRUE(rest.ok());
  stream.insert(stream.end(), rest->begin(), rest->end());

  EXPECT_EQ(pcm_samples, 6400 + (capture.size() + 2) / 3 + 3200);
  const Decoded d = check_with_tools(dir_, "pipeline", stream);
  EXPECT_EQ(d.samples_48k, 3 * pcm_samples);
}

}  // namespace
}  // namespace voxella::core
