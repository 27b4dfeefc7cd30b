#include "core/refine/dictionary_service.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/config/context_router.h"
#include "core/refine/byte_trie.h"
#include "core/refine/table_pinyin_converter.h"

namespace voxella::core {
namespace {

constexpr std::string_view kStatisticsLine =
    "[dictionary] 初始化: {} 条词条, {} 个 scope 分区, {} 条近音 alias (asr_hotword only)";

constexpr std::size_t kMinAliasChars = 2;
constexpr std::size_t kMaxHomophoneAliasChars = 8;
constexpr std::size_t kMaxHomophoneTextChars = 300;
constexpr std::size_t kMinHomophoneSyllables = 2;
constexpr float kHomophoneThreshold = 0.82F;
constexpr float kEqualSyllableScore = 1.0F;
constexpr float kEqualPartScore = 0.5F;
constexpr float kFuzzyPartScore = 0.3F;

struct FuzzyPair {
  std::string_view a;
  std::string_view b;
};
constexpr FuzzyPair kFuzzyInitials[] = {{"zh", "z"}, {"ch", "c"}, {"sh", "s"}, {"n", "l"}};
constexpr FuzzyPair kFuzzyFinals[] = {{"iang", "ian"}, {"uang", "uan"}, {"ueng", "uen"},
                                      {"ang", "an"},   {"eng", "en"},   {"ing", "in"}};
constexpr std::string_view kTwoLetterInitials[] = {"zh", "ch", "sh"};
constexpr std::string_view kOneLetterInitials = "bcdfghjklmnpqrstwxyz";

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

// The text being worked on with an A–Z-folded copy (same byte offsets), which the alias
// automaton walks.
class ScanText {
 public:
  explicit ScanText(std::string text) : text_(std::move(text)) { refresh(); }

  const std::string& text() const { return text_; }
  const std::string& folded() const { return folded_; }
  std::string take() { return std::move(text_); }

  void replace(std::string text) {
    text_ = std::move(text);
    refresh();
  }

