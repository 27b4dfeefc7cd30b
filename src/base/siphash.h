#pragma once
// SipHash-1-3 with an all-zero key: the one keyed-hash routine behind the program's text
// fingerprints (log-safe window title hashes, selection guards). Not a secret-keyed MAC: its
// only job is to compare texts without keeping or showing them.

#include <cstdint>
#include <string_view>

namespace voxella::base {

// SipHash-1-3 with both key halves 0 over `bytes`.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace voxella::base
