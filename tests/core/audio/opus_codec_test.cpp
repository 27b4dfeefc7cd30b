#include "core/audio/opus_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "core/audio/ogg_page_parser.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using testing::parse_ogg;
using testing::ParsedStream;

// `samples` of a 300 Hz tone as PCM16 little-endian bytes, starting at sample `offset`.
std::vector<std::uint8_t> tone_pcm(std::size_t samples, std::size_t offset = 0) {
  std::vector<std::uint8_t> out;
  out.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i + offset) / 16000.0;
    const auto v = static_cast<std::int16_t>(8000.0 * std::sin(2 * std::numbers::pi * 300 * t));
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> must(base::Result<std::vector<std::uint8_t>> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::vector<std::uint8_t>{};
}

// The two header packets exactly as a player reads them.
void expect_headers(const ParsedStream& s, std::uint64_t lookahead) {
  ASSERT_GE(s.pages.size(), 2u);
  ASSERT_GE(s.packets.size(), 2u);
  EXPECT_TRUE(s.pages[0].bos());
  EXPECT_EQ(s.pages[0].granule, 0);
  EXPECT_EQ(s.pages[0].packets_ending, 1u);
  EXPECT_EQ(s.pages[1].granule, 0);
  EXPECT_EQ(s.pages[1].packets_ending, 1u);
  EXPECT_FALSE(s.pages[1].bos());

  const auto& head = s.packets[0];
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
  EXPECT_EQ(head[8], 1);  // version
  EXPECT_EQ(head[9], 1);  // channels
  EXPECT_EQ(testing::read_le(head, 10, 2), 3 * lookahead);
  EXPECT_EQ(testing::read_le(head, 12, 4), 16000u);
  EXPECT_EQ(testing::read_le(head, 16, 2), 0u);
  EXPECT_EQ(head[18], 0);

  const auto& tags = s.packets[1];
  const std::vector<std::uint8_t> expected_tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 8, 0, 0, 0,
                                                   'B', 'e', 'l', 'l', 'w', 'i', 'c', 'k', 0, 0, 0, 0};
  EXPECT_EQ(tags, expected_tags);
  for (const auto& page : s.pages) {
    EXPECT_EQ(page.serial, kOggOpusSerial);
    EXPECT_TRUE(page.crc_ok);
  }
}

TEST(OpusSwitches, CodecAndPageDurationValues) {
  struct CodecCase {
    std::optional<std::string_view> value;
    bool pcm;
  };
  const CodecCase codecs[] = {{std::nullopt, false}, {"   ", true},  {"", true},      {"0", true},
                              {"No", true},          {" PCM ", true}, {"false", true}, {"off", true},
                              {"opus", false},       {"1", false},   {"pcm16", false}};
  for (const CodecCase& c : codecs) EXPECT_EQ(is_pcm_codec_requested(c.value), c.pcm) << c.value.value_or("<unset>");

  struct PageCase {
    std::optional<std::string_view> value;
    std::uint64_t ms;
  };
  const PageCase pages[] = {{std::nullopt, 100}, {"20", 20}, {" 40 ", 40}, {"+60", 60}, {"100", 100},
                            {"30", 100},         {"x", 100}, {"-20", 100}, {"", 100},   {"600", 100}};
  for (const PageCase& c : pages) EXPECT_EQ(parse_opus_page_ms(c.value), c.ms) << c.value.value_or("<unset>");

  EXPECT_EQ(stream_codec_format_name(StreamCodec::PcmS16le), "pcm_s16le");
  EXPECT_EQ(stream_codec_format_name(StreamCodec::OggOpus), "ogg_opus");
  EXPECT_EQ(stream_codec_mode_label(StreamCodec::PcmS16le), "pcm_streaming");
  EXPECT_EQ(stream_codec_mode_label(StreamCodec::OggOpus), "opus_streaming");
}