  // Start offsets of `alias`: for aliases with ASCII letters folded and on character boundaries,
  // otherwise exact; left to right, non-overlapping.
  std::vector<std::size_t> find(std::string_view alias) const {
    std::vector<std::size_t> found;
    if (alias.size() < 2 || alias.size() > text_.size()) return found;
    if (!has_ascii_letter(alias)) {
      for (std::size_t pos = text_.find(alias); pos != std::string::npos; pos = text_.find(alias, pos + alias.size())) {
        found.push_back(pos);
      }
      return found;
    }
    const std::string folded_alias = base::ascii_lower(alias);
    std::size_t pos = folded_.find(folded_alias);
    while (pos != std::string::npos) {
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
  void refresh() { folded_ = base::ascii_lower(text_); }

  std::string text_;
  std::string folded_;
};

bool is_direct(std::string_view alias, std::string_view term) {
  return has_cjk(alias) || has_cjk(term) || base::ascii_iequals(alias, term) || !has_ascii_letter(alias);
}


constexpr std::uint32_t kNoPair = 0xFFFFFFFF;
constexpr std::uint32_t kTakenPair = 0xFFFFFFFE;  // while a domain's pairs are gathered
constexpr std::uint32_t kNoClass = 0;             // a syllable no homophone alias has, or none

struct AliasPair {
  std::string_view alias;  // into the service's entries, which live as long as the lookup
  std::string_view term;
  std::size_t alias_chars = 0;
  bool direct = false;
  std::uint32_t alias_id = 0;
};

struct HomophonePair {
  std::string_view alias;
  std::string_view term;
  const std::vector<std::string>* syllables;
};

bool is_fuzzy(const FuzzyPair* begin, const FuzzyPair* end, std::string_view a, std::string_view b) {
  return std::any_of(begin, end, [&](const FuzzyPair& p) { return (p.a == a && p.b == b) || (p.a == b && p.b == a); });
}

float part_score(std::string_view a, std::string_view b, const FuzzyPair* begin, const FuzzyPair* end) {
  if (a == b) return kEqualPartScore;
  return is_fuzzy(begin, end, a, b) ? kFuzzyPartScore : 0.0F;
}

// Two parts score above zero exactly when they are equal or a fuzzy pair; the pairs of each table
// are disjoint, so "equal or fuzzy" is an equivalence whose class a part's representative names.
constexpr bool pairs_disjoint(const FuzzyPair* begin, const FuzzyPair* end) {
  for (const FuzzyPair* p = begin; p != end; ++p) {
    for (const FuzzyPair* q = p + 1; q != end; ++q) {
      if (p->a == q->a || p->a == q->b || p->b == q->a || p->b == q->b) return false;
    }
  }
  return true;
}
static_assert(pairs_disjoint(std::begin(kFuzzyInitials), std::end(kFuzzyInitials)));
static_assert(pairs_disjoint(std::begin(kFuzzyFinals), std::end(kFuzzyFinals)));

std::string_view representative(std::string_view part, const FuzzyPair* begin, const FuzzyPair* end) {
  for (const FuzzyPair* p = begin; p != end; ++p) {
    if (part == p->a || part == p->b) return p->b;
  }
  return part;
}

// A syllable with its parts, split once per call instead of once per comparison.
struct SplitSyllable {
  std::string_view whole;
  std::string_view initial;
  std::string_view final_;
};

SplitSyllable split(std::string_view syllable) {
  const auto [initial, final_] = split_pinyin_syllable(syllable);
  return {syllable, initial, final_};
}

// The class key of a syllable: two syllables score at least 0.6 exactly when their keys are equal.
std::string syllable_class_key(const SplitSyllable& s) {
  std::string key(representative(s.initial, std::begin(kFuzzyInitials), std::end(kFuzzyInitials)));
  key += '|';
  key += representative(s.final_, std::begin(kFuzzyFinals), std::end(kFuzzyFinals));
  return key;
}

float syllable_score(const SplitSyllable& window, const SplitSyllable& alias) {
  if (window.whole == alias.whole) return kEqualSyllableScore;
  return part_score(window.initial, alias.initial, std::begin(kFuzzyInitials), std::end(kFuzzyInitials)) +
         part_score(window.final_, alias.final_, std::begin(kFuzzyFinals), std::end(kFuzzyFinals));
}

// How many syllables of a u-syllable window may fall outside their alias syllable's class and the
// window still reach the threshold: such a syllable scores at most one equal part (0.5), so each
// costs at least 0.5 of the (1 − 0.82)·u the window may lose.
std::size_t max_class_misses(std::size_t u) {
  const double allowed = (1.0 - static_cast<double>(kHomophoneThreshold)) * static_cast<double>(u);
  const double per_miss = static_cast<double>(kEqualSyllableScore - kEqualPartScore);
  return static_cast<std::size_t>(std::floor(allowed / per_miss + 1e-9));
}

// The homophone aliases by pairs of their syllables' classes. A window that can reach the
// threshold has at most max_class_misses(u) syllables outside their class, so when the alias is
// cut into that many plus one disjoint adjacent pairs, one pair matches on classes; an alias too
// short for that (three syllables, one miss) is filed under every pair of its positions, two of
// which match. Looking up the text's pairs then finds every window worth scoring, each in a few
// hash look-ups whatever the number of aliases.
class SyllablePairIndex {
 public:
  SyllablePairIndex() = default;

  explicit SyllablePairIndex(const std::vector<const std::vector<std::string>*>& aliases) {
    struct Filed {
      std::uint64_t key;
      std::uint32_t homophone;
      std::uint8_t offset;
    };
    std::vector<Filed> filed;
    std::vector<std::uint32_t> classes;
    syllable_counts_.reserve(aliases.size());
    for (std::uint32_t h = 0; h < aliases.size(); ++h) {
      const auto& syllables = *aliases[h];
      syllable_counts_.push_back(static_cast<std::uint8_t>(syllables.size()));
      classes.clear();
      for (const auto& s : syllables) {
        const auto [it, added] =
            class_ids_.try_emplace(syllable_class_key(split(s)), static_cast<std::uint32_t>(class_ids_.size() + 1));
        classes.push_back(it->second);
      }
      const std::size_t u = classes.size();
      if (u < kMinHomophoneSyllables) continue;
      auto file = [&](std::size_t i, std::size_t j) {
        filed.push_back({key(classes[i], classes[j], j - i), h, static_cast<std::uint8_t>(i)});
        gaps_ |= 1U << (j - i);
      };
      const std::size_t misses = max_class_misses(u);
      if (2 * (misses + 1) <= u) {
        for (std::size_t b = 0; b <= misses; ++b) file(2 * b, 2 * b + 1);
      } else {
        for (std::size_t i = 0; i < u; ++i) {
          for (std::size_t j = i + 1; j < u; ++j) file(i, j);
        }
      }
    }
    std::sort(filed.begin(), filed.end(), [](const Filed& a, const Filed& b) { return a.key < b.key; });
    postings_.reserve(filed.size());
    std::size_t keys = 0;
    for (std::size_t i = 0; i < filed.size(); ++i) keys += (i == 0 || filed[i].key != filed[i - 1].key) ? 1 : 0;
    // An open-addressed table at most half full: one probe, one cache line, for most look-ups.
    std::size_t slots = 2;
    while (slots < 2 * keys) slots *= 2;
    slots_.assign(slots, Slot{});
    for (std::size_t i = 0; i < filed.size(); ++i) {
      if (i == 0 || filed[i].key != filed[i - 1].key) {
        std::size_t at = slot_of(filed[i].key);
        while (slots_[at].end != 0) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = {filed[i].key, static_cast<std::uint32_t>(i), 0};
        last_ = at;
      }
      slots_[last_].end = static_cast<std::uint32_t>(i + 1);
      postings_.push_back({filed[i].homophone, filed[i].offset});
    }
  }

  // The class of a text syllable, kNoClass when no alias syllable shares it.
  std::uint32_t class_of(const SplitSyllable& s) const {
    const auto it = class_ids_.find(syllable_class_key(s));
    return it == class_ids_.end() ? kNoClass : it->second;
  }

  // Calls found(homophone, window start) for every window of the text (one class per character)
  // that may score at the threshold; a window may come more than once.
  template <class Found>
  void windows(const std::vector<std::uint32_t>& classes, Found&& found) const {
    const std::size_t n = classes.size();
    for (std::size_t p = 0; p < n; ++p) {
      if (classes[p] == kNoClass) continue;
      for (std::size_t gap = 1; gap < 32 && p + gap < n; ++gap) {
        if ((gaps_ & (1U << gap)) == 0 || classes[p + gap] == kNoClass) continue;
        const Slot* slot = find(key(classes[p], classes[p + gap], gap));
        if (slot == nullptr) continue;
        for (std::uint32_t i = slot->begin; i < slot->end; ++i) {
          const Posting& posting = postings_[i];
          if (posting.offset > p) continue;
          const std::size_t v = p - posting.offset;
          if (v + syllable_counts_[posting.homophone] > n) continue;
          found(posting.homophone, v);
        }
      }
    }
  }

 private:
  struct Posting {
    std::uint32_t homophone;
    std::uint8_t offset;  // of the pair's first syllable in the alias
  };

  // A key's postings: postings_ [begin, end); end 0 marks an empty slot.
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };

  static std::uint64_t key(std::uint32_t a, std::uint32_t b, std::size_t gap) {
    return (static_cast<std::uint64_t>(a) << 35) | (static_cast<std::uint64_t>(b) << 5) | gap;
  }

  std::size_t slot_of(std::uint64_t k) const {
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >> 20) & (slots_.size() - 1);
  }

