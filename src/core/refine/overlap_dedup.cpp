/*
 * Compares texts in a decoded, normalised form but cuts the caller's own bytes. The two dedup
 * functions look for the longest shared run between one text's end and the other's start, turn its
 * length back into a position in the unnormalised text with a walk function, and cut at the byte
 * offset that Decoded recorded there. If the cut would leave nothing but white space and marks,
 * they return the text whole. The two polish functions look for no repeats: they decide from the
 * scalars next to the caret or at the text's end whether a connective, comma or sentence mark is
 * dropped or added.
 */
#include "core/refine/overlap_dedup.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.h"

namespace voxella::core {
namespace {

namespace utf8 = base::utf8;

constexpr std::u32string_view kPunctuationMarks =
    U"\u2018\u2019\u201C\u201D\u2026\u3001\u3002\u300A\u300B\u3010\u3011"
    U"\uFF01\uFF08\uFF09\uFF0C\uFF1A\uFF1B\uFF1F";
constexpr std::u32string_view kConnectives = U"并而或与但和";
// Unlike kFinalMarks, this set leaves out the ASCII full stop and both semicolons, so
// polish_context_boundary does not strip "v2." down to "v2", while polish_terminal_punctuation
// still counts such a text as ended.
constexpr std::u32string_view kSentenceMarks = U"。！？!?…";
constexpr std::u32string_view kFinalMarks = U"。！？!?…；;.";
// A text after the caret that starts with one of these (or with an ideograph) continues the
// sentence, so the inserted part must not end it.
constexpr std::u32string_view kContinuingMarks = U"!.;?…。！；？";
constexpr std::u32string_view kQuestionEndings = U"吗呢嘛";
constexpr std::array<std::string_view, 16> kQuestionWords{
    "什么",   "怎么",   "怎样",   "为什么", "哪里",   "哪儿",     "多少",   "几点",
    "是不是", "能不能", "要不要", "有没有", "会不会", "需不需要", "对不对", "行不行",
};
constexpr std::string_view kBoundaryComma = "，";
constexpr std::string_view kFullStop = "。";

struct Fold {
  char32_t from;
  char32_t to;
};
// Every entry maps one scalar to one scalar, and the walk functions rely on that: a fold to two
// characters would make a match length in the normalised text point at the wrong place in the real
// one. 、 and ， both become a comma, so they match each other.
constexpr std::array<Fold, 15> kOverlapFolds{{
    {U'！', U'!'},
    {U'（', U'('},
    {U'）', U')'},
    {U'，', U','},
    {U'、', U','},
    {U'：', U':'},
    {U'；', U';'},
    {U'？', U'?'},
    {U'。', U'.'},
    {U'【', U'['},
    {U'】', U']'},
    {U'\u2018', U'\''},
    {U'\u2019', U'\''},
    {U'\u201C', U'"'},
    {U'\u201D', U'"'},
}};

bool is_space(char32_t c) { return utf8::is_white_space(c); }
bool is_space_or_punct(char32_t c) { return is_space(c) || is_punctuation_char(c); }
// Covers the main ideograph block and Extension A; kana, hangul and ideographs beyond the basic
// plane do not count.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
}
bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

char32_t fold(char32_t c) {
  // The shortcut holds while no entry of kOverlapFolds has a source below U+2018; a lower one
  // would never be folded.
  if (c < U'\u2018') return c;  // below every folded mark: the common case
  for (const Fold& f : kOverlapFolds) {
    if (f.from == c) return f.to;
  }
  return c;
}

// A text decoded to scalars with the byte offset where each one starts, so a cut found in
// scalars lands on the caller's own bytes. offsets has one more entry than chars: the end.
struct Decoded {
  std::u32string chars;
  std::vector<std::size_t> offsets;

