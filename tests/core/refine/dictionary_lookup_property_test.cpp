// The indexed dictionary look-ups against the walk they replaced (dictionary_oracle.h): random
// dictionaries of Chinese and Latin aliases — homophones and fuzzy syllables, aliases inside and
// overlapping other aliases, letter case, scopes of every kind — and random texts that contain
// them, for every domain.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "core/refine/dictionary_service.h"
#include "dictionary_oracle.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using model::Domain;
using Strings = std::vector<std::string>;

constexpr int kCases = 10000;
constexpr model::Domain kDomains[] = {Domain::Code, Domain::CustomerService, Domain::Creative, Domain::General};

// Characters whose readings differ by one fuzzy initial or final (zh/z, n/l, ang/an, ing/in ...),
// by an unrelated part (了 le / 啦 la), characters without a reading and CJK punctuation.
const std::u32string kHan =
    U"张章脏赞站三山散删南兰难蓝心新星行开会凯惠了啦乐陈城沉森生声龙农浓黄环换翁温文江间将尖钟宗中出粗初是四事十，。Ａ";
const Strings kLatin = {"ab", "AB", "aB", "abc", "github", "GitHub", "GITHUB", "get", "hub", "Get Hub", "x",
                        "12306", "weixin", "WeiXin", "e\xCC\x81", "é", "-", "1"};
const Strings kScopes = {"general", "code", "Code", "customer_service", "creative", "other", "ÀB"};
const Strings kLayers = {"asr_hotword", "normalize", "protect"};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

  std::string han(std::size_t chars) {
    std::u32string w;
    for (std::size_t i = 0; i < chars; ++i) {
      // Now and then any common character, so a large dictionary has many distinct keys.
      w += wide_ && chance(30) ? static_cast<char32_t>(0x4E00 + below(0x9FA5 - 0x4E00)) : kHan[below(kHan.size())];
    }
    return base::utf8::encode(w);
  }

  // Characters outside the small set above as well, for the dictionaries of thousands of entries.
  void set_wide(bool wide) { wide_ = wide; }

  std::string word() {
    switch (below(5)) {
      case 0:
      case 1:
        return han(1 + below(5));
      case 2:
        return kLatin[below(kLatin.size())];
      case 3:
        return kLatin[below(kLatin.size())] + (chance(50) ? " " : "") + kLatin[below(kLatin.size())];
      default:
        return han(1 + below(2)) + kLatin[below(kLatin.size())];
    }
  }

  std::string padded(std::string s) {
    if (chance(15)) s = " " + s;
    if (chance(15)) s += "\t";
    return s;
  }

  DictEntry entry(const Strings& earlier_aliases) {
    DictEntry e;
    e.term = chance(5) ? "  " : padded(chance(70) ? han(1 + below(4)) : word());
    const std::size_t aliases = below(5);
    for (std::size_t i = 0; i < aliases; ++i) {
      std::string alias;
      if (!earlier_aliases.empty() && chance(20)) {
        // The same alias again, or a part or an extension of an earlier one.
        alias = earlier_aliases[below(earlier_aliases.size())];
        if (chance(30)) alias = alias + word();
        const std::u32string scalars = base::utf8::decode(alias);
        if (chance(30) && scalars.size() > 1) alias = base::utf8::encode(scalars.substr(1));
      } else if (chance(5)) {
        alias = e.term;
      } else if (chance(10)) {
        alias = han(7 + below(3));  // around the 8-character limit of the homophone index
      } else {
        alias = word();
      }
      e.aliases.push_back(padded(alias));
    }
    for (const auto& layer : kLayers) {
      if (chance(layer == "normalize" ? 85 : 50)) e.layer.push_back(layer);
    }
    if (!chance(30)) {
      const std::size_t scopes = 1 + below(3);
      for (std::size_t i = 0; i < scopes; ++i) e.scope.push_back(kScopes[below(kScopes.size())]);
    }
    return e;
  }

  std::vector<DictEntry> dictionary() { return dictionary(1 + below(25)); }

  std::vector<DictEntry> dictionary(std::size_t count) {
    std::vector<DictEntry> entries;
    Strings aliases;
    for (std::size_t i = 0; i < count; ++i) {
      entries.push_back(entry(aliases));
      for (const auto& a : entries.back().aliases) aliases.push_back(std::string(base::utf8::trim(a)));
    }
    return entries;
  }

  // Pieces of the dictionary's aliases and terms (letter case changed at times) among other words.
  std::string text(const std::vector<DictEntry>& entries) {
    std::string t;
    const std::size_t pieces = below(14);
    for (std::size_t i = 0; i < pieces; ++i) {
      const DictEntry& e = entries[below(entries.size())];
      std::string piece;
      if (!e.aliases.empty() && chance(45)) {
        piece = std::string(base::utf8::trim(e.aliases[below(e.aliases.size())]));
        // A near-homophone: one character changed, often for one of like reading, at times two
        // (a window may keep a single equal syllable when the others are near).
        std::u32string scalars = base::utf8::decode(piece);
        if (!scalars.empty() && chance(50)) {
          scalars[below(scalars.size())] = kHan[below(kHan.size())];
          if (chance(40)) scalars[below(scalars.size())] = kHan[below(kHan.size())];
          piece = base::utf8::encode(scalars);
        }
      } else if (chance(15)) {
        piece = e.term;
      } else {
        piece = chance(50) ? han(1 + below(4)) : word();
      }
      if (chance(20)) {
        for (char& c : piece) {
          if (c >= 'a' && c <= 'z' && chance(50)) c = static_cast<char>(c - 'a' + 'A');
        }
      }
      t += piece;
      if (chance(30)) t += " ";
    }
    // Around the 300-character limit of the homophone search.
    if (chance(4)) t += han(295 - std::min<std::size_t>(295, base::utf8::count_scalars(t)) + below(10));
    return t;
  }

 private:
  std::mt19937 rng_;
  bool wide_ = false;
};