  const Slot* find(std::uint64_t k) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = slot_of(k);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.end == 0) return nullptr;
      if (slot.key == k) return &slot;
    }
  }

  std::unordered_map<std::string, std::uint32_t> class_ids_;
  std::vector<std::uint8_t> syllable_counts_;
  std::vector<Slot> slots_;
  std::size_t last_ = 0;  // while building: the slot of the key being filled
  std::vector<Posting> postings_;
  std::uint32_t gaps_ = 0;  // bit g: some alias is filed under a pair g syllables apart
};

struct DomainLookup {
  std::vector<std::string> hotwords;
  std::vector<AliasPair> alias_pairs;         // phase 1, longest alias first
  std::vector<std::uint32_t> pair_of_alias;   // alias id → index into alias_pairs, or kNoPair
  std::vector<HomophonePair> homophone_pairs;  // phase 2, in walk order
  // Homophone id h → its pairs: homophone_pair_ids [homophone_pair_begin[h], homophone_pair_begin[h + 1]).
  std::vector<std::uint32_t> homophone_pair_begin;
  std::vector<std::uint32_t> homophone_pair_ids;
};

constexpr model::Domain kDomains[] = {model::Domain::Code, model::Domain::CustomerService, model::Domain::Creative,
                                      model::Domain::General};
