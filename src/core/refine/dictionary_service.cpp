#include "core/refine/dictionary_service.h"

#include <algorithm>
#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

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

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint32_t kNoPair = kNone;
constexpr std::uint32_t kNoClass = 0;  // a syllable no homophone alias has, or none
constexpr std::uint32_t kNoReading = 0;

// Ids of distinct keys while the index is built: open addressing, at most half full, each slot
// holding its key's id and hash, so a probe reads one flat array and touches a key only when the
// hashes agree.
template <class Key, class Hash>
class Interner {
 public:
  explicit Interner(std::size_t expected = 0) {
    std::size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    slots_.assign(slots, Slot{});
    keys_.reserve(expected);
  }

  std::uint32_t intern(const Key& key) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = Hash{}(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t at = hash & (slots_.size() - 1);
    for (;; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.id == kNone) break;
      if (slot.tag == tag && keys_[slot.id] == key) return slot.id;
    }
    const auto id = static_cast<std::uint32_t>(keys_.size());
    slots_[at] = {id, tag};
    keys_.push_back(key);
    return id;
  }

  std::uint32_t find(const Key& key) const {
    const std::size_t hash = Hash{}(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.id == kNone) return kNone;
      if (slot.tag == tag && keys_[slot.id] == key) return slot.id;
    }
  }

  std::size_t size() const { return keys_.size(); }
  const Key& key(std::uint32_t id) const { return keys_[id]; }

 private:
  struct Slot {
    std::uint32_t id = kNone;
    std::uint32_t tag = 0;  // the hash's high half
  };

  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id == kNone) continue;
      std::size_t at = Hash{}(keys_[slot.id]) & (slots_.size() - 1);
      while (slots_[at].id != kNone) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<Key> keys_;
};

std::size_t mix(std::uint64_t x) {
  x *= 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

struct MixHash {
  std::size_t operator()(std::uint64_t x) const { return mix(x); }
};

using StringIds = Interner<std::string_view, std::hash<std::string_view>>;
using NumberIds = Interner<std::uint64_t, MixHash>;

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
  std::uint32_t homophone = 0;
};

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

// A syllable by numbers: the whole, each part and each part's fuzzy class, and the class of the
// whole, so that scoring a window compares integers. Whole 0 is a character without a reading.
struct SyllableCode {
  std::uint32_t whole = kNoReading;
  std::uint32_t initial = 0;
  std::uint32_t final_ = 0;
  std::uint32_t initial_class = 0;
  std::uint32_t final_class = 0;
  std::uint32_t pair_class = kNoClass;  // the class key of the index; kNoClass when no alias syllable has it
};

// Parts equal score 0.5, a fuzzy pair 0.3 (the same class, other parts), else 0.
float part_score(std::uint32_t a, std::uint32_t b, std::uint32_t a_class, std::uint32_t b_class) {
  if (a == b) return kEqualPartScore;
  return a_class == b_class ? kFuzzyPartScore : 0.0F;
}

float syllable_score(const SyllableCode& window, const SyllableCode& alias) {
  if (window.whole == alias.whole) return kEqualSyllableScore;
  return part_score(window.initial, alias.initial, window.initial_class, alias.initial_class) +
         part_score(window.final_, alias.final_, window.final_class, alias.final_class);
}

// How many syllables of a u-syllable window may fall outside their alias syllable's class and the
// window still reach the threshold: such a syllable scores at most one equal part (0.5), so each
// costs at least 0.5 of the (1 − 0.82)·u the window may lose.
constexpr std::size_t max_class_misses(std::size_t u) {
  const double allowed = (1.0 - static_cast<double>(kHomophoneThreshold)) * static_cast<double>(u);
  const double per_miss = static_cast<double>(kEqualSyllableScore - kEqualPartScore);
  return static_cast<std::size_t>(allowed / per_miss + 1e-9);  // non-negative: truncation is the floor
}

// Aliases of five syllables or more are long enough for their disjoint adjacent pairs.
constexpr bool disjoint_pairs_fit() {
  for (std::size_t u = 5; u <= kMaxHomophoneAliasChars; ++u) {
    if (2 * (max_class_misses(u) + 1) > u) return false;
  }
  return true;
}
static_assert(disjoint_pairs_fit());

