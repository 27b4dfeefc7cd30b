#pragma once
// What a recording sent to the fake voice proxy: the Ogg pages of one scripted WebSocket
// connection, the binary frames in order followed by the pages the client's finish message carries
// in its Base64 `last_chunk`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_backend.h"

namespace voxella::test_support {

// Standard Base64 (with padding); nothing when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// The audio bytes of `connection` (counting from 1), in the order they were sent.
std::string received_stream_audio(const std::vector<FakeWsFrame>& frames, std::size_t connection);

}  // namespace voxella::test_support
