#pragma once
// The translation path: the language pair recorded with a translation recording is checked and
// turned into the translation fields of the rewrite request, and the transcript goes to the
// translation worker. A missing or unusable pair still hands the untranslated text to the user.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/preferences.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr std::string_view kTranslationContextCode = "ERR_ASR_011";
inline constexpr std::string_view kTranslationContextMissing = "translation recording context is missing";
inline constexpr std::string_view kTranslationPairInvalid = "translation language preferences are invalid";

// The translation fields of a resolved pair: a source and target language, or one of the four
// Chinese style targets with neither.
struct ResolvedTranslation {
  std::optional<std::string> source_language;
  std::optional<model::TranslationTarget> target;
  std::optional<std::string> target_language;
  friend bool operator==(const ResolvedTranslation&, const ResolvedTranslation&) = default;
};

// "same" and "language:{code}" keep the source; the "style:" destinations need source "zh";
// none for anything else.
std::optional<ResolvedTranslation> resolve_translation_request(std::string_view source, std::string_view destination);

// The translation of a final transcript (the task is Organizing).
boost::asio::awaitable<void> run_translation_path(RuntimeState& state, std::string text,
                                                  std::optional<std::string> source_language,
                                                  std::optional<std::string> destination);

}  // namespace voxella::app::runtime
