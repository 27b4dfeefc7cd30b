/*
 * Fingerprints text for logs, compares inserted text with what a field holds later, chooses
 * between two readings of a field, and cleans text. The functions keep no state and do not call
 * one another; two private helpers, one dropping white space and one testing for blankness, serve
 * several of them. Lengths and tails are counted in Unicode scalars, so a multi-byte character is
 * not cut.
 */
#include "app/runtime/loop/runtime_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/siphash.h"
#include "base/utf8.h"
#include "core/refine/unicode_case.h"

namespace voxella::app::runtime {
namespace {

using core::lower_unicode;

constexpr std::size_t kTailCompareChars = 20;
// This byte cannot occur in valid UTF-8, so the end mark cannot be mistaken for text.
constexpr char kStrTerminator = '\xFF';
constexpr std::string_view kFallbackProviderMark = "fallback";

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::utf8::next_scalar(text, pos);
    if (!base::utf8::is_white_space(c)) base::utf8::append(out, c);
  }
  return out;
}

bool is_blank(std::string_view text) { return base::utf8::trim(text).empty(); }

}  // namespace

std::string hash_text(std::string_view text) {
  std::string bytes(text);
  bytes += kStrTerminator;
  const auto low = static_cast<std::uint32_t>(base::siphash13(bytes));
  return fmt::format("len={} hash={:08x}", base::utf8::count_scalars(text), low);
}

bool tails_match(std::string_view a, std::string_view b) {
  const std::string_view ta = base::utf8::trim_end(a);
  const std::string_view tb = base::utf8::trim_end(b);
  if (ta.empty() || tb.empty()) return true;
  // The shorter text sets how much is compared: "abc " against "c" gives n = 1 and matches, while
  // "abc" against "bd" compares "bc" with "bd" and does not.
  const std::size_t n = std::min({base::utf8::count_scalars(ta), base::utf8::count_scalars(tb), kTailCompareChars});
  return base::utf8::last_scalars(ta, n) == base::utf8::last_scalars(tb, n);
}

bool text_changed_after_insert(std::string_view inserted, const std::optional<std::string>& observed) {
  if (!observed || is_blank(*observed)) return true;
  const std::string norm_inserted = lower_unicode(without_white_space(inserted));
  const std::string norm_observed = lower_unicode(without_white_space(*observed));
  // An empty needle would be found in any text and pass as unchanged, so it is answered here.
  if (norm_inserted.empty() || norm_observed.empty()) return true;
  if (norm_inserted == norm_observed) return false;
  // Text added around the insertion is no change: "Hi you" becomes "hiyou" and is found in
  // "oh,hiyou!".
  return norm_observed.find(norm_inserted) == std::string::npos;
}

std::optional<PickedText> pick_snapshot_text(const std::optional<std::string>& live,
                                             const std::optional<std::string>& cached, bool live_allowed) {
  if (live_allowed && live && !is_blank(*live)) return PickedText{*live, "live"};
  if (cached && !is_blank(*cached)) return PickedText{*cached, "cache"};
  return std::nullopt;
}

bool is_model_translation_answer(std::string_view provider, const std::optional<std::string>& fallback_kind) {
  return !fallback_kind && base::ascii_lower(provider) != kFallbackProviderMark;
}

std::optional<std::string> clean_optional_text(std::string_view text, KeepOriginal keep) {
  const std::string_view trimmed = base::utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(keep == KeepOriginal::Yes ? text : trimmed);
}

std::size_t strip_control_characters(std::string& text) {
  // A byte below 0x20 is always a whole character in UTF-8, never part of a longer one.
  const auto removed = std::erase_if(text, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20,
    // stripping non-ASCII text.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  return static_cast<std::size_t>(removed);
}

}  // namespace voxella::app::runtime
