/*
 * Rebuilds the bytes one connection sent in a single pass over the frames, appending binary frames
 * unchanged and text frames only through their decoded last_chunk value. A text frame without that
 * key, or whose value does not decode, adds nothing and raises no error.
 */
#include "support/voice_proxy_audio.h"

#include <array>
#include <cstdint>

namespace voxella::test_support {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kLastChunkKey = R"("last_chunk":")";

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value{};
  // Zero is the value of 'A', so -1 marks characters outside the alphabet.
  value.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may only fill the last two positions.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      bits <<= 6;
    } else {
      if (padding > 0 || value[static_cast<unsigned char>(c)] < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value[static_cast<unsigned char>(c)]);
    }
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Padding was shifted in as zero bits, so each '=' left one surplus byte: "TQ==" gives 4D 00 00,
  // cut to "M".
  out.resize(out.size() - padding);
  return out;
}

std::string received_stream_audio(const std::vector<FakeWsFrame>& frames, std::size_t connection) {
  std::string audio;
  for (const FakeWsFrame& frame : frames) {
    if (frame.connection != connection) continue;
    if (!frame.text) {
      audio += frame.data;
      continue;
    }
    // The match is literal, so a space after the colon would hide the key.
    const std::size_t at = frame.data.find(kLastChunkKey);
    if (at == std::string::npos) continue;
    const std::size_t begin = at + kLastChunkKey.size();
    const std::size_t end = frame.data.find('"', begin);
    if (end == std::string::npos) continue;
    if (auto bytes = base64_decode(std::string_view(frame.data).substr(begin, end - begin))) audio += *bytes;
  }
  return audio;
}

}  // namespace voxella::test_support
