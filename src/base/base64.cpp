/*
 * Encodes bytes as Base64, turning three bytes into four characters and padding a shorter last
 * group. base64_append does the work at the end of a given string, and base64_encode runs it on an
 * empty one.
 */
#include "base/base64.h"

#include <cstddef>
#include <cstdint>

namespace voxella::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::size_t kGroupBytes = 3;
constexpr std::size_t kGroupChars = 4;
constexpr std::uint32_t kSextet = 0x3F;

}  // namespace

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t base64_encoded_size(std::size_t byte_count) {
  return (byte_count + kGroupBytes - 1) / kGroupBytes * kGroupChars;
}

// `bytes` must not view `out` itself, since the resize may move its buffer.
void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Written in place through a resize: a 25 MB body gets no per-character growth checks.
  out.resize(start + base64_encoded_size(bytes.size()));
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + kGroupBytes <= bytes.size(); i += kGroupBytes) {
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending over their
    // neighbours.
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    *dst++ = kAlphabet[group >> 18 & kSextet];
    *dst++ = kAlphabet[group >> 12 & kSextet];
    *dst++ = kAlphabet[group >> 6 & kSextet];
    *dst++ = kAlphabet[group & kSextet];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes remain, with the missing ones counting as zero bits. The single byte 0x4D
  // gives sextets 19 and 16, hence "TQ==".
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  *dst++ = kAlphabet[group >> 18 & kSextet];
  *dst++ = kAlphabet[group >> 12 & kSextet];
  *dst++ = rest == 2 ? kAlphabet[group >> 6 & kSextet] : kPad;
  *dst = kPad;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace voxella::base
