#if defined(_WIN32)
// rand_s draws from the system's own generator (RtlGenRandom); the define exposes it, and must
// come before the first include of <stdlib.h>, which the standard headers make.
#define _CRT_RAND_S
#include <stdlib.h>
#endif

#include "base/ids.h"

#if defined(_WIN32)

#include <array>
#include <cstdint>
#include <cstdio>
#else
#include <uuid/uuid.h>
#endif

namespace voxella::base {

#if defined(_WIN32)
namespace {

constexpr std::size_t kUuidBytes = 16;
constexpr std::size_t kUuidTextLength = 36;

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, kUuidBytes> raw{};
  for (std::size_t i = 0; i < raw.size(); i += sizeof(unsigned int)) {
    unsigned int word = 0;
    rand_s(&word);  // fails only on an invalid argument
    for (std::size_t b = 0; b < sizeof(word); ++b) raw[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[kUuidTextLength + 1];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", raw[0],
                raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10], raw[11], raw[12],
                raw[13], raw[14], raw[15]);
  return std::string(text, kUuidTextLength);
}
#else
std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}
#endif

std::string new_prefixed_id(std::string_view prefix) {
  std::string id(prefix);
  id += new_uuid_v4();
  return id;
}

}  // namespace voxella::base
