/*
 * Works on a text in two passes and also gathers the hotword terms of a domain. The first pass
 * matches spelling: direct aliases are replaced by their terms, the others become candidates. The
 * second pass compares pinyin syllables and adds more candidates. It has to run second, because it
 * reads the replaced text and the earlier candidates from the AliasPromptResult that both passes
 * share. Both keep string views into the service's entries, so the service must stay unchanged
 * during a call.
 */
#include "dictionary_oracle.h"

#include <algorithm>
#include <bitset>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/refine/table_pinyin_converter.h"

namespace voxella::core::oracle {
namespace {

constexpr std::size_t kMinAliasChars = 2;
constexpr std::size_t kMaxHomophoneTextChars = 300;
constexpr std::size_t kMinHomophoneSyllables = 2;
constexpr float kHomophoneThreshold = 0.82F;
constexpr float kEqualSyllableScore = 1.0F;
constexpr float kEqualPartScore = 0.5F;
constexpr float kFuzzyPartScore = 0.3F;

// Two spellings that count as close, tried in both directions, so {"zh", "z"} also covers z
// against zh. Whole parts are compared, not prefixes: "iang" and "ang" stand in separate rows and
// do not match each other.
struct FuzzyPair {
  std::string_view a;
  std::string_view b;
};
constexpr FuzzyPair kFuzzyInitials[] = {{"zh", "z"}, {"ch", "c"}, {"sh", "s"}, {"n", "l"}};
constexpr FuzzyPair kFuzzyFinals[] = {{"iang", "ian"}, {"uang", "uan"}, {"ueng", "uen"},
                                      {"ang", "an"},   {"eng", "en"},   {"ing", "in"}};

struct CjkRange {
  char32_t first;
  char32_t last;
};
constexpr CjkRange kCjkRanges[] = {{0x2E80, 0x2EFF}, {0x3000, 0x303F}, {0x3400, 0x4DBF},
                                   {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0xFF00, 0xFFEF}};

bool has_layer(const DictEntry& e, std::string_view layer) {
  return std::find(e.layer.begin(), e.layer.end(), layer) != e.layer.end();
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool has_ascii_letter(std::string_view s) { return std::any_of(s.begin(), s.end(), is_ascii_letter); }

// Decodes scalar by scalar, with next_scalar moving pos on, because the ranges hold code points
// and not bytes. One hit is enough, so "微信App" counts as CJK; an empty string does not.
bool has_cjk(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = base::utf8::next_scalar(s, pos);
    for (const auto& r : kCjkRanges) {
      if (c >= r.first && c <= r.last) return true;
    }
  }
  return false;
}

// The text being worked on with an A–Z-folded copy (same byte offsets) and the set of its byte
// pairs, so the thousands of aliases that cannot occur are dismissed without a search.
class ScanText {
 public:
  explicit ScanText(std::string text) : text_(std::move(text)) { refresh(); }

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

  void replace(std::string text) {
    text_ = std::move(text);
    refresh();
  }

  // Start offsets of `alias`: for aliases with ASCII letters folded and on character boundaries,
  // otherwise exact; left to right, non-overlapping.
  std::vector<std::size_t> find(std::string_view alias) const {
    std::vector<std::size_t> found;
    // A missing first pair proves the alias absent; a present one proves nothing and only leads on
    // to the real search. The size test must come first, since pair_of reads two bytes.
    if (alias.size() < 2 || alias.size() > text_.size() || !pairs_.test(pair_of(alias[0], alias[1]))) return found;
    if (!has_ascii_letter(alias)) {
      for (std::size_t pos = text_.find(alias); pos != std::string::npos; pos = text_.find(alias, pos + alias.size())) {
        found.push_back(pos);
      }
      return found;
    }
    const std::string folded_alias = base::ascii_lower(alias);
    std::size_t pos = folded_.find(folded_alias);
    while (pos != std::string::npos) {
      // Offsets found in folded_ are valid in text_ because folding keeps the length. Looking for
      // "e\xCC" in "e\xCC\x81" gives end = 2, where \x81 continues a character, so the hit is
      // refused and the search resumes one byte further on.
      const std::size_t end = pos + alias.size();
      if (!is_continuation(text_[pos]) && (end == text_.size() || !is_continuation(text_[end]))) {
        found.push_back(pos);
        pos = folded_.find(folded_alias, end);
      } else {
        pos = folded_.find(folded_alias, pos + 1);
      }
    }
    return found;
  }

 private:
  // Packs two folded bytes into one index, the first in the high half: 'A' and 'b' give 0x6162.
  // The unsigned casts keep bytes from 0x80 up from turning negative, so the index stays within
  // the 65536 bits of pairs_.
  static std::size_t pair_of(char a, char b) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(base::ascii_lower(a))) << 8) |
           static_cast<unsigned char>(base::ascii_lower(b));
  }
  // Has to follow every change of text_, since find reads all three members together. The bound is
  // written i + 1 < size because size - 1 would wrap around for an empty text.
  void refresh() {
    folded_ = base::ascii_lower(text_);
    pairs_.reset();
    for (std::size_t i = 0; i + 1 < text_.size(); ++i) pairs_.set(pair_of(folded_[i], folded_[i + 1]));
  }

  std::string text_;
  std::string folded_;
  std::bitset<65536> pairs_;
};

