/*
 * Turns 16 kHz mono PCM16 into Opus packets framed as Ogg pages, either for a whole recording in
 * one call or chunk by chunk. Both paths create an encoder, read its lookahead, write two header
 * pages and then encode 320-sample frames, stamping each with its end position in 48 kHz units.
 * The whole-recording path knows its last frame beforehand; the streaming path does not, so each
 * packet waits in a one-packet slot until a newer one or the finish pushes it out. A stream is
 * created, pushed to and then finished, and pushes after that are refused. Failures travel as
 * texts that classify_opus_error searches for fixed fragments, so wording and classes must change
 * together.
 */
#include "core/audio/opus_codec.h"

#include <fmt/format.h>

#include <chrono>

#include "base/utf8.h"
#include "core/audio/audio_env.h"

namespace voxella::core {
namespace {

constexpr opus_int32 kStreamBitrate = 24000;
constexpr opus_int32 kFileBitrate = 16000;
constexpr int kComplexity = 5;
constexpr int kLsbDepth = 16;
// Capacity of the buffer handed to opus_encode; encode_frame shrinks it to the real packet size
// afterwards.
constexpr opus_int32 kMaxPacketBytes = 4000;
// Granule positions count 48 kHz samples; the input runs at 16 kHz.
constexpr std::int64_t kGranulePerSample = 3;
// The pre-skip field in the head packet is two bytes wide, and put_le_bytes would silently cut off
// anything larger.
constexpr std::uint64_t kMaxPreSkip = 0xFFFF;
constexpr std::uint64_t kDefaultPageMs = 100;

// The fragments "odd_byte" and "empty" select the error class. The last two texts match no
// fragment and therefore classify as Unknown.
constexpr std::string_view kErrOddBytes = "pcm_i16le_odd_byte_len";
constexpr std::string_view kErrEmpty = "pcm_i16le_empty";
constexpr std::string_view kErrFinished = "opus_stream_already_finished";
constexpr std::string_view kErrPreSkip = "opus_preskip_out_of_range";

std::string_view opus_error_text(int code) { return opus_strerror(code); }

// The owning pointer takes the encoder before any check, so each early return below also destroys
// it.
base::Result<detail::OpusEncoderPtr> create_encoder(opus_int32 bitrate) {
  int error = OPUS_OK;
  detail::OpusEncoderPtr encoder(opus_encoder_create(kOpusInputRateHz, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) return base::Err(fmt::format("opus_encoder_init:{}", opus_error_text(error)));
  OpusEncoder* e = encoder.get();
  const int results[] = {
      opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate)),
      opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kComplexity)),
      opus_encoder_ctl(e, OPUS_SET_VBR(1)),
      opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1)),
      opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND)),
      opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)),
      opus_encoder_ctl(e, OPUS_SET_FORCE_CHANNELS(1)),
      opus_encoder_ctl(e, OPUS_SET_DTX(0)),
      opus_encoder_ctl(e, OPUS_SET_LSB_DEPTH(kLsbDepth)),
  };
  // All settings have been applied by now; the first failure in list order supplies the error
  // text.
  for (const int r : results) {
    if (r != OPUS_OK) return base::Err(fmt::format("opus_encoder_init:{}", opus_error_text(r)));
  }
  return encoder;
}

// Returns the lookahead in 16 kHz samples, while the limit applies to the 48 kHz value: 104
// samples become 312, and 21845 is the largest that still fits (65535).
base::Result<std::uint64_t> read_lookahead(OpusEncoder* encoder) {
  opus_int32 lookahead = 0;
  const int r = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  if (r != OPUS_OK) return base::Err(fmt::format("opus_get_lookahead:{}", opus_error_text(r)));
  // Must precede the cast, which would turn a negative count into a huge unsigned one.
  if (lookahead < 0) return base::Err(std::string(kErrPreSkip));
  const auto value = static_cast<std::uint64_t>(lookahead);
  if (static_cast<std::uint64_t>(kGranulePerSample) * value > kMaxPreSkip) return base::Err(std::string(kErrPreSkip));
  return value;
}

