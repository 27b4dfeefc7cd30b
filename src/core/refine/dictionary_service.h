#pragma once
// The in-memory dictionary index that recognition and refinement consult: which entries apply to
// a domain, which terms the recogniser is told to expect, and which aliases in a recognised text
// are replaced at once or proposed to the rewrite call (homophones found through pinyin included).
// A service never changes after it is built; a rebuild replaces it whole behind the shared lock.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "core/config/dictionary_files.h"
#include "core/refine/pinyin_converter.h"
#include "model/app_route.h"
#include "model/rewrite_records.h"

namespace voxella::core {

inline constexpr std::string_view kAllScope = "all";
inline constexpr std::string_view kGeneralScope = "general";
inline constexpr std::string_view kHotwordLayer = "asr_hotword";
inline constexpr std::string_view kNormalizeLayer = "normalize";

// The per-domain answers and the look-up automata built beside the maps (dictionary_service.cpp).
struct DictionaryLookup;

// Homophone aliases with their syllables, in byte order of the alias: one sorted array, looked up
// by binary search, so a large dictionary costs one allocation per alias's syllables, not a tree
// node as well, and is laid out and freed in one sweep.
class HomophoneAliases {
 public:
  using value_type = std::pair<std::string, std::vector<std::string>>;
  using const_iterator = std::vector<value_type>::const_iterator;

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  const_iterator find(std::string_view alias) const;
  // Throws std::out_of_range for an absent alias.
  const std::vector<std::string>& at(std::string_view alias) const;

  void reserve(std::size_t n) { items_.reserve(n); }
  // Adds an alias after every one already in; the caller hands them over in byte order.
  const value_type& append_in_order(std::string alias, std::vector<std::string> syllables);

 private:
  std::vector<value_type> items_;
};

struct DictionaryService {
  DictionaryService();
  ~DictionaryService();
  DictionaryService(DictionaryService&&) noexcept;
  DictionaryService& operator=(DictionaryService&&) noexcept;

  // Scope name (lower-cased) → a copy of each entry listing it; entries without scopes under "all".
  // Ordered by name so the walk for "general" is the same on every run.
  std::map<std::string, std::vector<DictEntry>, std::less<>> partitions;
  // Trimmed "normalize" alias of 2–8 characters → one pinyin syllable per character.
  HomophoneAliases homophone_aliases;
  // Each domain's hotwords and alias pairs, an automaton over the aliases' bytes and an index of
  // the homophone aliases' syllables, built once with the maps so that a look-up costs the length
  // of the text and the matches, not the size of the dictionary. It points into the partitions'
  // entries, so the service moves but never copies. None in a default-constructed service, which
  // answers as an empty dictionary.
  std::unique_ptr<const DictionaryLookup> lookup;
};

struct AliasPromptResult {
  std::string text;  // the input after the direct replacements
  std::vector<model::DictionaryAliasCandidate> candidates;
  std::size_t replacement_count = 0;

  friend bool operator==(const AliasPromptResult&, const AliasPromptResult&) = default;
};

// Builds the index and logs its statistics line. Uses the program's pinyin converter unless one is
// given (the benchmark compares them).
DictionaryService build_dictionary_service(std::vector<DictEntry> entries);
DictionaryService build_dictionary_service(std::vector<DictEntry> entries, const PinyinConverter& pinyin);

std::string_view domain_scope_name(model::Domain domain);

// The scope's own entries, then those of "all"; for "general" the other partitions follow in byte
// order of their names. An absent partition contributes nothing.
std::vector<const DictEntry*> entries_for_scope(const DictionaryService& service, std::string_view scope);

// Terms of the domain's "asr_hotword" entries as stored, in walk order, each term once.
std::vector<std::string> collect_scope_hotwords(const DictionaryService& service, model::Domain domain);

// Direct alias replacements, risky aliases and homophone windows of `text` for the domain.
AliasPromptResult find_alias_prompt_candidates(const DictionaryService& service, model::Domain domain,
                                               std::string_view text);

// "zhang" → ("zh", "ang"); "an" → ("", "an"); "" → ("", "").
std::pair<std::string_view, std::string_view> split_pinyin_syllable(std::string_view syllable);

// The process-wide index shared by the runtime (readers) and the user dictionary (rebuilds).
using SharedDictionary = base::RwLock<DictionaryService>;
SharedDictionary& shared_dictionary();

// Replaces the shared index whole under the write lock; fails when the lock is poisoned.
base::Result<void> replace_shared_dictionary(SharedDictionary& shared, DictionaryService service);

// Readers under the read lock; a poisoned lock answers as an empty dictionary would: no hotwords,
// the text unchanged with no candidates and a count of 0.
std::vector<std::string> shared_scope_hotwords(SharedDictionary& shared, model::Domain domain);
AliasPromptResult shared_alias_prompt_candidates(SharedDictionary& shared, model::Domain domain, std::string_view text);

}  // namespace voxella::core
