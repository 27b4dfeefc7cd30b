#pragma once
// Ogg/Opus encoding of recognition audio (16 kHz mono PCM16 in, Ogg pages out), written with
// libopus and our own Ogg page writer:
// - OpusStreamEncoder turns the preprocessor's chunks into whole Ogg pages while the user speaks;
//   every audio page holds the same number of 20 ms packets, the last page excepted.
// - encode_ogg_opus encodes a complete recording into one file for the HTTP upload.
// Also the PCM form of an upload, the classification of encoder errors for logs and the parsers
// of the streaming codec's two switches. All errors are texts; their classes are fixed below.

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/audio/ogg_writer.h"

namespace voxella::core {

inline constexpr std::uint32_t kOggOpusSerial = 0x42656C6C;
inline constexpr std::uint32_t kOpusInputRateHz = 16000;
inline constexpr std::size_t kOpusFrameSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::string_view kOpusVendor = "Bellwick";
inline constexpr std::string_view kStreamCodecSwitch = "ASR_STREAM_CODEC";
inline constexpr std::string_view kOpusPageMsSwitch = "ASR_STREAM_OPUS_PAGE_MS";

// The codec of the streaming upload.
enum class StreamCodec { PcmS16le, OggOpus };
// "pcm_s16le" / "ogg_opus".
std::string_view stream_codec_format_name(StreamCodec codec);
// "pcm_streaming" / "opus_streaming".
std::string_view stream_codec_mode_label(StreamCodec codec);

enum class OpusErrorClass {
  UnsupportedSampleRate,
  EmptyAudio,
  InvalidPcm,
  EncoderInit,
  EncodeFailed,
  ContainerWriteFailed,
  Unknown,
};

// The class of an encoder error text, for logs and fallback decisions.
OpusErrorClass classify_opus_error(std::string_view error_text);
// "unsupported_sample_rate", "empty_audio", ... "unknown".
std::string_view opus_error_class_label(OpusErrorClass error_class);
// The label of the class of `error_text`.
std::string_view opus_error_class_name(std::string_view error_text);

// The audio part of one HTTP upload.
struct AsrUploadAudio {
  std::optional<std::uint64_t> encode_ms;  // Opus only
  std::vector<std::uint8_t> audio;
  std::string format;  // "ogg_opus" or "pcm_{rate}_mono"
  std::uint64_t input_bytes = 0;
  std::uint32_t sample_rate = 0;
  bool opus = false;
};

// True when `ASR_STREAM_CODEC` asks for PCM: blank, "0", "no", "pcm", "off" or "false" (any case).
bool is_pcm_codec_requested(std::optional<std::string_view> value);

// `ASR_STREAM_OPUS_PAGE_MS`: 20, 40, 60 or 100 as given; anything else, or absent, 100.
std::uint64_t parse_opus_page_ms(std::optional<std::string_view> value);

// "pcm_{rate}_mono", the format of a PCM upload.
std::string pcm_http_format(std::uint32_t sample_rate);

// The upload as plain PCM; never fails.
AsrUploadAudio pcm_http_payload(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate);

// Encodes a complete 16 kHz recording into one Ogg/Opus file at 16 kb/s.
base::Result<AsrUploadAudio> encode_ogg_opus(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate);

namespace detail {
struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;
}  // namespace detail

// The incremental encoder of one streaming recognition; moved between tasks, never shared.
// Created → streaming (pushes) → finished (after a successful finish). The newest packet is always
// held back, so that the stream's last packet can carry the end-of-stream mark.
class OpusStreamEncoder {
 public:
  OpusStreamEncoder(OpusStreamEncoder&&) noexcept = default;
  OpusStreamEncoder& operator=(OpusStreamEncoder&&) noexcept = default;

  std::uint64_t lookahead() const { return lookahead_; }
  std::uint64_t frames_per_page() const { return frames_per_page_; }
  std::uint64_t total_samples() const { return total_samples_; }
  std::uint64_t encoded_samples() const { return encoded_samples_; }
  bool finished() const { return finished_; }

 private:
  struct HeldPacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t granule = 0;
  };

  OpusStreamEncoder(detail::OpusEncoderPtr encoder, std::uint64_t lookahead, std::uint64_t frames_per_page);
  base::Result<void> write_held_packet(std::vector<std::uint8_t> packet, std::int64_t granule);

  friend base::Result<OpusStreamEncoder> new_opus_stream_encoder(std::uint64_t page_ms);
  friend base::Result<std::vector<std::uint8_t>> push_opus_pcm(OpusStreamEncoder& encoder,
                                                               std::span<const std::uint8_t> pcm);
  friend base::Result<std::vector<std::uint8_t>> finish_opus_stream(OpusStreamEncoder& encoder);

  detail::OpusEncoderPtr encoder_;
  OggPageWriter writer_;
  std::vector<std::int16_t> queued_samples_;
  std::optional<HeldPacket> held_packet_;
  std::uint64_t packets_in_page_ = 0;
  std::uint64_t frames_per_page_;
  std::uint64_t lookahead_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t encoded_samples_ = 0;
  bool finished_ = false;
};

// Creates the stream encoder for pages of `page_ms` (20, 40, 60 or 100; anything else 100) at
// 24 kb/s. The two header pages reach the caller with the first push or the finish.
base::Result<OpusStreamEncoder> new_opus_stream_encoder(std::uint64_t page_ms);

// Encodes one chunk of PCM16 little-endian bytes; returns every page completed since the last call
// (possibly none, always whole pages). A rejected chunk (odd length, finished stream) changes nothing.
base::Result<std::vector<std::uint8_t>> push_opus_pcm(OpusStreamEncoder& encoder, std::span<const std::uint8_t> pcm);

// Encodes what is left, ends the stream and returns the remaining pages. Calling it again returns
// whatever is buffered (normally nothing).
base::Result<std::vector<std::uint8_t>> finish_opus_stream(OpusStreamEncoder& encoder);

}  // namespace voxella::core
