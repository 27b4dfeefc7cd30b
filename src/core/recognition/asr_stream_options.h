#pragma once
// The stream settings of one recording, and those of a translation recording.

#include <optional>
#include <string>
#include <string_view>

namespace voxella::core {

inline constexpr std::string_view kTranslationPurpose = "translation";

struct StreamOptions {
  std::string language;                // sent in the start message when not empty
  std::optional<std::string> purpose;  // "translation" for translation recordings only
  bool pcm_only = false;               // PCM in 40 ms chunks instead of Opus in 100 ms chunks
  bool provider_scoped = false;        // stay with the streaming provider: no HTTP fallback
};

// The source language as language, purpose "translation", and both flags set unless the source
// is exactly "zh" or "en" (byte for byte: "EN", "zh-Hans" and "" set them).
StreamOptions translation_stream_options(std::string_view source_language);

}  // namespace voxella::core