std::string describe(const std::vector<DictEntry>& entries, const std::string& text) {
  std::string out = "text \"" + text + "\"\n";
  for (const auto& e : entries) {
    out += "  term \"" + e.term + "\" aliases";
    for (const auto& a : e.aliases) out += " \"" + a + "\"";
    out += " layers";
    for (const auto& l : e.layer) out += " " + l;
    out += " scopes";
    for (const auto& s : e.scope) out += " " + s;
    out += "\n";
  }
  return out;
}

TEST(DictionaryLookupProperty, IndexedLookupsEqualTheWalkOverEveryEntry) {
  base::CapturedLines quiet;
  Generator gen(20261216);
  int failures = 0;
  // How often each kind of answer came up, so the cases are known to reach them.
  int replaced = 0;
  int risky = 0;
  int homophones = 0;
  for (int i = 0; i < kCases && failures < 5; ++i) {
    const auto entries = gen.dictionary();
    const std::string text = gen.text(entries);
    const DictionaryService service = build_dictionary_service(entries);
    for (const Domain domain : kDomains) {
      const auto hotwords = collect_scope_hotwords(service, domain);
      const auto expected_hotwords = oracle::collect_scope_hotwords(service, domain);
      const auto result = find_alias_prompt_candidates(service, domain, text);
      const auto expected = oracle::find_alias_prompt_candidates(service, domain, text);
      const bool same = hotwords == expected_hotwords && result == expected;
      EXPECT_TRUE(same) << "case " << i << " domain " << domain_scope_name(domain) << "\n"
                        << describe(entries, text) << "got \"" << result.text << "\" " << result.candidates.size()
                        << " candidates, " << result.replacement_count << " replaced; expected \"" << expected.text
                        << "\" " << expected.candidates.size() << " candidates, " << expected.replacement_count
                        << " replaced";
      if (!same) ++failures;
      if (domain != Domain::General) continue;
      replaced += expected.replacement_count > 0 ? 1 : 0;
      for (const auto& c : expected.candidates) {
        const bool han = base::utf8::count_scalars(c.alias) != c.alias.size();
        (han ? homophones : risky) += 1;
      }
    }
  }
  EXPECT_GT(replaced, kCases / 4);
  EXPECT_GT(risky, kCases / 20);
  EXPECT_GT(homophones, kCases / 10);
  std::printf("%d cases: %d with replacements, %d risky and %d homophone candidates (domain general)\n", kCases,
              replaced, risky, homophones);
}

// Thousands of entries: the index's buckets and filters are shared by many keys, most texts hold
// several homophone windows, and the order of many candidates of equal score is what decides.
TEST(DictionaryLookupProperty, LargeDictionariesAnswerAsTheWalkDoes) {
  base::CapturedLines quiet;
  Generator gen(20261217);
  gen.set_wide(true);
  int failures = 0;
  std::size_t candidates = 0;
  for (int d = 0; d < 6 && failures < 3; ++d) {
    const auto entries = gen.dictionary(1000 + gen.below(2000));
    const DictionaryService service = build_dictionary_service(entries);
    for (const Domain domain : kDomains) {
      EXPECT_EQ(collect_scope_hotwords(service, domain), oracle::collect_scope_hotwords(service, domain))
          << "dictionary " << d << " domain " << domain_scope_name(domain);
    }
    for (int t = 0; t < 15 && failures < 3; ++t) {
      std::string text;
      // Up to the homophone search's limit of 300 characters, now and then past it.
      while (base::utf8::count_scalars(text) < 220) text += gen.text(entries);
      const Domain domain = kDomains[gen.below(std::size(kDomains))];
      const auto result = find_alias_prompt_candidates(service, domain, text);
      const auto expected = oracle::find_alias_prompt_candidates(service, domain, text);
      EXPECT_EQ(result, expected) << "dictionary " << d << " text " << t << " \"" << text << "\" domain "
                                  << domain_scope_name(domain) << ": got " << result.candidates.size()
                                  << " candidates, " << result.replacement_count << " replaced; expected "
                                  << expected.candidates.size() << ", " << expected.replacement_count;
      if (result != expected) ++failures;
      candidates += expected.candidates.size();
    }
  }
  // Many candidates per text, so their order is really compared.
  std::printf("%zu candidates in %d texts\n", candidates, 6 * 15);
  EXPECT_GT(candidates, 6U * 15 * 4);
}

}  // namespace
}  // namespace voxella::core