constexpr std::size_t kDomainCount = std::size(kDomains);

std::size_t domain_slot(model::Domain domain) { return static_cast<std::size_t>(domain); }

struct ViewPairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

struct DictionaryLookup {
  std::array<DomainLookup, kDomainCount> domains;
  ByteTrie aliases;  // A–Z-folded alias text → alias id
  SyllablePairIndex homophones;
};

namespace {

class LookupBuilder {
 public:
  explicit LookupBuilder(const DictionaryService& service) : service_(service) {
    homophone_ids_.reserve(service.homophone_aliases.size());
    for (const auto& [alias, syllables] : service.homophone_aliases) {
      homophone_ids_.emplace(alias, static_cast<std::uint32_t>(homophone_syllables_.size()));
      homophone_syllables_.push_back(&syllables);
    }
  }

  std::unique_ptr<const DictionaryLookup> build() {
    auto lookup = std::make_unique<DictionaryLookup>();
    // Sized once: the lists of a large dictionary would otherwise be copied as they grow.
    std::size_t aliases = 0;
    for (const auto& [name, list] : service_.partitions) {
      for (const auto& e : list) aliases += e.aliases.size();
    }
    alias_ids_.reserve(aliases);
    keys_.reserve(aliases);
    for (const model::Domain domain : kDomains) {
      const auto entries = entries_for_scope(service_, domain_scope_name(domain));
      DomainLookup& d = lookup->domains[domain_slot(domain)];
      std::size_t domain_aliases = 0;
      for (const DictEntry* e : entries) domain_aliases += e->aliases.size();
      d.alias_pairs.reserve(domain_aliases);
      d.homophone_pairs.reserve(std::min(domain_aliases, homophone_syllables_.size()));
      gather_hotwords(entries, d);
      gather_alias_pairs(entries, d);
      gather_homophone_pairs(entries, d);
    }
    for (auto& d : lookup->domains) d.pair_of_alias.resize(alias_ids_.size(), kNoPair);
    lookup->aliases = ByteTrie(std::move(keys_));
    lookup->homophones = SyllablePairIndex(homophone_syllables_);
    return lookup;
  }

 private:
  static void gather_hotwords(const std::vector<const DictEntry*>& entries, DomainLookup& d) {
    std::unordered_set<std::string_view> seen;
    for (const DictEntry* e : entries) {
      if (has_layer(*e, kHotwordLayer) && seen.insert(e->term).second) d.hotwords.push_back(e->term);
    }
  }

  // Phase 1's pairs: the first pair of each alias text wins, whatever its term.
  void gather_alias_pairs(const std::vector<const DictEntry*>& entries, DomainLookup& d) {
    for (const DictEntry* e : entries) {
      if (!has_layer(*e, kNormalizeLayer)) continue;
      const std::string_view term = base::utf8::trim(e->term);
      for (const auto& raw : e->aliases) {
        const std::string_view alias = base::utf8::trim(raw);
        if (alias.empty() || term.empty() || alias == term) continue;
        const std::size_t chars = base::utf8::count_scalars(alias);
        if (chars < kMinAliasChars) continue;
        const std::uint32_t id = alias_id(alias);
        if (id >= d.pair_of_alias.size()) d.pair_of_alias.resize(id + 1, kNoPair);
        if (d.pair_of_alias[id] != kNoPair) continue;
        d.pair_of_alias[id] = kTakenPair;
        d.alias_pairs.push_back({alias, term, chars, is_direct(alias, term), id});
      }
    }
    std::stable_sort(d.alias_pairs.begin(), d.alias_pairs.end(),
                     [](const AliasPair& a, const AliasPair& b) { return a.alias_chars > b.alias_chars; });
    for (std::uint32_t rank = 0; rank < d.alias_pairs.size(); ++rank) d.pair_of_alias[d.alias_pairs[rank].alias_id] = rank;
  }

