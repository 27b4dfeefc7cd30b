/*
 * Turns a failure text into one error code, by a bracketed code found in it or else by the first
 * matching keyword rule.
 */
#include "core/recognition/asr_error_text.h"

#include <array>
#include <cstddef>

#include "core/refine/unicode_case.h"

namespace voxella::core {
namespace {

constexpr std::string_view kEmbeddedCodeStart = "[ERR_";
constexpr std::size_t kEmbeddedCodeMinBytes = 8;
constexpr std::string_view kUnclassifiedCode = "ERR_ASR_008";

struct KeywordRule {
  std::array<std::string_view, 4> keywords;
  std::string_view code;
};
// First rule whose keyword occurs in the lower-cased text wins.
constexpr std::array<KeywordRule, 3> kKeywordRules{{
    {{"timeout", "超时", "", ""}, "ERR_ASR_001"},
    {{"connect", "unavailable", "dns", "network"}, "ERR_ASR_003"},
    {{"401", "403", "unauthorized", "forbidden"}, "ERR_SEC_001"},
}};

}  // namespace

std::string classify_error_text(std::string_view error_text) {
  if (const auto start = error_text.find(kEmbeddedCodeStart); start != std::string_view::npos) {
    // Skips only the bracket, so the result starts with "ERR_".
    const std::size_t code_start = start + 1;
    if (const auto end = error_text.find(']', code_start); end != std::string_view::npos) {
      const std::string_view code = error_text.substr(code_start, end - code_start);
      // A shorter find is ignored and the keywords decide: "[ERR_A]" holds only 5 bytes.
      if (code.size() >= kEmbeddedCodeMinBytes) return std::string(code);
    }
  }
  const std::string lower = lower_unicode(error_text);
  // Order matters when several rules match: "connection timeout" contains keywords of the first
  // two and gets ERR_ASR_001.
  for (const auto& rule : kKeywordRules) {
    for (std::string_view keyword : rule.keywords) {
      // find() would match an empty keyword in every text, so padding entries must be skipped.
      if (!keyword.empty() && lower.find(keyword) != std::string::npos) return std::string(rule.code);
    }
  }
  return std::string(kUnclassifiedCode);
}

}  // namespace voxella::core