// Numbers syllables, their parts and the parts' classes while the index is built.
class SyllableNumbering {
 public:
  SyllableCode code(std::string_view syllable) {
    const std::uint32_t whole = wholes_.intern(syllable);
    if (whole < codes_.size()) return codes_[whole];
    const auto [initial, final_] = split_pinyin_syllable(syllable);
    SyllableCode c;
    c.whole = whole + 1;
    c.initial = initials_.intern(initial);
    c.final_ = finals_.intern(final_);
    c.initial_class = initials_.intern(representative(initial, std::begin(kFuzzyInitials), std::end(kFuzzyInitials)));
    c.final_class = finals_.intern(representative(final_, std::begin(kFuzzyFinals), std::end(kFuzzyFinals)));
    codes_.push_back(c);
    return c;
  }

 private:
  StringIds wholes_;
  StringIds initials_;
  StringIds finals_;
  std::vector<SyllableCode> codes_;  // by whole id − 1
};

struct TableNumbering {
  SyllableNumbering numbering;
  std::vector<SyllableCode> codes;  // by the table's syllable number, 0 without a reading
};

const TableNumbering& table_numbering() {
  static const TableNumbering numbered = [] {
    TableNumbering t;
    t.codes.assign(table_syllable_count() + 1, SyllableCode{});
    for (std::size_t n = 1; n < t.codes.size(); ++n) {
      t.codes[n] = t.numbering.code(table_syllable(static_cast<std::uint16_t>(n)));
    }
    return t;
  }();
  return numbered;
}

// The homophone aliases by groups of two or three of their syllables. A window that reaches the
// threshold scores 1 (equal), 0.8 (a part equal, the other fuzzy), 0.6 (both fuzzy) or at most
// 0.5 (outside the class) per syllable, so some group of its alias matches it, by classes (C) or
// by whole syllables (E):
// - 2 syllables need 1.64: one equal, the other in class: the class pair;
// - 3 need 2.46: two equal (the third anything), or one equal and two at 0.8 (all three in class):
//   every pair of positions by whole syllables, and the class triple;
// - 4 may have one syllable outside its class (max_class_misses): every class triple;
// - 5 to 8 have at most max_class_misses(u) outside, so of that many plus one disjoint adjacent
//   class pairs one matches.
// Looking up the text's groups then finds every window worth scoring in a few probes per
// character whatever the number of aliases; the groups a text matches by chance shrink with the
// size of the group.
class SyllableGroupIndex {
 public:
  SyllableGroupIndex() = default;

  explicit SyllableGroupIndex(const std::vector<const std::vector<std::string>*>& aliases) {
    // The table's syllables are numbered once per process; an alias syllable outside the table
    // (another converter's) gets the next number.
    SyllableNumbering numbering = table_numbering().numbering;
    table_codes_ = table_numbering().codes;
    std::size_t syllables = 0;
    for (const auto* a : aliases) syllables += a->size();
    alias_codes_.reserve(syllables);
    alias_begin_.reserve(aliases.size() + 1);
    alias_begin_.push_back(0);
    for (const auto* syllables : aliases) {
      for (const auto& s : *syllables) alias_codes_.push_back(numbering.code(s));
      alias_begin_.push_back(static_cast<std::uint32_t>(alias_codes_.size()));
    }
    // Class keys for the classes alias syllables have; a text syllable of another class matches none.
    NumberIds classes(1024);
    auto class_key = [](const SyllableCode& c) {
      return (static_cast<std::uint64_t>(c.initial_class) << 32) | c.final_class;
    };
    for (auto& c : alias_codes_) c.pair_class = classes.intern(class_key(c)) + 1;
    for (auto& c : table_codes_) {
      if (c.whole == kNoReading) continue;
      const std::uint32_t id = classes.find(class_key(c));
      c.pair_class = id == kNone ? kNoClass : id + 1;
    }

    // Postings grouped by a hash of their key into buckets, about one per posting: counted in one
    // pass over the aliases, laid out bucket after bucket in a second. Keys sharing a bucket only
    // add windows to score (each posting keeps a fingerprint of its key to turn most away), so
    // the keys themselves are never stored.
    std::size_t count = 0;
    for (std::uint32_t h = 0; h < aliases.size(); ++h) file_alias(h, [&](const Key&, std::uint8_t) { ++count; });
    std::size_t buckets = 2;
    while (buckets < count) buckets *= 2;
    bucket_begin_.assign(buckets + 1, 0);
    // Most of a text's groups are turned away by one word of a small filter that stays in cache,
    // not by a read of the buckets, which grow with the aliases.
    filter_ = HashFilter(count);
    for (std::uint32_t h = 0; h < aliases.size(); ++h) {
      file_alias(h, [&](const Key& key, std::uint8_t) {
        const std::size_t hash = KeyHash{}(key);
        ++bucket_begin_[bucket_of(hash) + 1];
        filter_.add(hash);
      });
    }
    for (std::size_t b = 0; b < buckets; ++b) bucket_begin_[b + 1] += bucket_begin_[b];
    postings_.resize(count);
    std::vector<std::uint32_t> fill(bucket_begin_.begin(), bucket_begin_.end() - 1);
    for (std::uint32_t h = 0; h < aliases.size(); ++h) {
      const auto u = static_cast<std::uint8_t>(alias_size(h));
      file_alias(h, [&](const Key& key, std::uint8_t offset) {
        const std::size_t hash = KeyHash{}(key);
        postings_[fill[bucket_of(hash)]++] = {h, offset, u, fingerprint(hash)};
      });
    }
  }