// Lowest byte first, whatever the byte order of the machine: 16000 (0x3E80) in four bytes gives 80
// 3E 00 00. Bits beyond `bytes` are dropped.
void put_le_bytes(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> opus_head_packet(std::uint64_t lookahead) {
  std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  head.push_back(1);                                                                 // version
  head.push_back(1);                                                                 // channels
  // read_lookahead has already made sure that the product fits two bytes; a lookahead of 104 is
  // written as 312, bytes 38 01.
  put_le_bytes(head, static_cast<std::uint64_t>(kGranulePerSample) * lookahead, 2);  // pre-skip at 48 kHz
  put_le_bytes(head, kOpusInputRateHz, 4);
  put_le_bytes(head, 0, 2);  // output gain
  head.push_back(0);         // channel mapping family
  return head;
}

std::vector<std::uint8_t> opus_tags_packet() {
  std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  // The vendor text is preceded by its byte length and carries no terminator, so the length must
  // come from the same constant.
  put_le_bytes(tags, kOpusVendor.size(), 4);
  tags.insert(tags.end(), kOpusVendor.begin(), kOpusVendor.end());
  put_le_bytes(tags, 0, 4);  // user comments
  return tags;
}

// Writes the two header packets, each on a page of its own with granule 0.
base::Result<void> write_headers(OggPageWriter& writer, std::uint64_t lookahead) {
  // The "ogg_write" prefix, shared by both header errors and the audio errors, is what maps them
  // to ContainerWriteFailed.
  if (auto r = writer.write_packet(opus_head_packet(lookahead), 0, OggPacketEnd::PageEnd); !r) {
    return base::Err(fmt::format("ogg_write_head:{}", r.error()));
  }
  if (auto r = writer.write_packet(opus_tags_packet(), 0, OggPacketEnd::PageEnd); !r) {
    return base::Err(fmt::format("ogg_write_tags:{}", r.error()));
  }
  return base::Ok();
}

// Encodes exactly one frame; `frame` must point at kOpusFrameSamples readable samples. The encoder
// carries state from one call to the next, so frames have to arrive in stream order.
base::Result<std::vector<std::uint8_t>> encode_frame(OpusEncoder* encoder, const std::int16_t* frame) {
  std::vector<std::uint8_t> packet(static_cast<std::size_t>(kMaxPacketBytes));
  const opus_int32 n = opus_encode(encoder, frame, static_cast<int>(kOpusFrameSamples), packet.data(), kMaxPacketBytes);
  // A negative result is an error code, and has to be caught before it is used as a size.
  if (n < 0) return base::Err(fmt::format("opus_encode:{}", opus_error_text(n)));
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

// Joins the bytes as unsigned values and reinterprets the sign last, so FF FF becomes -1. The
// caller guarantees that both bytes of the sample exist.
std::int16_t read_i16le(std::span<const std::uint8_t> pcm, std::size_t sample) {
  const auto lo = static_cast<std::uint16_t>(pcm[2 * sample]);
  const auto hi = static_cast<std::uint16_t>(pcm[2 * sample + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// Page length divided by the 20 ms frame; the default covers 100 as well as any value not listed.
std::uint64_t frames_for_page_ms(std::uint64_t page_ms) {
  switch (page_ms) {
    case 20:
      return 1;
    case 40:
      return 2;
    case 60:
      return 3;
    default:
      return 5;
  }
}

}  // namespace

std::string_view stream_codec_format_name(StreamCodec codec) {
  return codec == StreamCodec::PcmS16le ? "pcm_s16le" : "ogg_opus";
}

std::string_view stream_codec_mode_label(StreamCodec codec) {
  return codec == StreamCodec::PcmS16le ? "pcm_streaming" : "opus_streaming";
}

OpusErrorClass classify_opus_error(std::string_view text) {
  // Searches the whole text, including the library's message after the colon, so the order of the
  // checks decides when several fragments occur.
  const auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (has("unsupported_sample_rate")) return OpusErrorClass::UnsupportedSampleRate;
  if (has("empty")) return OpusErrorClass::EmptyAudio;
  if (has("odd_byte")) return OpusErrorClass::InvalidPcm;
  // Checked before "opus_encode", which it contains.
  if (has("opus_encoder_init")) return OpusErrorClass::EncoderInit;
  if (has("opus_encode")) return OpusErrorClass::EncodeFailed;
  if (has("ogg_write")) return OpusErrorClass::ContainerWriteFailed;
  return OpusErrorClass::Unknown;
}

std::string_view opus_error_class_label(OpusErrorClass error_class) {
  switch (error_class) {
    case OpusErrorClass::UnsupportedSampleRate:
      return "unsupported_sample_rate";
    case OpusErrorClass::EmptyAudio:
      return "empty_audio";
    case OpusErrorClass::InvalidPcm:
      return "invalid_pcm";
    case OpusErrorClass::EncoderInit:
      return "encoder_init";
    case OpusErrorClass::EncodeFailed:
      return "encode_failed";
    case OpusErrorClass::ContainerWriteFailed:
      return "container_write_failed";
    case OpusErrorClass::Unknown:
      break;
  }
  return "unknown";
}

std::string_view opus_error_class_name(std::string_view error_text) {
  return opus_error_class_label(classify_opus_error(error_text));
}

bool is_pcm_codec_requested(std::optional<std::string_view> value) {
  // An absent switch does not ask for PCM, whereas one that is present but blank does. Unknown
  // words also yield false.
  if (!value) return false;
  const std::string word = normalized_switch_word(*value);
  return word.empty() || word == "0" || word == "no" || word == "pcm" || word == "off" || word == "false";
}

std::uint64_t parse_opus_page_ms(std::optional<std::string_view> value) {
  if (!value) return kDefaultPageMs;
  const std::optional<std::uint64_t> ms = parse_unsigned_switch(*value);
  // "+60" is accepted as 60, while "50" parses but is not a listed length and falls back to 100.
  if (ms && (*ms == 20 || *ms == 40 || *ms == 60 || *ms == 100)) return *ms;
  return kDefaultPageMs;
}

std::string pcm_http_format(std::uint32_t sample_rate) { return fmt::format("pcm_{}_mono", sample_rate); }

AsrUploadAudio pcm_http_payload(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate) {
  AsrUploadAudio upload;
  upload.audio.assign(pcm.begin(), pcm.end());
  upload.format = pcm_http_format(sample_rate);
  upload.input_bytes = pcm.size();
  upload.sample_rate = sample_rate;
  // encode_ms stays unset, since nothing was encoded.
  upload.opus = false;
  return upload;
}

base::Result<AsrUploadAudio> encode_ogg_opus(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate) {
  if (sample_rate != kOpusInputRateHz) {
    return base::Err(fmt::format("unsupported_sample_rate:{} expected:{}", sample_rate, kOpusInputRateHz));
  }
  if (pcm.empty()) return base::Err(std::string(kErrEmpty));
  if (pcm.size() % 2 != 0) return base::Err(std::string(kErrOddBytes));

  // The measured time includes encoder setup and page framing, not just the Opus calls.
  const auto started = std::chrono::steady_clock::now();
  const std::size_t samples = pcm.size() / 2;

  auto encoder = create_encoder(kFileBitrate);
  if (!encoder) return std::move(encoder).take_error();
  auto lookahead = read_lookahead(encoder->get());
  if (!lookahead) return std::move(lookahead).take_error();
  const std::size_t g = *lookahead;

  OggPageWriter writer(kOggOpusSerial);
  if (auto r = write_headers(writer, g); !r) return std::move(r).take_error();

  // The encoder input: lookahead zeros, the samples, zeros up to a whole frame.
  const std::size_t audible = samples + g;
  // Rounds up to whole frames. With 16000 samples and a lookahead of 104, 16104 audible samples
  // need 51 frames (16320 samples), the last 216 of them zero padding.
  const std::size_t frames = (audible + kOpusFrameSamples - 1) / kOpusFrameSamples;
  std::vector<std::int16_t> input(frames * kOpusFrameSamples, 0);
  for (std::size_t i = 0; i < samples; ++i) input[g + i] = read_i16le(pcm, i);

  for (std::size_t i = 0; i < frames; ++i) {
    auto packet = encode_frame(encoder->get(), input.data() + i * kOpusFrameSamples);
    if (!packet) return std::move(packet).take_error();
    // Caps the last position at the audible length so that padding is not counted: in the example
    // the final granule is 3 * 16104 = 48312, not 48960.
    const std::size_t end = std::min(audible, kOpusFrameSamples * (i + 1));
    const auto granule = kGranulePerSample * static_cast<std::int64_t>(end);
    // Input is never empty here, so there is at least one frame and the end mark is written
    // exactly once. The other packets leave page breaks to the writer's own limit.
    const OggPacketEnd mark = i + 1 == frames ? OggPacketEnd::StreamEnd : OggPacketEnd::Continue;
    if (auto r = writer.write_packet(*packet, granule, mark); !r) {
      return base::Err(fmt::format("ogg_write_audio:{}", r.error()));
    }
  }

  AsrUploadAudio upload;
  upload.encode_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  upload.audio = writer.take_pages();
  upload.format = std::string(stream_codec_format_name(StreamCodec::OggOpus));
  upload.input_bytes = pcm.size();
  upload.sample_rate = kOpusInputRateHz;
  upload.opus = true;
  return upload;
}

// The queue starts with the lookahead zeros, so the first frame fills early: with a lookahead of
// 104, after 216 real samples.
OpusStreamEncoder::OpusStreamEncoder(detail::OpusEncoderPtr encoder, std::uint64_t lookahead,
                                     std::uint64_t frames_per_page)
    : encoder_(std::move(encoder)),
      writer_(kOggOpusSerial),
      queued_samples_(lookahead, 0),
      frames_per_page_(frames_per_page),
      lookahead_(lookahead) {}

base::Result<OpusStreamEncoder> new_opus_stream_encoder(std::uint64_t page_ms) {
  auto encoder = create_encoder(kStreamBitrate);
  if (!encoder) return std::move(encoder).take_error();
  auto lookahead = read_lookahead(encoder->get());
  if (!lookahead) return std::move(lookahead).take_error();
  OpusStreamEncoder stream(std::move(*encoder), *lookahead, frames_for_page_ms(page_ms));
  // Headers go through the stream's own writer before any audio, which keeps them first in its
  // buffer; the writer then moves out with the stream.
  if (auto r = write_headers(stream.writer_, *lookahead); !r) return std::move(r).take_error();
  return stream;
}

// Writes the packet held before, not the one passed in, which then takes its place. With five
// frames per page, the sixth call writes the fifth packet and closes the page; the first call
// writes nothing.
base::Result<void> OpusStreamEncoder::write_held_packet(std::vector<std::uint8_t> packet, std::int64_t granule) {
  if (held_packet_) {
    const std::uint64_t count = packets_in_page_ + 1;
    const bool page_full = count >= frames_per_page_;
    auto r = writer_.write_packet(held_packet_->bytes, held_packet_->granule,
                                  page_full ? OggPacketEnd::PageEnd : OggPacketEnd::Continue);
    // On failure the older packet stays in the slot, the page count is unchanged and the new
    // packet is dropped.
    if (!r) return base::Err(fmt::format("ogg_write_audio:{}", r.error()));
    packets_in_page_ = page_full ? 0 : count;
  }
  held_packet_ = HeldPacket{std::move(packet), granule};
  return base::Ok();
}

// Samples short of a full frame wait in the queue for the next call. With a lookahead of 104, a
// first chunk of 640 samples makes 744 queued: two frames are encoded and 104 samples remain. An
// empty chunk is accepted and just collects finished pages.
base::Result<std::vector<std::uint8_t>> push_opus_pcm(OpusStreamEncoder& s, std::span<const std::uint8_t> pcm) {
  if (s.finished_) return base::Err(std::string(kErrFinished));
  if (pcm.size() % 2 != 0) return base::Err(std::string(kErrOddBytes));

  const std::size_t samples = pcm.size() / 2;
  // Counts caller samples only; the finish adds the lookahead zeros when it computes the final
  // position.
  s.total_samples_ += samples;
  s.queued_samples_.reserve(s.queued_samples_.size() + samples);
  for (std::size_t i = 0; i < samples; ++i) s.queued_samples_.push_back(read_i16le(pcm, i));

  std::size_t consumed = 0;
  base::Result<void> outcome = base::Ok();
  while (s.queued_samples_.size() - consumed >= kOpusFrameSamples) {
    auto packet = encode_frame(s.encoder_.get(), s.queued_samples_.data() + consumed);
    // Advanced before the result is checked, so a frame that failed to encode is also removed and
    // not tried again.
    consumed += kOpusFrameSamples;
    if (!packet) {
      outcome = std::move(packet).take_error();
      break;
    }
    // The position at the end of this frame, lookahead zeros included: 960 for the first one.
    const auto granule = kGranulePerSample * static_cast<std::int64_t>(s.encoded_samples_ + kOpusFrameSamples);
    s.encoded_samples_ += kOpusFrameSamples;
    if (auto r = s.write_held_packet(std::move(*packet), granule); !r) {
      outcome = std::move(r);
      break;
    }
  }
  // Removes all used samples in one move after the loop, also when it stopped on an error.
  s.queued_samples_.erase(s.queued_samples_.begin(), s.queued_samples_.begin() + static_cast<std::ptrdiff_t>(consumed));
  // Pages completed before a failure stay buffered for the next call.
  if (!outcome) return std::move(outcome).take_error();
  return s.writer_.take_pages();
}

base::Result<std::vector<std::uint8_t>> finish_opus_stream(OpusStreamEncoder& s) {
  if (s.finished_) return s.writer_.take_pages();

  // The true end of the audio without the padding added below, in 48 kHz units.
  const auto final_granule = kGranulePerSample * static_cast<std::int64_t>(s.total_samples_ + s.lookahead_);
  if (!s.queued_samples_.empty()) {
    std::vector<std::int16_t> frame(kOpusFrameSamples, 0);
    // A successful push leaves less than a frame; the minimum keeps the copy inside the buffer
    // when a push that stopped on an error left more.
    const std::size_t n = std::min(kOpusFrameSamples, s.queued_samples_.size());
    std::copy_n(s.queued_samples_.begin(), n, frame.begin());
    s.queued_samples_.clear();
    auto packet = encode_frame(s.encoder_.get(), frame.data());
    if (!packet) return std::move(packet).take_error();
    // Pushes the previously held packet out to the writer, so the padded final one is now in the
    // slot.
    if (auto r = s.write_held_packet(std::move(*packet), final_granule); !r) return std::move(r).take_error();
  }

  base::Result<void> written = base::Ok();
  if (s.held_packet_) {
    written = s.writer_.write_packet(s.held_packet_->bytes, s.held_packet_->granule, OggPacketEnd::StreamEnd);
  } else {
    // With nothing queued and nothing held, as with zero lookahead and no samples, an empty packet
    // carries the end mark.
    written = s.writer_.write_packet({}, final_granule, OggPacketEnd::StreamEnd);
  }
  if (!written) return base::Err(fmt::format("ogg_write_audio:{}", written.error()));
  // Reached only after the end mark was written, so a failed finish does not count as finished.
  s.held_packet_.reset();
  s.finished_ = true;
  return s.writer_.take_pages();
}

}  // namespace voxella::core