TEST(OpusErrors, ClassesAndLabels) {
  struct Case {
    const char* text;
    const char* label;
  };
  const Case cases[] = {
      {"unsupported_sample_rate:8000 expected:16000", "unsupported_sample_rate"},
      {"pcm_i16le_empty", "empty_audio"},
      {"pcm_i16le_odd_byte_len", "invalid_pcm"},
      {"opus_encoder_init:invalid argument", "encoder_init"},
      {"opus_encode:internal error", "encode_failed"},
      {"ogg_write_tags:stream already ended", "container_write_failed"},
      {"ogg_write_audio:x", "container_write_failed"},
      {"opus_get_lookahead:bad", "unknown"},
      {"opus_preskip_out_of_range", "unknown"},
      {"opus_stream_already_finished", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(opus_error_class_name(c.text), c.label) << c.text;
  EXPECT_EQ(classify_opus_error("opus_encoder_init:x"), OpusErrorClass::EncoderInit);
}

TEST(OpusUpload, PcmPayloadCopiesTheBytes) {
  const std::vector<std::uint8_t> pcm(32000, 7);
  const AsrUploadAudio upload = pcm_http_payload(pcm, 16000);
  EXPECT_EQ(upload.format, "pcm_16000_mono");
  EXPECT_EQ(upload.input_bytes, 32000u);
  EXPECT_EQ(upload.audio, pcm);
  EXPECT_EQ(upload.sample_rate, 16000u);
  EXPECT_FALSE(upload.opus);
  EXPECT_FALSE(upload.encode_ms.has_value());
  EXPECT_EQ(pcm_http_payload({}, 48000).format, "pcm_48000_mono");
}

TEST(OpusUpload, WholeFileRejectsBadInputInOrder) {
  struct Case {
    std::size_t bytes;
    std::uint32_t rate;
    const char* error;
  };
  const Case cases[] = {
      {0, 8000, "unsupported_sample_rate:8000 expected:16000"},
      {640, 48000, "unsupported_sample_rate:48000 expected:16000"},
      {0, 16000, "pcm_i16le_empty"},
      {641, 16000, "pcm_i16le_odd_byte_len"},
  };
  for (const Case& c : cases) {
    const auto r = encode_ogg_opus(std::vector<std::uint8_t>(c.bytes, 0), c.rate);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(OpusUpload, WholeFileOfOneFrameHasTwoPacketsEndingTheStream) {
  const auto r = encode_ogg_opus(tone_pcm(320), 16000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->format, "ogg_opus");
  EXPECT_EQ(r->input_bytes, 640u);
  EXPECT_TRUE(r->opus);
  EXPECT_TRUE(r->encode_ms.has_value());

  auto stream = new_opus_stream_encoder(100);
  ASSERT_TRUE(stream.ok());
  const std::uint64_t g = stream->lookahead();
  ASSERT_GT(g, 0u);

  const ParsedStream s = parse_ogg(r->audio);
  ASSERT_TRUE(s.error.empty()) << s.error;
  expect_headers(s, g);
  ASSERT_EQ(s.pages.size(), 3u);
  EXPECT_EQ(s.packets.size(), 4u);  // head, tags, two audio packets
  EXPECT_TRUE(s.pages[2].eos());
  EXPECT_EQ(s.pages[2].granule, static_cast<std::int64_t>(3 * (320 + g)));
}

TEST(OpusUpload, WholeFileAudioPagesCloseOnlyWhenFull) {
  // 12 s: 600 frames, more than one page of 255 lacing values.
  const auto r = encode_ogg_opus(tone_pcm(16000 * 12), 16000);
  ASSERT_TRUE(r.ok()) << r.error();
  const ParsedStream s = parse_ogg(r->audio);
  ASSERT_TRUE(s.error.empty()) << s.error;
  ASSERT_GE(s.pages.size(), 5u);
  for (std::size_t p = 2; p + 1 < s.pages.size(); ++p) EXPECT_EQ(s.pages[p].lacing.size(), 255u) << p;
  EXPECT_TRUE(s.pages.back().eos());
  for (std::size_t p = 0; p + 1 < s.pages.size(); ++p) EXPECT_FALSE(s.pages[p].eos());
}

TEST(OpusStream, FirstPushReturnsTheHeadersAndHoldsTheNewestPacket) {
  auto enc = new_opus_stream_encoder(100);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ(enc->frames_per_page(), 5u);
  const std::uint64_t g = enc->lookahead();

  // 1600 samples plus the lookahead zeros make 5 packets: 4 written, 1 held, no audio page yet.
  const auto first = must(push_opus_pcm(*enc, tone_pcm(1600)));
  const ParsedStream s1 = parse_ogg(first);
  ASSERT_TRUE(s1.error.empty()) << s1.error;
  EXPECT_EQ(s1.pages.size(), 2u);
  expect_headers(s1, g);
  EXPECT_EQ(enc->encoded_samples(), 1600u);

  const auto second = must(push_opus_pcm(*enc, tone_pcm(1600, 1600)));
  const ParsedStream s2 = parse_ogg(second);
  ASSERT_TRUE(s2.error.empty()) << s2.error;
  ASSERT_EQ(s2.pages.size(), 1u);
  EXPECT_EQ(s2.pages[0].packets_ending, 5u);
  EXPECT_EQ(s2.pages[0].granule, 3 * 1600);
  EXPECT_EQ(s2.pages[0].sequence, 2u);
}

TEST(OpusStream, EveryAudioPageHoldsThePagePacketsAndGranulesCountTheAudio) {
  struct Case {
    std::uint64_t page_ms;
    std::uint64_t frames;
  };
  const Case cases[] = {{20, 1}, {40, 2}, {60, 3}, {100, 5}, {30, 5}};
  for (const Case& c : cases) {
    auto enc = new_opus_stream_encoder(c.page_ms);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->frames_per_page(), c.frames);
    const std::uint64_t g = enc->lookahead();
    std::vector<std::uint8_t> all;
    constexpr std::size_t kChunks = 10;
    constexpr std::size_t kChunk = 1600;
    for (std::size_t i = 0; i < kChunks; ++i) append(all, must(push_opus_pcm(*enc, tone_pcm(kChunk, i * kChunk))));
    append(all, must(finish_opus_stream(*enc)));

    const ParsedStream s = parse_ogg(all);
    ASSERT_TRUE(s.error.empty()) << s.error;
    expect_headers(s, g);
    const std::uint64_t total = kChunks * kChunk;
    const std::uint64_t packets = (total + g + 319) / 320;
    EXPECT_EQ(s.packets.size(), 2 + packets) << c.page_ms;
    std::uint64_t seen = 0;
    for (std::size_t p = 2; p < s.pages.size(); ++p) {
      const auto& page = s.pages[p];
      const bool last = p + 1 == s.pages.size();
      if (!last) {
        EXPECT_EQ(page.packets_ending, c.frames) << c.page_ms << " page " << p;
      }
      seen += page.packets_ending;
      EXPECT_EQ(page.eos(), last);
      const std::int64_t expected = last ? static_cast<std::int64_t>(3 * (total + g)) : static_cast<std::int64_t>(3 * 320 * seen);
      EXPECT_EQ(page.granule, expected) << c.page_ms << " page " << p;
      EXPECT_EQ(page.sequence, p);
    }
    EXPECT_EQ(seen, packets);
  }
}

TEST(OpusStream, RejectedPushesChangeNothing) {
  auto enc = new_opus_stream_encoder(100);
  ASSERT_TRUE(enc.ok());
  const auto odd = push_opus_pcm(*enc, std::vector<std::uint8_t>(3, 0));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "pcm_i16le_odd_byte_len");
  EXPECT_EQ(enc->total_samples(), 0u);
  // The header pages are still waiting for the first good call.
  const auto pages = must(push_opus_pcm(*enc, tone_pcm(160)));
  EXPECT_EQ(parse_ogg(pages).pages.size(), 2u);
  EXPECT_EQ(enc->total_samples(), 160u);

  const auto finished = must(finish_opus_stream(*enc));
  EXPECT_FALSE(finished.empty());
  EXPECT_TRUE(enc->finished());
  const auto late = push_opus_pcm(*enc, tone_pcm(320));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "opus_stream_already_finished");
  const auto again = finish_opus_stream(*enc);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(OpusStream, FinishWithoutAudioWritesOnePaddedPacket) {
  auto enc = new_opus_stream_encoder(100);
  ASSERT_TRUE(enc.ok());
  const std::uint64_t g = enc->lookahead();
  const ParsedStream s = parse_ogg(must(finish_opus_stream(*enc)));
  ASSERT_TRUE(s.error.empty()) << s.error;
  expect_headers(s, g);
  ASSERT_EQ(s.pages.size(), 3u);
  EXPECT_EQ(s.packets.size(), 3u);
  EXPECT_GT(s.packets[2].size(), 0u);
  EXPECT_TRUE(s.pages[2].eos());
  EXPECT_EQ(s.pages[2].granule, static_cast<std::int64_t>(3 * g));
}

TEST(OpusStream, ChunkBoundariesDoNotChangeTheStream) {
  // The same PCM pushed in different chunkings gives the same bytes.
  const std::vector<std::uint8_t> pcm = tone_pcm(16000);
  std::vector<std::vector<std::uint8_t>> outputs;
  for (const std::size_t chunk_bytes : {3200u, 1280u, 2u, 32000u}) {
    auto enc = new_opus_stream_encoder(60);
    ASSERT_TRUE(enc.ok());
    std::vector<std::uint8_t> all;
    for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
      const std::size_t n = std::min(chunk_bytes, pcm.size() - at);
      append(all, must(push_opus_pcm(*enc, std::span<const std::uint8_t>(pcm).subspan(at, n))));
    }
    append(all, must(finish_opus_stream(*enc)));
    outputs.push_back(std::move(all));
  }
  for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], outputs[0]) << i;
}

}  // namespace
}  // namespace voxella::core