  // The code of a text character: its syllable from the program's table, whole 0 without one.
  const SyllableCode& text_code(char32_t c) const {
    static const SyllableCode none;
    if (table_codes_.empty()) return none;
    return table_codes_[table_pinyin_number(c)];
  }

  const SyllableCode* alias_codes(std::uint32_t h) const { return alias_codes_.data() + alias_begin_[h]; }
  std::size_t alias_size(std::uint32_t h) const { return alias_begin_[h + 1] - alias_begin_[h]; }

  // Calls found(homophone, window start) for every window of the text (one code per character)
  // that may score at the threshold; a window may come more than once.
  template <class Found>
  void windows(const std::vector<SyllableCode>& text, Found&& found) const {
    const std::size_t n = text.size();
    if (filter_.empty()) return;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::uint32_t shape = 0; shape < kShapeCount; ++shape) {
        if ((shapes_ & (1U << shape)) == 0) continue;
        const Shape& s = kShapes[shape];
        const std::size_t second = p + s.gap1;
        const std::size_t third = second + s.gap2;
        if ((s.gap2 == 0 ? second : third) >= n) continue;
        Key k{shape, value(text[p], s.exact), value(text[second], s.exact), 0};
        if (s.gap2 != 0) k.c = value(text[third], s.exact);
        if (k.a == 0 || k.b == 0 || (s.gap2 != 0 && k.c == 0)) continue;
        const std::size_t hash = KeyHash{}(k);
        if (!filter_.may_contain(hash)) continue;
        const std::size_t b = bucket_of(hash);
        const std::uint16_t print = fingerprint(hash);
        for (std::uint32_t i = bucket_begin_[b]; i < bucket_begin_[b + 1]; ++i) {
          const Posting& posting = postings_[i];
          if (posting.print != print || posting.offset > p) continue;
          const std::size_t v = p - posting.offset;
          if (v + posting.syllables > n) continue;
          found(posting.homophone, v);
        }
      }
    }
  }

 private:
  // A group's positions (the first, then gaps; gap2 0 for a pair) and whether it compares whole
  // syllables or classes.
  struct Shape {
    std::uint8_t gap1;
    std::uint8_t gap2;
    bool exact;
  };
  static constexpr Shape kShapes[] = {{1, 0, false}, {1, 0, true},  {2, 0, true},
                                      {1, 1, false}, {1, 2, false}, {2, 1, false}};
  static constexpr std::uint32_t kShapeCount = std::size(kShapes);

  struct Key {
    std::uint32_t shape = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return mix((static_cast<std::uint64_t>(k.a) << 40) ^ (static_cast<std::uint64_t>(k.b) << 20) ^ k.c ^
                 (static_cast<std::uint64_t>(k.shape) << 60));
    }
  };
  struct Posting {
    std::uint32_t homophone;
    std::uint8_t offset;     // of the group's first syllable in the alias
    std::uint8_t syllables;  // the alias's
    std::uint16_t print;     // of the key's hash (fingerprint())
  };
  static std::uint32_t value(const SyllableCode& c, bool exact) { return exact ? c.whole : c.pair_class; }

  static std::uint32_t shape_of(std::size_t gap1, std::size_t gap2, bool exact) {
    for (std::uint32_t s = 0; s < kShapeCount; ++s) {
      if (kShapes[s].gap1 == gap1 && kShapes[s].gap2 == gap2 && kShapes[s].exact == exact) return s;
    }
    return kNone;
  }

  // Calls file(key, offset of the group's first syllable) for each group alias h is filed under.
  template <class File>
  void file_alias(std::uint32_t h, File&& file) {
    const SyllableCode* c = alias_codes(h);
    const std::size_t u = alias_size(h);
    if (u < kMinHomophoneSyllables) return;
    auto pair = [&](std::size_t i, std::size_t j, bool exact) {
      const std::uint32_t shape = shape_of(j - i, 0, exact);
      file(Key{shape, value(c[i], exact), value(c[j], exact), 0}, static_cast<std::uint8_t>(i));
      shapes_ |= 1U << shape;
    };
    auto triple = [&](std::size_t i, std::size_t j, std::size_t k) {
      const std::uint32_t shape = shape_of(j - i, k - j, false);
      file(Key{shape, c[i].pair_class, c[j].pair_class, c[k].pair_class}, static_cast<std::uint8_t>(i));
      shapes_ |= 1U << shape;
    };
    if (u == 2) {
      pair(0, 1, false);
    } else if (u == 3) {
      pair(0, 1, true);
      pair(0, 2, true);
      pair(1, 2, true);
      triple(0, 1, 2);
    } else if (u == 4) {
      triple(0, 1, 2);
      triple(0, 1, 3);
      triple(0, 2, 3);
      triple(1, 2, 3);
    } else {
      for (std::size_t b = 0; b <= max_class_misses(u); ++b) pair(2 * b, 2 * b + 1, false);
    }
  }

  std::size_t bucket_of(std::size_t hash) const { return hash & (bucket_begin_.size() - 2); }
  static std::uint16_t fingerprint(std::size_t hash) { return static_cast<std::uint16_t>(hash >> 24); }

  std::vector<SyllableCode> table_codes_;  // by the table's syllable number, 0 without a reading
  std::vector<SyllableCode> alias_codes_;  // homophone h: [alias_begin_[h], alias_begin_[h + 1])
  std::vector<std::uint32_t> alias_begin_;
  // Bucket b's postings: postings_ [bucket_begin_[b], bucket_begin_[b + 1]).
  std::vector<std::uint32_t> bucket_begin_;
  HashFilter filter_;  // the hashes of the keys filed
  std::vector<Posting> postings_;
  std::uint32_t shapes_ = 0;  // bit s: some alias is filed under shape s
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

