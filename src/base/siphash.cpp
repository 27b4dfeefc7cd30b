/*
 * Hashes a byte string to 64 bits. Four state words are mixed by sip_round once per full 8-byte
 * block, once for the tail and length, and three times to finish.
 */
#include "base/siphash.h"

#include <cstddef>

namespace voxella::base {
namespace {

// b must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  // Keys are zero, so the initial state is the bare constants.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Byte 7 goes in first, so byte 0 ends up lowest whatever the host's byte order.
    for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(j)]);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // For 11 bytes, full is 8, the three tail bytes fill bits 0 to 23, and the length 11 sits in the
  // top byte.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t j = 0; j < bytes.size() - full; ++j) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[full + j])) << (8 * j);
  }
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace voxella::base