  // Phase 2's pairs: every (alias, term) once, the alias a key of the homophone index.
  void gather_homophone_pairs(const std::vector<const DictEntry*>& entries, DomainLookup& d) const {
    std::unordered_set<std::pair<std::string_view, std::string_view>, ViewPairHash> taken;
    std::vector<std::uint32_t> homophone_of_pair;
    for (const DictEntry* e : entries) {
      if (!has_layer(*e, kNormalizeLayer)) continue;
      const std::string_view term = base::utf8::trim(e->term);
      if (term.empty()) continue;
      for (const auto& raw : e->aliases) {
        const std::string_view alias = base::utf8::trim(raw);
        if (alias == term) continue;
        const auto it = homophone_ids_.find(alias);
        if (it == homophone_ids_.end() || !taken.emplace(alias, term).second) continue;
        d.homophone_pairs.push_back({alias, term, homophone_syllables_[it->second]});
        homophone_of_pair.push_back(it->second);
      }
    }
    d.homophone_pair_begin.assign(homophone_syllables_.size() + 1, 0);
    for (const std::uint32_t h : homophone_of_pair) ++d.homophone_pair_begin[h + 1];
    for (std::size_t h = 0; h < homophone_syllables_.size(); ++h) {
      d.homophone_pair_begin[h + 1] += d.homophone_pair_begin[h];
    }
    d.homophone_pair_ids.resize(homophone_of_pair.size());
    std::vector<std::uint32_t> fill(d.homophone_pair_begin.begin(), d.homophone_pair_begin.end() - 1);
    for (std::uint32_t pair = 0; pair < homophone_of_pair.size(); ++pair) {
      d.homophone_pair_ids[fill[homophone_of_pair[pair]]++] = pair;
    }
  }

  std::uint32_t alias_id(std::string_view alias) {
    const auto [it, added] = alias_ids_.try_emplace(alias, static_cast<std::uint32_t>(alias_ids_.size()));
    if (added) keys_.push_back({base::ascii_lower(alias), it->second});
    return it->second;
  }