using Partitions = std::map<std::string, std::vector<DictEntry>, std::less<>>;

// Calls visit(name, entries) for the partitions a scope reads, in its order: the scope's own, then
// "all"; for "general" the other partitions follow in byte order of their names.
template <class Visit>
void walk_scope_partitions(const Partitions& partitions, std::string_view scope, Visit&& visit) {
  auto visit_named = [&](std::string_view name) {
    const auto it = partitions.find(name);
    if (it != partitions.end()) visit(it->first, it->second);
  };
  visit_named(scope);
  if (scope != kAllScope) visit_named(kAllScope);
  if (scope != kGeneralScope) return;
  for (const auto& [name, list] : partitions) {
    if (name != kGeneralScope && name != kAllScope) visit(name, list);
  }
}

}  // namespace

struct DictionaryLookup {
  std::array<DomainLookup, kDomainCount> domains;
  ByteTrie aliases;  // A–Z-folded alias text → alias id
  SyllableGroupIndex homophones;
  bool has_homophones = false;
};

namespace {

// What an input entry contributes, numbered once before the entries are shared out: its copies
// in several partitions then cost an array look-up each, not a hash of every string.
struct EntryIds {
  std::uint32_t hotword = kNone;  // the term as stored, for "asr_hotword" entries
  std::uint32_t term = kNone;     // the trimmed term, for "normalize" entries with one
  std::uint32_t first_alias = 0;  // into the alias refs, one per alias
};

struct AliasRef {
  std::uint32_t alias = kNone;  // the trimmed alias, kNone when empty
  std::uint32_t pair = kNone;   // (alias, term) when the alias is a homophone alias other than the term
};

struct AliasFacts {
  std::uint32_t chars = 0;
  std::uint32_t homophone = kNone;
  bool cjk_or_no_letter = false;  // either makes every pair of this alias direct
};

class LookupBuilder {
 public:
  // Numbers the entries' terms and aliases and fills the homophone map; call before the entries
  // are moved into the partitions.
  LookupBuilder(const std::vector<DictEntry>& entries, const PinyinConverter& pinyin,
                HomophoneAliases& homophone_aliases) {
    std::size_t alias_count = 0;
    for (const auto& e : entries) alias_count += e.aliases.size();
    StringIds hotwords(entries.size());
    StringIds terms(entries.size());
    StringIds aliases(alias_count);
    entries_.reserve(entries.size());
    refs_.reserve(alias_count);
    for (const auto& e : entries) {
      EntryIds ids;
      if (has_layer(e, kHotwordLayer)) ids.hotword = hotwords.intern(e.term);
      ids.first_alias = static_cast<std::uint32_t>(refs_.size());
      if (has_layer(e, kNormalizeLayer)) {
        const std::string_view term = base::utf8::trim(e.term);
        if (!term.empty()) ids.term = terms.intern(term);
        for (const auto& raw : e.aliases) {
          const std::string_view alias = base::utf8::trim(raw);
          refs_.push_back({alias.empty() ? kNone : aliases.intern(alias), kNone});
        }
      }
      entries_.push_back(ids);
    }
    hotword_count_ = hotwords.size();
    term_cjk_.resize(terms.size());
    for (std::uint32_t t = 0; t < terms.size(); ++t) term_cjk_[t] = has_cjk(terms.key(t));

    // Each distinct alias once: its length, its trie key, its syllables.
    facts_.resize(aliases.size());
    struct Reading {
      std::uint32_t alias;
      std::vector<std::string> syllables;
    };
    std::vector<Reading> readings;
    // The trie's keys: the aliases themselves, or a folded copy of those with A–Z in them.
    std::vector<ByteTrie::Key> trie_keys;
    trie_keys.reserve(aliases.size());
    std::deque<std::string> folded;
    for (std::uint32_t a = 0; a < aliases.size(); ++a) {
      const std::string_view alias = aliases.key(a);
      AliasFacts& f = facts_[a];
      f.chars = static_cast<std::uint32_t>(base::utf8::count_scalars(alias));
      f.cjk_or_no_letter = has_cjk(alias) || !has_ascii_letter(alias);
      if (f.chars >= kMinAliasChars) {
        const bool upper = std::any_of(alias.begin(), alias.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        trie_keys.push_back({upper ? std::string_view(folded.emplace_back(base::ascii_lower(alias))) : alias, a});
      }
      if (f.chars < kMinAliasChars || f.chars > kMaxHomophoneAliasChars) continue;
      std::vector<std::string> syllables;
      syllables.reserve(f.chars);
      for (std::size_t pos = 0; pos < alias.size();) {
        auto s = pinyin.syllable(base::utf8::next_scalar(alias, pos));
        if (!s) break;
        syllables.push_back(std::move(*s));
      }
      if (syllables.size() == f.chars) readings.push_back({a, std::move(syllables)});
    }
    trie_ = ByteTrie(trie_keys);
    // Filled in key order, each at the end: no search of the tree per alias.
    std::vector<std::string_view> reading_aliases;
    reading_aliases.reserve(readings.size());
    for (const Reading& r : readings) reading_aliases.push_back(aliases.key(r.alias));
    const std::vector<std::uint32_t> order = sorted_order(reading_aliases);
    // Sized once, so the syllable lists pointed to below stay where they are.
    homophone_aliases.reserve(order.size());
    homophone_syllables_.reserve(order.size());
    for (const std::uint32_t i : order) {
      const auto& added =
          homophone_aliases.append_in_order(std::string(aliases.key(readings[i].alias)), std::move(readings[i].syllables));
      facts_[readings[i].alias].homophone = static_cast<std::uint32_t>(homophone_syllables_.size());
      homophone_syllables_.push_back(&added.second);
    }

    // Phase 2's (alias, term) pairs, each once.
    NumberIds pairs(refs_.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const EntryIds& ids = entries_[i];
      if (ids.term == kNone) continue;
      const std::string_view term = terms.key(ids.term);
      for (std::size_t k = 0; k < entries[i].aliases.size(); ++k) {
        AliasRef& ref = refs_[ids.first_alias + k];
        if (ref.alias == kNone || facts_[ref.alias].homophone == kNone || aliases.key(ref.alias) == term) continue;
        ref.pair = pairs.intern((static_cast<std::uint64_t>(ref.alias) << 32) | ids.term);
      }
    }
    alias_count_ = aliases.size();
    pair_count_ = pairs.size();
  }

  // The input entries behind each partition's entries, by position; recorded as they are shared out.
  std::vector<std::uint32_t>& inputs_of(const std::string& partition) { return inputs_[partition]; }

  std::unique_ptr<const DictionaryLookup> build(const Partitions& partitions) {
    auto lookup = std::make_unique<DictionaryLookup>();
    // Which domain last took a term, alias or pair: each domain has its own mark, so nothing is cleared.
    std::vector<std::uint8_t> hotword_mark(hotword_count_, 0);
    std::vector<std::uint8_t> alias_mark(alias_count_, 0);
    std::vector<std::uint8_t> pair_mark(pair_count_, 0);
    for (const model::Domain domain : kDomains) {
      DomainLookup& d = lookup->domains[domain_slot(domain)];
      const auto mark = static_cast<std::uint8_t>(domain_slot(domain) + 1);
      std::vector<std::uint32_t> homophone_of_pair;
      // Sized once: the lists of a large dictionary would otherwise be copied as they grow.
      std::size_t entries = 0;
      std::size_t aliases = 0;
      walk_scope_partitions(partitions, domain_scope_name(domain), [&](const std::string& name, const auto& list) {
        entries += list.size();
        for (const std::uint32_t input : inputs_[name]) aliases += alias_end(input) - entries_[input].first_alias;
      });
      d.hotwords.reserve(std::min(entries, hotword_count_));
      d.alias_pairs.reserve(std::min(aliases, alias_count_));
      d.homophone_pairs.reserve(std::min(aliases, pair_count_));
      homophone_of_pair.reserve(std::min(aliases, pair_count_));
      walk_scope_partitions(partitions, domain_scope_name(domain), [&](const std::string& name, const auto& list) {
        const std::vector<std::uint32_t>& inputs = inputs_[name];
        for (std::size_t k = 0; k < list.size(); ++k) {
          const DictEntry& e = list[k];
          const EntryIds& ids = entries_[inputs[k]];
          if (ids.hotword != kNone && hotword_mark[ids.hotword] != mark) {
            hotword_mark[ids.hotword] = mark;
            d.hotwords.push_back(e.term);
          }
          if (ids.term == kNone) continue;
          const std::string_view term = base::utf8::trim(e.term);
          for (std::size_t a = 0; a < e.aliases.size(); ++a) {
            const AliasRef& ref = refs_[ids.first_alias + a];
            if (ref.alias == kNone) continue;
            const AliasFacts& f = facts_[ref.alias];
            // Phase 1: the first pair of each alias text wins, whatever its term.
            if (f.chars >= kMinAliasChars && alias_mark[ref.alias] != mark) {
              const std::string_view alias = base::utf8::trim(e.aliases[a]);
              if (alias != term) {
                alias_mark[ref.alias] = mark;
                const bool direct = f.cjk_or_no_letter || term_cjk_[ids.term] || base::ascii_iequals(alias, term);
                d.alias_pairs.push_back({alias, term, f.chars, direct, ref.alias});
              }
            }
            // Phase 2: every (alias, term) once.
            if (ref.pair != kNone && pair_mark[ref.pair] != mark) {
              pair_mark[ref.pair] = mark;
              d.homophone_pairs.push_back({base::utf8::trim(e.aliases[a]), term, f.homophone});
              homophone_of_pair.push_back(f.homophone);
            }
          }
        }
      });
      sort_longest_first(d);
      group_by_homophone(homophone_of_pair, d);
    }
    lookup->aliases = std::move(trie_);
    lookup->homophones = SyllableGroupIndex(homophone_syllables_);
    lookup->has_homophones = !homophone_syllables_.empty();
    return lookup;
  }

 private:
  // Phase 1 runs longest alias first, pairs of one length in walk order (a stable counting sort).
  void sort_longest_first(DomainLookup& d) const {
    std::size_t longest = 0;
    for (const AliasPair& p : d.alias_pairs) longest = std::max(longest, p.alias_chars);
    std::vector<std::uint32_t> begin(longest + 2, 0);
    for (const AliasPair& p : d.alias_pairs) ++begin[longest - p.alias_chars + 1];
    for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
    std::vector<AliasPair> sorted(d.alias_pairs.size());
    for (const AliasPair& p : d.alias_pairs) sorted[begin[longest - p.alias_chars]++] = p;
    d.alias_pairs = std::move(sorted);
    d.pair_of_alias.assign(alias_count_, kNoPair);
    for (std::uint32_t rank = 0; rank < d.alias_pairs.size(); ++rank) d.pair_of_alias[d.alias_pairs[rank].alias_id] = rank;
  }

  void group_by_homophone(const std::vector<std::uint32_t>& homophone_of_pair, DomainLookup& d) const {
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

  std::uint32_t alias_end(std::uint32_t input) const {
    return input + 1 < entries_.size() ? entries_[input + 1].first_alias : static_cast<std::uint32_t>(refs_.size());
  }

  std::vector<EntryIds> entries_;
  std::vector<AliasRef> refs_;
  std::vector<AliasFacts> facts_;
  std::vector<bool> term_cjk_;
  ByteTrie trie_;
  std::vector<const std::vector<std::string>*> homophone_syllables_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> inputs_;
  std::size_t hotword_count_ = 0;
  std::size_t alias_count_ = 0;
  std::size_t pair_count_ = 0;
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

// A homophone candidate while the windows are scored: views of the text and the term, made
// strings only once the order is known.
struct ScoredCandidate {
  std::string_view alias;
  std::string_view term;
  float score = 0;
};

struct ViewPairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    return mix(std::hash<std::string_view>{}(p.first) ^ (std::hash<std::string_view>{}(p.second) << 1));
  }
};

// The window's score when it reaches the threshold; scored syllable by syllable and abandoned as
// soon as even perfect remaining syllables cannot reach it.
std::optional<float> window_score(const std::vector<SyllableCode>& text, std::size_t v, const SyllableCode* s,
                                  std::size_t u) {
  const float uf = static_cast<float>(u);
  float sum = 0.0F;
  for (std::size_t k = 0; k < u; ++k) {
    const SyllableCode& w = text[v + k];
    if (w.whole == kNoReading) return std::nullopt;
    sum += syllable_score(w, s[k]);
    if ((sum + static_cast<float>(u - k - 1)) / uf < kHomophoneThreshold) return std::nullopt;
  }
  const float score = sum / uf;
  if (score < kHomophoneThreshold) return std::nullopt;
  return score;
}

void run_phase_two(const DictionaryLookup& lookup, const DomainLookup& d, AliasPromptResult& result) {
  if (!lookup.has_homophones || d.homophone_pairs.empty()) return;
  const std::string& text = result.text;
  // Character start offsets (one past the last as well) and each character's syllable code.
  std::vector<std::size_t> starts;
  std::vector<SyllableCode> codes;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    codes.push_back(lookup.homophones.text_code(base::utf8::next_scalar(text, pos)));
    if (codes.size() > kMaxHomophoneTextChars) return;
  }
  if (codes.empty()) return;
  starts.push_back(text.size());

