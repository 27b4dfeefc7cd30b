/*
 * Derives the stream settings of a translation recording from its source language alone.
 */
#include "core/recognition/asr_stream_options.h"

namespace voxella::core {
namespace {

// The sources the default streaming provider translates from itself.
constexpr std::string_view kOwnProviderSources[] = {"zh", "en"};

}  // namespace

StreamOptions translation_stream_options(std::string_view source_language) {
  bool own_provider = false;
  for (const std::string_view source : kOwnProviderSources) own_provider = own_provider || source_language == source;
  StreamOptions options;
  options.language = std::string(source_language);
  options.purpose = std::string(kTranslationPurpose);
  // For "ja" both flags become true, giving PCM without HTTP fallback; for "zh" both stay false,
  // as in a default StreamOptions.
  options.pcm_only = !own_provider;
  options.provider_scoped = !own_provider;
  return options;
}

}  // namespace voxella::core
