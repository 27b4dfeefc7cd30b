#include "core/refine/rule_engine.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"

namespace voxella::core {
namespace {

namespace utf8 = base::utf8;

constexpr std::u32string_view kStartSeparators = U" ,;\u3000、。；，";
constexpr std::u32string_view kEndSeparators = U" ,\u3000、，";

// Applied in this order; each rule repeats until its pattern is gone, so a run of any length ends
// as a single mark.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDoubledMarks{{
    {"，，", "，"},
    {"？？", "？"},
    {"。。", "。"},
    {"！！", "！"},
    {",,", ","},
    {"??", "?"},
    {"!!", "!"},
    {"...", "…"},
}};

// A word touching one of these is part of a path, file name, identifier or URL and keeps its case.
constexpr std::string_view kProtectingNeighbours = "-./:\\_";

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCanonicalTerms{{
    {"api", "API"},
    {"json", "JSON"},
    {"http", "HTTP"},
    {"https", "HTTPS"},
    {"react", "React"},
    {"github", "GitHub"},
    {"usestate", "useState"},
    {"useeffect", "useEffect"},
    {"javascript", "JavaScript"},
    {"typescript", "TypeScript"},
}};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view strip_separators(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (kStartSeparators.find(utf8::next_scalar(text, next)) == std::u32string_view::npos) break;
    start = next;
  }
  text.remove_prefix(start);

  // Scan forwards so a cut never lands inside a multi-byte sequence.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utf8::next_scalar(text, pos);
    if (kEndSeparators.find(c) == std::u32string_view::npos) end = pos;
  }
  return text.substr(0, end);
}

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text, from);
  text = std::move(out);
}

void collapse_doubled_marks(std::string& text) {
  for (const auto& [pattern, replacement] : kDoubledMarks) {
    while (text.find(pattern) != std::string::npos) replace_all(text, pattern, replacement);
  }
}

std::string_view canonical_form(std::string_view word) {
  const std::string lowered = base::ascii_lower(word);
  for (const auto& [term, form] : kCanonicalTerms) {
    if (lowered == term) return form;
  }
  return word;
}

bool is_protecting(char c) { return kProtectingNeighbours.find(c) != std::string_view::npos; }

// Words are runs of ASCII letters and digits; UTF-8 continuation and lead bytes are never ASCII,
// so byte-wise scanning sees the same words as a scan over scalars.
std::string canonicalise_terms(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_ascii_alnum(text[pos])) {
      out.push_back(text[pos++]);
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && is_ascii_alnum(text[pos])) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    const bool protected_before = start > 0 && is_protecting(text[start - 1]);
    const bool protected_after = pos < text.size() && is_protecting(text[pos]);
    out.append(protected_before || protected_after ? word : canonical_form(word));
  }
  return out;
}

}  // namespace

std::string apply_rule_engine(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return {};
  base::log_linef("[rule_engine] input_len={}", utf8::count_scalars(trimmed));

  std::string cleaned(strip_separators(trimmed));
  if (cleaned.empty()) return {};
  collapse_doubled_marks(cleaned);
  std::string result = canonicalise_terms(cleaned);

  base::log_linef("[rule_engine] output_len={}", utf8::count_scalars(result));
  return result;
}

}  // namespace voxella::core