  // The windows worth scoring, as (pair, start), in the walk order of the pairs and left to right.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;
  lookup.homophones.windows(codes, [&](std::uint32_t h, std::size_t v) {
    for (std::uint32_t i = d.homophone_pair_begin[h]; i < d.homophone_pair_begin[h + 1]; ++i) {
      windows.emplace_back(d.homophone_pair_ids[i], static_cast<std::uint32_t>(v));
    }
  });
  if (windows.empty()) return;
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());

  // (alias, term) already proposed; views of the candidates so far, the text and the terms, none
  // of which changes until the new candidates are appended.
  Interner<std::pair<std::string_view, std::string_view>, ViewPairHash> proposed(result.candidates.size() + 8);
  for (const auto& c : result.candidates) proposed.intern({c.alias, c.term});

  std::vector<ScoredCandidate> found;
  for (std::size_t i = 0; i < windows.size();) {
    const HomophonePair& pair = d.homophone_pairs[windows[i].first];
    const SyllableCode* s = lookup.homophones.alias_codes(pair.homophone);
    const std::size_t u = lookup.homophones.alias_size(pair.homophone);
    float best = -1.0F;
    std::string_view best_text;
    const std::uint32_t pair_index = windows[i].first;
    for (; i < windows.size() && windows[i].first == pair_index; ++i) {
      const std::size_t v = windows[i].second;
      const auto score = window_score(codes, v, s, u);
      if (!score || *score <= best) continue;
      const std::string_view window(text.data() + starts[v], starts[v + u] - starts[v]);
      if (window == pair.alias || window == pair.term) continue;
      best = *score;
      best_text = window;
    }
    if (best < 0) continue;
    const std::size_t proposed_before = proposed.size();
    proposed.intern({best_text, pair.term});
    if (proposed.size() == proposed_before) continue;
    found.push_back({best_text, pair.term, best});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
  result.candidates.reserve(result.candidates.size() + found.size());
  for (const auto& f : found) result.candidates.push_back({std::string(f.alias), std::string(f.term)});
}

}  // namespace