// Chooses between replacing and merely proposing. "weixin" for 微信 is direct because the term is
// CJK, "github" for GitHub because only case differs, "12306" because it has no ASCII letter. "get
// hub" for GitHub meets none of these and becomes a candidate.
bool is_direct(std::string_view alias, std::string_view term) {
  return has_cjk(alias) || has_cjk(term) || base::ascii_iequals(alias, term) || !has_ascii_letter(alias);
}

struct AliasPair {
  std::string_view alias;  // into the service's entries, which outlive the call
  std::string_view term;
  std::size_t alias_chars = 0;
};

std::vector<AliasPair> direct_pairs(const std::vector<const DictEntry*>& entries) {
  std::vector<AliasPair> pairs;
  std::unordered_set<std::string_view> taken;
  for (const DictEntry* e : entries) {
    if (!has_layer(*e, kNormalizeLayer)) continue;
    const std::string_view term = base::utf8::trim(e->term);
    for (const auto& raw : e->aliases) {
      const std::string_view alias = base::utf8::trim(raw);
      if (alias.empty() || term.empty() || alias == term) continue;
      const std::size_t chars = base::utf8::count_scalars(alias);
      // The first entry to get this far claims the alias: with "yuyin" under both 语音 and 玉音, the
      // earlier entry's term is used. Aliases that are too short or equal to their own term claim
      // nothing.
      if (chars < kMinAliasChars || !taken.insert(alias).second) continue;
      pairs.push_back({alias, term, chars});
    }
  }
  // Longer aliases go first so that a shorter one cannot break them up: "AB" handled before "ABC"
  // would eat the start of "ABC". The stable sort leaves aliases of equal length in entry order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const AliasPair& a, const AliasPair& b) { return a.alias_chars > b.alias_chars; });
  return pairs;
}

void run_phase_one(const std::vector<const DictEntry*>& entries, AliasPromptResult& result) {
  ScanText scan(std::move(result.text));
  for (const auto& pair : direct_pairs(entries)) {
    const auto found = scan.find(pair.alias);
    if (found.empty()) continue;
    const std::string& text = scan.text();
    if (!is_direct(pair.alias, pair.term)) {
      // Copies the spelling from the text, not from the alias. The alias's byte length fits
      // because a match can differ from it only in ASCII case.
      result.candidates.push_back({text.substr(found.front(), pair.alias.size()), std::string(pair.term)});
      continue;
    }
    // Built in a separate string because text refers to scan's own buffer, which replace
    // overwrites. Later pairs then search the changed text, inserted terms included.
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at : found) {
      replaced.append(text, from, at - from);
      replaced += pair.term;
      from = at + pair.alias.size();
    }
    replaced.append(text, from, std::string::npos);
    scan.replace(std::move(replaced));
    result.replacement_count += found.size();
  }
  result.text = scan.take();
}

bool is_fuzzy(const FuzzyPair* begin, const FuzzyPair* end, std::string_view a, std::string_view b) {
  return std::any_of(begin, end, [&](const FuzzyPair& p) { return (p.a == a && p.b == b) || (p.a == b && p.b == a); });
}

float part_score(std::string_view a, std::string_view b, const FuzzyPair* begin, const FuzzyPair* end) {
  if (a == b) return kEqualPartScore;
  return is_fuzzy(begin, end, a, b) ? kFuzzyPartScore : 0.0F;
}

// A syllable with its parts, split once per call instead of once per comparison.
struct SplitSyllable {
  std::string_view whole;
  std::string_view initial;
  std::string_view final_;
};

SplitSyllable split(std::string_view syllable) {
  const auto [initial, final_] = core::split_pinyin_syllable(syllable);
  return {syllable, initial, final_};
}

// Ranges from 0 to 1. Against zhang, zang scores 0.3 + 0.5 = 0.8 and zan 0.3 + 0.3 = 0.6; la
// against le scores 0.5 + 0.
float syllable_score(const SplitSyllable& window, const SplitSyllable& alias) {
  if (window.whole == alias.whole) return kEqualSyllableScore;
  return part_score(window.initial, alias.initial, std::begin(kFuzzyInitials), std::end(kFuzzyInitials)) +
         part_score(window.final_, alias.final_, std::begin(kFuzzyFinals), std::end(kFuzzyFinals));
}

struct ScoredCandidate {
  model::DictionaryAliasCandidate candidate;
  float score = 0;
};