  const DictionaryService& service_;
  std::unordered_map<std::string_view, std::uint32_t> alias_ids_;
  std::vector<ByteTrie::Key> keys_;
  std::unordered_map<std::string_view, std::uint32_t> homophone_ids_;
  std::vector<const std::vector<std::string>*> homophone_syllables_;
};

// The phase-1 pairs whose alias occurs in the text (folded, anywhere), ranks from `first` on, in
// rank order. The exact search of each then decides.
std::vector<std::uint32_t> occurring_pairs(const DictionaryLookup& lookup, const DomainLookup& d,
                                           const std::string& folded, std::uint32_t first) {
  std::vector<std::uint32_t> ranks;
  for (std::size_t pos = 0; pos < folded.size(); ++pos) {
    lookup.aliases.keys_at(folded, pos, [&](std::uint32_t id) {
      const std::uint32_t rank = d.pair_of_alias[id];
      if (rank != kNoPair && rank >= first) ranks.push_back(rank);
    });
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

void run_phase_one(const DictionaryLookup& lookup, const DomainLookup& d, AliasPromptResult& result) {
  if (d.alias_pairs.empty()) return;
  ScanText scan(std::move(result.text));
  std::vector<std::uint32_t> ranks = occurring_pairs(lookup, d, scan.folded(), 0);
  // Pairs run in rank order against the text the earlier ones left; a replacement changes the
  // text, so the pairs after it are looked up again.
  for (std::size_t next = 0; next < ranks.size();) {
    const std::uint32_t rank = ranks[next++];
    const AliasPair& pair = d.alias_pairs[rank];
    const auto found = scan.find(pair.alias);
    if (found.empty()) continue;
    const std::string& text = scan.text();
    if (!pair.direct) {
      result.candidates.push_back({text.substr(found.front(), pair.alias.size()), std::string(pair.term)});
      continue;
    }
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
    ranks = occurring_pairs(lookup, d, scan.folded(), rank + 1);
    next = 0;
  }
  result.text = scan.take();
}

struct ScoredCandidate {
  model::DictionaryAliasCandidate candidate;
  float score = 0;
};

// The window's score when it reaches the threshold; scored syllable by syllable and abandoned as
// soon as even perfect remaining syllables cannot reach it.
std::optional<float> window_score(const std::vector<std::optional<SplitSyllable>>& syllables, std::size_t v,
                                  const std::vector<SplitSyllable>& s) {
  const std::size_t u = s.size();
  const float uf = static_cast<float>(u);
  float sum = 0.0F;
  for (std::size_t k = 0; k < u; ++k) {
    const auto& w = syllables[v + k];
    if (!w) return std::nullopt;
    sum += syllable_score(*w, s[k]);
    if ((sum + static_cast<float>(u - k - 1)) / uf < kHomophoneThreshold) return std::nullopt;
  }
  const float score = sum / uf;
  if (score < kHomophoneThreshold) return std::nullopt;
  return score;
}

void run_phase_two(const DictionaryService& service, const DictionaryLookup& lookup, const DomainLookup& d,
                   AliasPromptResult& result) {
  if (service.homophone_aliases.empty()) return;
  const std::string& text = result.text;
  // Character start offsets (one past the last as well), each character's syllable and class.
  std::vector<std::size_t> starts;
  std::vector<std::optional<SplitSyllable>> syllables;
  std::vector<std::uint32_t> classes;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    const auto read = table_pinyin(base::utf8::next_scalar(text, pos));
    syllables.push_back(read ? std::optional<SplitSyllable>(split(*read)) : std::nullopt);
    classes.push_back(read ? lookup.homophones.class_of(*syllables.back()) : kNoClass);
    if (syllables.size() > kMaxHomophoneTextChars) return;
  }
  const std::size_t n = syllables.size();
  if (n == 0 || d.homophone_pairs.empty()) return;
  starts.push_back(text.size());

  // The windows worth scoring, as (pair, start), in the walk order of the pairs and left to right.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;
  lookup.homophones.windows(classes, [&](std::uint32_t h, std::size_t v) {
    for (std::uint32_t i = d.homophone_pair_begin[h]; i < d.homophone_pair_begin[h + 1]; ++i) {
      windows.emplace_back(d.homophone_pair_ids[i], static_cast<std::uint32_t>(v));
    }
  });
  if (windows.empty()) return;
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());

  std::set<std::pair<std::string, std::string>> proposed;
  for (const auto& c : result.candidates) proposed.emplace(c.alias, c.term);

  std::vector<ScoredCandidate> found;
  std::vector<SplitSyllable> s;
  for (std::size_t i = 0; i < windows.size();) {
    const HomophonePair& pair = d.homophone_pairs[windows[i].first];
    s.clear();
    for (const auto& syllable : *pair.syllables) s.push_back(split(syllable));
    float best = -1.0F;
    std::string_view best_text;
    const std::uint32_t pair_index = windows[i].first;
    for (; i < windows.size() && windows[i].first == pair_index; ++i) {
      const std::size_t v = windows[i].second;
      const auto score = window_score(syllables, v, s);
      if (!score || *score <= best) continue;
      const std::string_view window(text.data() + starts[v], starts[v + s.size()] - starts[v]);
      if (window == pair.alias || window == pair.term) continue;
      best = *score;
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

DictionaryService::DictionaryService() = default;
DictionaryService::~DictionaryService() = default;
DictionaryService::DictionaryService(DictionaryService&&) noexcept = default;
DictionaryService& DictionaryService::operator=(DictionaryService&&) noexcept = default;

DictionaryService build_dictionary_service(std::vector<DictEntry> entries) {
  static const TablePinyinConverter converter;
  return build_dictionary_service(std::move(entries), converter);
}

DictionaryService build_dictionary_service(std::vector<DictEntry> entries, const PinyinConverter& pinyin) {
  DictionaryService service;
  for (const auto& e : entries) {
    if (!has_layer(e, kNormalizeLayer)) continue;
    for (const auto& raw : e.aliases) {
      const std::string_view alias = base::utf8::trim(raw);
      const std::size_t chars = base::utf8::count_scalars(alias);
      if (chars < kMinAliasChars || chars > kMaxHomophoneAliasChars) continue;
      // One descent of the tree: the place found is the hint of the insertion.
      const auto at = service.homophone_aliases.lower_bound(alias);
      if (at != service.homophone_aliases.end() && at->first == alias) continue;
      std::vector<std::string> syllables;
      syllables.reserve(chars);
      for (std::size_t pos = 0; pos < alias.size();) {
        auto s = pinyin.syllable(base::utf8::next_scalar(alias, pos));
        if (!s) break;
        syllables.push_back(std::move(*s));
      }
      if (syllables.size() != chars) continue;
      service.homophone_aliases.emplace_hint(at, std::string(alias), std::move(syllables));
    }
  }
  const std::size_t count = entries.size();
  for (auto& e : entries) {
    if (e.scope.empty()) {
      service.partitions[std::string(kAllScope)].push_back(std::move(e));
      continue;
    }
    // The last scope takes the entry itself; the others get copies.
    for (std::size_t i = 0; i + 1 < e.scope.size(); ++i) service.partitions[lower_case(e.scope[i])].push_back(e);
    std::string last = lower_case(e.scope.back());
    service.partitions[std::move(last)].push_back(std::move(e));
  }
  service.lookup = LookupBuilder(service).build();
  base::log_linef(kStatisticsLine, count, service.partitions.size(), service.homophone_aliases.size());
  return service;
}

std::string_view domain_scope_name(model::Domain domain) {
  switch (domain) {
    case model::Domain::Code:
      return "code";
    case model::Domain::CustomerService:
      return "customer_service";
    case model::Domain::Creative:
      return "creative";
    case model::Domain::General:
      break;
  }
  return kGeneralScope;
}

std::vector<const DictEntry*> entries_for_scope(const DictionaryService& service, std::string_view scope) {
  std::vector<const DictEntry*> out;
  auto append = [&](std::string_view name) {
    const auto it = service.partitions.find(name);
    if (it == service.partitions.end()) return;
    for (const auto& e : it->second) out.push_back(&e);
  };
  append(scope);
  if (scope != kAllScope) append(kAllScope);
  if (scope != kGeneralScope) return out;
  // Every partition holds its own copies and each is walked once, so no stored copy can already
  // be in the list: nothing needs skipping.
  for (const auto& [name, list] : service.partitions) {
    if (name == kGeneralScope || name == kAllScope) continue;
    for (const auto& e : list) out.push_back(&e);
  }
  return out;
}

std::vector<std::string> collect_scope_hotwords(const DictionaryService& service, model::Domain domain) {
  if (!service.lookup) return {};
  return service.lookup->domains[domain_slot(domain)].hotwords;
}

AliasPromptResult find_alias_prompt_candidates(const DictionaryService& service, model::Domain domain,
                                               std::string_view text) {
  AliasPromptResult result;
  result.text = std::string(text);
  if (text.empty() || !service.lookup) return result;
  const DictionaryLookup& lookup = *service.lookup;
  const DomainLookup& d = lookup.domains[domain_slot(domain)];
  run_phase_one(lookup, d, result);
  run_phase_two(service, lookup, d, result);
  return result;
}

std::pair<std::string_view, std::string_view> split_pinyin_syllable(std::string_view syllable) {
  if (syllable.empty()) return {};
  for (std::string_view two : kTwoLetterInitials) {
    if (syllable.size() >= two.size() && syllable.substr(0, two.size()) == two) {
      return {syllable.substr(0, two.size()), syllable.substr(two.size())};
    }
  }
  if (kOneLetterInitials.find(syllable.front()) != std::string_view::npos) {
    return {syllable.substr(0, 1), syllable.substr(1)};
  }
  return {std::string_view{}, syllable};
}

SharedDictionary& shared_dictionary() {
  static SharedDictionary shared;
  return shared;
}

base::Result<void> replace_shared_dictionary(SharedDictionary& shared, DictionaryService service) {
  auto guard = shared.write();
  if (!guard) return base::Err(guard.error());
  // Swapped, so the old index is freed after the lock is released, not while readers wait.
  std::swap(**guard, service);
  return base::Ok();
}

std::vector<std::string> shared_scope_hotwords(SharedDictionary& shared, model::Domain domain) {
  auto guard = shared.read();
  if (!guard) return {};
  return collect_scope_hotwords(**guard, domain);
}

AliasPromptResult shared_alias_prompt_candidates(SharedDictionary& shared, model::Domain domain,
                                                 std::string_view text) {
  auto guard = shared.read();
  if (!guard) return AliasPromptResult{std::string(text), {}, 0};
  return find_alias_prompt_candidates(**guard, domain, text);
}

}  // namespace voxella::core
