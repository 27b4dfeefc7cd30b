#pragma once
// Standard Base64 (the RFC 4648 alphabet with "=" padding), as the recognition stream carries the
// last audio chunk inside its JSON finish message.

#include <string>
#include <string_view>

namespace voxella::base {

// The Base64 text of `bytes`; the empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

}  // namespace voxella::base