  explicit Decoded(std::string_view text) {
    chars.reserve(text.size());
    offsets.reserve(text.size() + 1);
    for (std::size_t pos = 0; pos < text.size();) {
      offsets.push_back(pos);
      chars.push_back(utf8::next_scalar(text, pos));
    }
    offsets.push_back(text.size());
  }
  std::size_t size() const { return chars.size(); }
};

std::u32string normalize32(std::u32string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && is_space(text[start])) ++start;
  while (end > start && is_space(text[end - 1])) --end;
  std::u32string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    if (is_space(text[i])) {
      // Reading text[i - 1] cannot underflow, because the trimmed range starts with a non-space
      // and the first space is therefore met after start. Only the first space of a run is
      // written: "a   b" becomes "a b".
      if (!is_space(text[i - 1])) out.push_back(U' ');
      continue;
    }
    out.push_back(fold(text[i]));
  }
  return out;
}

std::size_t overlap32(std::u32string_view earlier, std::u32string_view later) {
  // Counting down makes the first match the longest one. The loop stops below kMinOverlap, which
  // also keeps the unsigned k from wrapping past zero; when either text has fewer than two scalars
  // it does not run at all.
  for (std::size_t k = std::min(earlier.size(), later.size()); k >= kMinOverlap; --k) {
    if (earlier.substr(earlier.size() - k) == later.substr(0, k)) return k;
  }
  return 0;
}

std::u32string_view first_n(std::u32string_view s, std::size_t n) { return s.substr(0, n); }
std::u32string_view last_n(std::u32string_view s, std::size_t n) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}
std::u32string_view drop_trailing_space_punct(std::u32string_view s) {
  while (!s.empty() && is_space_or_punct(s.back())) s.remove_suffix(1);
  return s;
}
std::u32string_view drop_leading_space_punct(std::u32string_view s) {
  while (!s.empty() && is_space_or_punct(s.front())) s.remove_prefix(1);
  return s;
}

// An empty view gives true, so a cut that consumes the whole text also counts as leaving nothing.
bool is_blank_or_marks(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), is_space_or_punct);
}

bool is_blank(std::u32string_view s) { return std::all_of(s.begin(), s.end(), is_space); }

std::optional<char32_t> first_non_space(std::u32string_view s) {
  for (char32_t c : s) {
    if (!is_space(c)) return c;
  }
  return std::nullopt;
}

std::optional<char32_t> last_non_space(std::u32string_view s) {
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (!is_space(*it)) return *it;
  }
  return std::nullopt;
}

// Index just past `k` normalised positions counted from the start of `text`: leading white
// space is skipped uncounted and each inner white-space run is one position.
std::size_t walk_forward(const Decoded& text, std::size_t k) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text.chars[i])) ++i;
  // For "  你好  世界" and k = 3, the two leading spaces are free, 你 and 好 take one position each and
  // the inner run takes the third, so the result is 6, the index of 世.
  for (std::size_t counted = 0; counted < k && i < text.size(); ++counted) {
    if (!is_space(text.chars[i])) {
      ++i;
      continue;
    }
    while (i < text.size() && is_space(text.chars[i])) ++i;
  }
  return i;
}

// Index of the first of `k` normalised positions counted backwards from `end`.
std::size_t walk_backward(const Decoded& text, std::size_t end, std::size_t k) {
  std::size_t j = end;
  while (j > 0 && is_space(text.chars[j - 1])) --j;
  // Mirrors walk_forward: white space right before `end` is free, because normalisation trimmed
  // it, and each inner run costs one position.
  for (std::size_t counted = 0; counted < k && j > 0; ++counted) {
    if (!is_space(text.chars[j - 1])) {
      --j;
      continue;
    }
    while (j > 0 && is_space(text.chars[j - 1])) --j;
  }
  return j;
}

}  // namespace

