#pragma once
// Standard Base64 (the RFC 4648 alphabet with "=" padding), as the recognition stream carries the
// last audio chunk inside its JSON finish message.

#include <cstddef>
#include <string>
#include <string_view>

namespace voxella::base {

// The Base64 text of `bytes`; the empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

// The length of the Base64 text of `byte_count` bytes.
std::size_t base64_encoded_size(std::size_t byte_count);

// Appends the Base64 text of `bytes` to `out`, growing it once; large uploads are written straight
// into their request body this way.
void base64_append(std::string& out, std::string_view bytes);

}  // namespace voxella::base