void run_phase_two(const DictionaryService& service, const std::vector<const DictEntry*>& entries,
                   AliasPromptResult& result) {
  if (service.homophone_aliases.empty()) return;
  const std::string& text = result.text;
  // Character start offsets (one past the last as well) and each character's syllable.
  std::vector<std::size_t> starts;
  std::vector<std::optional<SplitSyllable>> syllables;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    const auto read = table_pinyin(base::utf8::next_scalar(text, pos));
    syllables.push_back(read ? std::optional<SplitSyllable>(split(*read)) : std::nullopt);
    // Checked after the push, so 300 characters pass and the 301st ends the phase with phase one's
    // result untouched. Characters are counted after phase one's replacements.
    if (syllables.size() > kMaxHomophoneTextChars) return;
  }
  const std::size_t n = syllables.size();
  if (n == 0) return;
  // Gives starts n + 1 entries, so starts[v + u] is valid even for the window that ends the text.
  starts.push_back(text.size());

  struct HomophonePair {
    std::string_view alias;
    std::string_view term;
    const std::vector<std::string>* syllables;
  };
  std::vector<HomophonePair> pairs;
  // Keyed on alias and term together, so an alias listed under two terms is tried for both, unlike
  // in phase one. Repeats of the same entry are dropped.
  std::set<std::pair<std::string_view, std::string_view>> taken;
  for (const DictEntry* e : entries) {
    if (!has_layer(*e, kNormalizeLayer)) continue;
    const std::string_view term = base::utf8::trim(e->term);
    if (term.empty()) continue;
    for (const auto& raw : e->aliases) {
      const std::string_view alias = base::utf8::trim(raw);
      if (alias == term) continue;
      const auto it = service.homophone_aliases.find(alias);
      if (it == service.homophone_aliases.end() || !taken.emplace(alias, term).second) continue;
      pairs.push_back({alias, term, &it->second});
    }
  }
  if (pairs.empty()) return;

  // Seeded with phase one's candidates so that the same text and term are not proposed twice.
  std::set<std::pair<std::string, std::string>> proposed;
  for (const auto& c : result.candidates) proposed.emplace(c.alias, c.term);

  std::vector<ScoredCandidate> found;
  std::vector<SplitSyllable> s;
  for (const auto& pair : pairs) {
    s.clear();
    for (const auto& syllable : *pair.syllables) s.push_back(split(syllable));
    const std::size_t u = s.size();
    if (u < kMinHomophoneSyllables || u > n) continue;
    const float uf = static_cast<float>(u);
    float best = -1.0F;
    std::string_view best_text;
    for (std::size_t v = 0; v + u <= n; ++v) {
      float sum = 0.0F;
      bool abandoned = false;
      for (std::size_t k = 0; k < u; ++k) {
        const auto& w = syllables[v + k];
        if (!w) {
          abandoned = true;
          break;
        }
        sum += syllable_score(*w, s[k]);
        // Assumes a full 1.0 for each syllable still to come and gives up if even that falls
        // short. With two syllables, a first score of 0.6 allows at most (0.6 + 1) / 2 = 0.8,
        // below 0.82.
        if ((sum + static_cast<float>(u - k - 1)) / uf < kHomophoneThreshold) {
          abandoned = true;
          break;
        }
      }
      if (abandoned) continue;
      const float score = sum / uf;
      if (score < kHomophoneThreshold || score <= best) continue;
      const std::string_view window(text.data() + starts[v], starts[v + u] - starts[v]);
      // Skipped before best is updated, so an exact alias or term in the text does not hide a
      // lower-scoring window elsewhere.
      if (window == pair.alias || window == pair.term) continue;
      best = score;
      best_text = window;
    }
    if (best < 0) continue;
    if (!proposed.emplace(std::string(best_text), std::string(pair.term)).second) continue;
    found.push_back({{std::string(best_text), std::string(pair.term)}, best});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
  for (auto& f : found) result.candidates.push_back(std::move(f.candidate));
}

}  // namespace

// Compares terms untrimmed and keeps the order of entries_for_scope. The set is needed because an
// entry can be listed once per partition it belongs to.
std::vector<std::string> collect_scope_hotwords(const DictionaryService& service, model::Domain domain) {
  std::vector<std::string> terms;
  std::unordered_set<std::string_view> seen;
  for (const DictEntry* e : entries_for_scope(service, domain_scope_name(domain))) {
    if (has_layer(*e, kHotwordLayer) && seen.insert(e->term).second) terms.push_back(e->term);
  }
  return terms;
}

AliasPromptResult find_alias_prompt_candidates(const DictionaryService& service, model::Domain domain,
                                               std::string_view text) {
  AliasPromptResult result;
  result.text = std::string(text);
  if (text.empty()) return result;
  const auto entries = entries_for_scope(service, domain_scope_name(domain));
  run_phase_one(entries, result);
  run_phase_two(service, entries, result);
  return result;
}

}  // namespace voxella::core::oracle