HomophoneAliases::const_iterator HomophoneAliases::find(std::string_view alias) const {
  const auto it = std::lower_bound(items_.begin(), items_.end(), alias,
                                   [](const value_type& item, std::string_view key) { return item.first < key; });
  return it != items_.end() && it->first == alias ? it : items_.end();
}

const std::vector<std::string>& HomophoneAliases::at(std::string_view alias) const {
  const auto it = find(alias);
  if (it == items_.end()) throw std::out_of_range("no homophone alias " + std::string(alias));
  return it->second;
}

const HomophoneAliases::value_type& HomophoneAliases::append_in_order(std::string alias,
                                                                      std::vector<std::string> syllables) {
  return items_.emplace_back(std::move(alias), std::move(syllables));
}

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
  LookupBuilder builder(entries, pinyin, service.homophone_aliases);
  const std::size_t count = entries.size();
  // Each distinct scope text is lower-cased once and given its partition's slot; an entry then
  // costs a look-up among the few scope texts, with nothing allocated.
  std::map<std::string, std::uint32_t, std::less<>> slot_of_scope;  // as written
  std::map<std::string, std::uint32_t, std::less<>> slot_of_name;   // lower-cased
  std::vector<std::string_view> slot_names;
  auto slot_for = [&](std::string_view scope) {
    const auto known = slot_of_scope.find(scope);
    if (known != slot_of_scope.end()) return known->second;
    const auto named = slot_of_name.try_emplace(lower_case(scope), static_cast<std::uint32_t>(slot_names.size())).first;
    if (named->second == slot_names.size()) slot_names.push_back(named->first);
    slot_of_scope.emplace(std::string(scope), named->second);
    return named->second;
  };
  std::vector<std::uint32_t> slots;  // each entry's partitions in turn
  for (const auto& e : entries) {
    if (e.scope.empty()) slots.push_back(slot_for(kAllScope));
    for (const auto& scope : e.scope) slots.push_back(slot_for(scope));
  }
  // The partitions sized once: a large dictionary's lists would otherwise be moved as they grow.
  std::vector<std::size_t> sizes(slot_names.size(), 0);
  for (const std::uint32_t slot : slots) ++sizes[slot];
  std::vector<std::vector<DictEntry>*> lists(slot_names.size());
  std::vector<std::vector<std::uint32_t>*> inputs(slot_names.size());
  for (std::size_t slot = 0; slot < slot_names.size(); ++slot) {
    const std::string name(slot_names[slot]);
    lists[slot] = &service.partitions[name];
    lists[slot]->reserve(sizes[slot]);
    inputs[slot] = &builder.inputs_of(name);
    inputs[slot]->reserve(sizes[slot]);
  }
  std::size_t next_slot = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    DictEntry& e = entries[i];
    // The last partition takes the entry itself; the others get copies.
    const std::size_t partitions = std::max<std::size_t>(e.scope.size(), 1);
    for (std::size_t s = 0; s < partitions; ++s) {
      const std::uint32_t slot = slots[next_slot++];
      inputs[slot]->push_back(i);
      if (s + 1 < partitions) {
        lists[slot]->push_back(std::as_const(e));
      } else {
        lists[slot]->push_back(std::move(e));
      }
    }
  }
  service.lookup = builder.build(service.partitions);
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
  // Every partition holds its own copies and each is walked once, so no stored copy can already
  // be in the list: nothing needs skipping.
  std::vector<const DictEntry*> out;
  walk_scope_partitions(service.partitions, scope, [&](const std::string&, const std::vector<DictEntry>& list) {
    for (const auto& e : list) out.push_back(&e);
  });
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
  run_phase_two(lookup, d, result);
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