bool is_punctuation_char(char32_t c) {
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
      (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  return in(kPunctuationMarks, c);
}

std::string normalize_for_overlap(std::string_view text) {
  return utf8::encode(normalize32(utf8::decode(text)));
}

std::size_t overlap_length(std::string_view earlier, std::string_view later) {
  return overlap32(utf8::decode(earlier), utf8::decode(later));
}

bool contains_question_word(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  const std::u32string last = utf8::decode(utf8::last_scalars(trimmed, 1));
  if (!last.empty() && in(kQuestionEndings, last.front())) return true;
  return std::any_of(kQuestionWords.begin(), kQuestionWords.end(), [&](std::string_view word) {
    // Words are searched as UTF-8 bytes, which cannot match in the middle of a character. A hit
    // anywhere counts, whereas the particles above count only as the very last scalar.
    return trimmed.find(word) != std::string_view::npos;
  });
}

std::string dedup_overlap_head(std::string_view before, std::string_view text) {
  if (before.empty() || text.empty()) return std::string(text);
  const std::u32string norm_before = normalize32(utf8::decode(before));
  const Decoded real(text);
  const std::u32string norm_text = normalize32(real.chars);

  const std::u32string_view tail = last_n(norm_before, kOverlapWindow);
  const std::u32string_view head = first_n(norm_text, kOverlapWindow);
  std::size_t k = overlap32(tail, head);
  // A closing mark before the caret hides a repeat, as in "我们去北京。" followed by "去北京开会", so the
  // search runs again without the marks at the end of the earlier text.
  if (k < kMinOverlap) k = overlap32(drop_trailing_space_punct(tail), head);
  if (k < kMinOverlap) return std::string(text);

  // k counts normalised positions, so it cannot index the real text directly: leading spaces and
  // longer white-space runs shift it.
  std::size_t cut = walk_forward(real, k);
  const std::u32string before_chars = utf8::decode(utf8::trim_end(before));
  // The text before the caret already has its mark, so marks and spaces after the repeat go too.
  // With "我们去北京。" before and "去北京，开会" as text, k is 3, the cut moves from 3 to 4 and "开会" remains.
  if (!before_chars.empty() && is_punctuation_char(before_chars.back())) {
    while (cut < real.size() && is_space_or_punct(real.chars[cut])) ++cut;
  }
  const std::u32string_view rest = std::u32string_view(real.chars).substr(cut);
  // A text that is a repeat from end to end is kept, so the insertion never vanishes.
  if (is_blank_or_marks(rest)) return std::string(text);
  return std::string(text.substr(real.offsets[cut]));
}

std::string dedup_overlap_tail(std::string_view text, std::string_view after) {
  if (after.empty() || text.empty()) return std::string(text);
  const Decoded real(text);
  const std::u32string norm_text = normalize32(real.chars);
  const std::u32string norm_after = normalize32(utf8::decode(after));

  const std::u32string_view tail = last_n(norm_text, kOverlapWindow);
  const std::u32string_view head = first_n(norm_after, kOverlapWindow);
  std::size_t walk_end = real.size();
  std::size_t k = overlap32(tail, head);
  if (k < kMinOverlap) {
    // Here marks can stand on both sides of the join, so they are dropped from the end of the text
    // and from the start of what follows.
    k = overlap32(drop_trailing_space_punct(tail), drop_leading_space_punct(head));
    if (k < kMinOverlap) return std::string(text);
    // The repeat sits before the text's own closing marks, so those go with it.
    walk_end = drop_trailing_space_punct(real.chars).size();
    if (walk_end == 0) return std::string(text);
  }

  // For "下午三点开会。" before "开会的时候", the second search gives k = 2 and walk_end = 6, so the cut falls
  // at 4 and "下午三点" is kept.
  const std::size_t cut = walk_backward(real, walk_end, k);
  const std::u32string_view kept = std::u32string_view(real.chars).substr(0, cut);
  if (is_blank_or_marks(kept)) return std::string(text);
  return std::string(text.substr(0, real.offsets[cut]));
}

std::string polish_context_boundary(std::optional<std::string_view> before, std::string_view text,
                                    std::optional<std::string_view> after) {
  const Decoded real(text);
  if (is_blank(real.chars)) return std::string(text);

  // Connectives: a stuttered one ("并并且"), or one that repeats the word right before the caret.
  std::size_t start = 0;  // first scalar of the text kept after the connective step
  bool continues_before = false;
  std::size_t lead = 0;
  while (lead < real.size() && is_space(real.chars[lead])) ++lead;
  // The blank check above guarantees a non-space scalar, so lead is a valid index here.
  const char32_t first = real.chars[lead];
  if (in(kConnectives, first)) {
    if (lead + 1 < real.size() && real.chars[lead + 1] == first) {
      // Skips the leading white space together with the first connective: "并并且" becomes "并且".
      start = lead + 1;
    } else if (before && last_non_space(utf8::decode(*before)) == first) {
      start = lead + 1;
      continues_before = true;
    }
  }
  const std::string_view current = text.substr(real.offsets[start]);
  const std::u32string_view chars = std::u32string_view(real.chars).substr(start);

  if (after) {
    const std::u32string after_chars = utf8::decode(*after);
    const std::optional<char32_t> next = first_non_space(after_chars);
    // Known text after the caret, even when it is blank, ends the work in this branch; the comma
    // step further down is reached only when `after` is unknown.
    if (!next || is_blank(chars)) return std::string(current);
    // Before a Latin letter or a digit, for example, the sentence mark stays.
    if (!is_cjk_ideograph(*next) && !in(kContinuingMarks, *next)) return std::string(current);
    std::size_t end = real.size();
    while (end > start && is_space(real.chars[end - 1])) --end;
    while (end > start && in(kSentenceMarks, real.chars[end - 1])) --end;
    // "我们先吃饭。" in front of "再去" loses its 。 and any white space after it, so the sentence runs on.
    return std::string(text.substr(real.offsets[start], real.offsets[end] - real.offsets[start]));
  }

  // A text that continues the connective before the caret is the same clause: no comma.
  if (before && !continues_before) {
    const std::optional<char32_t> prev = last_non_space(utf8::decode(*before));
    const std::optional<char32_t> next = first_non_space(chars);
    // With "今天很冷" before the caret, "明天更冷" becomes "，明天更冷". A mark, letter or digit on either side
    // of the join means no comma.
    if (prev && next && is_cjk_ideograph(*prev) && is_cjk_ideograph(*next)) {
      std::string out(kBoundaryComma);
      out += utf8::trim_start(current);
      return out;
    }
  }
  return std::string(current);
}

std::string polish_terminal_punctuation(std::string_view text, InsertKind kind) {
  const std::string_view trimmed = utf8::trim(text);
  // A line feed marks text laid out by the speaker; its endings are theirs.
  if (trimmed.empty() || text.find('\n') != std::string_view::npos) return std::string(text);
  const std::u32string chars = utf8::decode(trimmed);

  if (chars.back() == U'。') {
    const std::u32string_view rest = std::u32string_view(chars).substr(0, chars.size() - 1);
    const bool has_sentence_mark =
        std::any_of(rest.begin(), rest.end(), [](char32_t c) { return in(kSentenceMarks, c); });
    // The length is taken without the 。, so up to 23 scalars count as short: "好的。" becomes "好的".
    // An earlier sentence mark, as in "好的！走吧。", keeps the ending. This step comes before the kind
    // is looked at, so it applies to fragments too.
    if (!is_blank(rest) && rest.size() < kShortSentence && !has_sentence_mark) {
      return std::string(trimmed.substr(0, trimmed.size() - kFullStop.size()));
    }
    return std::string(text);
  }
  if (kind == InsertKind::Fragment) return std::string(text);

  const bool has_ideograph = std::any_of(chars.begin(), chars.end(), is_cjk_ideograph);
  // The 24-scalar minimum matches the limit above: a text that gains 。 here has at least 24
  // scalars before it, so a second pass does not take the mark away again. Returned text is
  // trimmed when the ending changes and untouched otherwise.
  if (chars.size() >= kShortSentence && !in(kFinalMarks, chars.back()) &&
      !contains_question_word(trimmed) && has_ideograph) {
    std::string out(trimmed);
    out += kFullStop;
    return out;
  }
  return std::string(text);
}

}  // namespace voxella::core
