/*
 * Checks the dictionary service from the bottom up: how entries are partitioned by scope, in which
 * order a scope lists them, and what hotwords and alias candidates come out of that order. Most
 * tests build a service from a few literal entries through the helpers and compare whole results,
 * so order and duplicates count as much as content. The last test puts the same look-ups behind
 * the shared, lockable dictionary and shows what they return once its lock is poisoned.
 */
#include "core/refine/dictionary_service.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using model::DictionaryAliasCandidate;
using model::Domain;
using Strings = std::vector<std::string>;

DictEntry entry(std::string term, Strings aliases, Strings layer, Strings scope = {}) {
  DictEntry e;
  e.term = std::move(term);
  e.aliases = std::move(aliases);
  e.layer = std::move(layer);
  e.scope = std::move(scope);
  return e;
}

DictEntry normalize(std::string term, Strings aliases, Strings scope = {}) {
  return entry(std::move(term), std::move(aliases), {"normalize"}, std::move(scope));
}

}  // namespace

// Makes gtest print a readable result when a comparison fails. It is found by argument-dependent
// lookup, so it stands directly in voxella::core; that is why the file-local namespace is closed
// before it and reopened after it.
void PrintTo(const AliasPromptResult& r, std::ostream* os) {
  *os << "{\"" << r.text << "\", [";
  for (const auto& c : r.candidates) *os << "(" << c.alias << ", " << c.term << ")";
  *os << "], " << r.replacement_count << "}";
}

namespace VOXELLA_FILE_LOCAL {

// Holds a log capture while the service is built. The first test calls build_dictionary_service
// directly instead, because it needs the captured lines for its own check.
DictionaryService build(std::vector<DictEntry> entries) {
  base::CapturedLines quiet;
  return build_dictionary_service(std::move(entries));
}

Strings terms(const std::vector<const DictEntry*>& entries) {
  Strings out;
  for (const auto* e : entries) out.push_back(e->term);
  return out;
}

// Returns the names in the map's own iteration order, which the caller's expected list therefore
// pins down as well.
Strings keys(const DictionaryService& s) {
  Strings out;
  for (const auto& [name, list] : s.partitions) out.push_back(name);
  return out;
}

// Of the six aliases of 张三 two survive. " 章叁 " is trimmed, which makes the later "章叁" a repeat;
// "张" has one character and "张三四五六七八九十" nine, outside the limits; "ab" has no reading. The
// partition "all" comes from the entries without a scope.
TEST(BuildDictionaryService, PartitionsByLowerCasedScopeAndIndexesHomophoneAliases) {
  base::CapturedLines lines;
  const auto s = build_dictionary_service({
      entry("X", {}, {}, {"Code", "creative"}), entry("Y", {}, {}, {}),
      entry("Z", {}, {}, {"ÀB"}),  // full Unicode lower-casing
      normalize("张三", {" 章叁 ", "张", "张三四五六七八九十", "ab", "章叁", "開會"}),
      entry("W", {"三点"}, {"asr_hotword"}),  // not "normalize": no homophone alias
  });
  // Byte order puts "àb" last, because the first byte of à is above every ASCII letter.
  EXPECT_EQ(keys(s), (Strings{"all", "code", "creative", "àb"}));
  EXPECT_EQ(terms(entries_for_scope(s, "code")), (Strings{"X", "Y", "张三", "W"}));
  // Trimmed, 2 to 8 characters, every character read, first copy only.
  ASSERT_EQ(s.homophone_aliases.size(), 2u);
  EXPECT_EQ(s.homophone_aliases.at("章叁"), (Strings{"zhang", "san"}));
  EXPECT_EQ(s.homophone_aliases.at("開會"), (Strings{"kai", "hui"}));
  EXPECT_TRUE(lines.contains("[dictionary] 初始化: 5 条词条, 4 个 scope 分区, 2 条近音 alias (asr_hotword only)"));
}

// An entry is listed once for each partition walked, without removing repeats: AllFour has four
// scopes and so appears four times under "general". Code that needs unique terms has to drop the
// repeats itself, as the hotword test further down expects.
TEST(EntriesForScope, ListsOwnThenAllThenForGeneralTheOthersInNameOrder) {
  const auto s = build({
      entry("CodeCreative", {}, {}, {"code", "creative"}),
      entry("GeneralCode", {}, {}, {"general", "code"}),
      entry("Unscoped", {}, {}, {}),
      entry("AllFour", {}, {}, {"general", "code", "customer_service", "creative"}),
  });
  struct Case {
    std::string scope;
    Strings expected;
  };
  // For "general" the walk is its own partition (GeneralCode, AllFour), then "all" (Unscoped),
  // then code, creative and customer_service. Asking for "all" itself must not list Unscoped
  // twice, and an unknown scope still gets the entries of "all".
  const Case cases[] = {
      {"general",
       {"GeneralCode", "AllFour", "Unscoped", "CodeCreative", "GeneralCode", "AllFour", "CodeCreative", "AllFour",
        "AllFour"}},
      {"code", {"CodeCreative", "GeneralCode", "AllFour", "Unscoped"}},
      {"creative", {"CodeCreative", "AllFour", "Unscoped"}},
      {"customer_service", {"AllFour", "Unscoped"}},
      {"all", {"Unscoped"}},
      {"unknown", {"Unscoped"}},
  };
  for (const auto& c : cases) EXPECT_EQ(terms(entries_for_scope(s, c.scope)), c.expected) << c.scope;
  EXPECT_TRUE(entries_for_scope(build({}), "general").empty());
}

// Both lists hold the same entries in opposite order, so a walk in creation order would fail for
// at least one of them. "Mid" is sorted as "mid": with its capital kept, it would come before
// "alpha" in byte order and m before a.
TEST(EntriesForScope, GeneralWalksTheOtherPartitionsInByteOrderWhateverTheirCreationOrder) {
  const std::vector<DictEntry> forward = {entry("z", {}, {}, {"zeta"}), entry("m", {}, {}, {"Mid"}),
                                          entry("a", {}, {}, {"alpha"}), entry("g", {}, {}, {"general"})};
  const std::vector<DictEntry> backward(forward.rbegin(), forward.rend());
  for (const auto& list : {forward, backward}) {
    EXPECT_EQ(terms(entries_for_scope(build(list), "general")), (Strings{"g", "a", "m", "z"}));
  }
}

// For General, Both is reached through code and again through creative but is returned once, at
// its first position. "  spaced  " keeps its blanks, since hotwords are not trimmed, while NotHot
// drops out for lack of the "asr_hotword" layer.
TEST(CollectScopeHotwords, TakesHotwordTermsAsStoredOncePerTerm) {
  const auto s = build({
      entry("Both", {}, {"asr_hotword"}, {"code", "creative"}),
      entry("  spaced  ", {}, {"asr_hotword"}, {"general"}),
      entry("AllFour", {}, {"asr_hotword", "normalize"}, {"general", "code", "customer_service", "creative"}),
      entry("NotHot", {}, {"normalize", "protect"}, {}),
      entry("Everywhere", {}, {"asr_hotword"}, {}),
  });
  struct Case {
    Domain domain;
    Strings expected;
  };
  const Case cases[] = {
      {Domain::General, {"  spaced  ", "AllFour", "Everywhere", "Both"}},
      {Domain::Code, {"Both", "AllFour", "Everywhere"}},
      {Domain::CustomerService, {"AllFour", "Everywhere"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_scope_hotwords(s, c.domain), c.expected) << domain_scope_name(c.domain);
  }
}

TEST(DomainScopeName, NamesEveryDomain) {
  EXPECT_EQ(domain_scope_name(Domain::Code), "code");
  EXPECT_EQ(domain_scope_name(Domain::CustomerService), "customer_service");
  EXPECT_EQ(domain_scope_name(Domain::Creative), "creative");
  EXPECT_EQ(domain_scope_name(Domain::General), "general");
}

// One row of a table test: entries to build a fresh service from, the text to search, and the
// complete expected result of text, candidates and replacement count. The name is printed when the
// row fails.
struct PromptCase {
  std::string name;
  std::vector<DictEntry> entries;
  std::string text;
  AliasPromptResult expected;
};

// Asks as Domain::General, which also reaches the entries of the other scopes; a test about the
// limits of one domain has to call the function itself.
void expect_cases(const std::vector<PromptCase>& cases) {
  for (const auto& c : cases) {
    const auto s = build(c.entries);
    EXPECT_EQ(find_alias_prompt_candidates(s, Domain::General, c.text), c.expected) << c.name;
  }
}

// In the "longer alias first" row the shorter alias is listed first on purpose: taken in entry
// order, "AB" would turn "ABC AB" into "乙C 乙". The count is of occurrences replaced, not of
// aliases, hence 2 there and 1 for "aaa", where the second possible "aa" overlaps the first.
TEST(FindAliasPromptCandidates, PhaseOneReplacesDirectAliasesAndProposesRiskyOnes) {
  expect_cases({
      {"empty text", {normalize("微信", {"weixin"})}, "", {"", {}, 0}},
      {"first alias wins", {normalize("语音", {"yuyin"}), normalize("玉音", {"yuyin"})}, "yuyin", {"语音", {}, 1}},
      {"longer alias first", {normalize("乙", {"AB"}), normalize("甲", {"ABC"})}, "ABC AB", {"甲 乙", {}, 2}},
      {"case only differs: direct", {normalize("GitHub", {"github"})}, "on GITHUB", {"on GitHub", {}, 1}},
      {"risky: first occurrence as found",
       {normalize("GitHub", {"get hub"})},
       "Get Hub or GET HUB",
       {"Get Hub or GET HUB", {{"Get Hub", "GitHub"}}, 0}},
      {"Latin alias of a Chinese term inside a word",
       {normalize("微信", {"weixin"})},
       "myWeiXinApp weixin",
       {"my微信App 微信", {}, 2}},
      {"digits only: direct", {normalize("Railway", {"12306"})}, "call 12306", {"call Railway", {}, 1}},
      {"matches are non-overlapping", {normalize("中", {"aa"})}, "aaa", {"中a", {}, 1}},
      {"match ends on a character boundary", {normalize("中", {"e\xCC"})}, "e\xCC\x81", {"e\xCC\x81", {}, 0}},
      {"one-character alias never taken", {normalize("乘", {"x"})}, "x", {"x", {}, 0}},
      {"alias equal to term skipped", {normalize("GitHub", {" GitHub "})}, "GitHub", {"GitHub", {}, 0}},
      {"trimmed term replaces", {normalize(" 微信 ", {" weixin "})}, "weixin", {"微信", {}, 1}},
      {"only normalize entries", {entry("微信", {"weixin"}, {"asr_hotword"})}, "weixin", {"weixin", {}, 0}},
      {"other domains' entries reach general", {normalize("微信", {"weixin"}, {"code"})}, "weixin", {"微信", {}, 1}},
  });
}

// The counterpart of the last row above: only General looks into other domains, so Code leaves
// "weixin" alone while Creative replaces it.
TEST(FindAliasPromptCandidates, PhaseOneSeesOnlyTheDomainsEntries) {
  const auto s = build({normalize("微信", {"weixin"}, {"creative"})});
  EXPECT_EQ(find_alias_prompt_candidates(s, Domain::Code, "weixin"), (AliasPromptResult{"weixin", {}, 0}));
  EXPECT_EQ(find_alias_prompt_candidates(s, Domain::Creative, "weixin"), (AliasPromptResult{"微信", {}, 1}));
}

// The rows sit on both sides of the 0.82 threshold. A score is the sum over the syllables divided
// by their number: (1.0 + 0.8) / 2 = 0.9 passes, (1.0 + 0.6) / 2 = 0.8 does not, and 2.5 / 3 =
// 0.833 passes. In the tie row 三脏 scores 0.9, while 三章 and 三彰 both score 1.0, so the earlier of
// those two is kept. The length rows add 298 or 299 dots to two characters to reach 300 and 301.
TEST(FindAliasPromptCandidates, PhaseTwoProposesHomophoneWindowsAboveTheThreshold) {
  const std::string filler299(299, '.');
  expect_cases({
      // san zang against san zhang: one fuzzy initial, 0.9.
      {"0.9 qualifies", {normalize("三藏法师", {"三张"})}, "他说三脏了", {"他说三脏了", {{"三脏", "三藏法师"}}, 0}},
      // san zan against san zhang: both parts fuzzy, 0.8.
      {"0.8 fails", {normalize("三藏法师", {"三张"})}, "他说三赞了", {"他说三赞了", {}, 0}},
      // kai hui la against kai hui le: 1.0 + 1.0 + 0.5.
      {"0.833 qualifies", {normalize("开会了", {"開會了"})}, "去开会啦", {"去开会啦", {{"开会啦", "开会了"}}, 0}},
      {"a window equal to the term is not proposed", {normalize("张三", {"章叁"})}, "张三", {"张三", {}, 0}},
      {"best window kept, the earlier on a tie",
       {normalize("三藏法师", {"三张"})},
       "三脏 三章 三彰",
       {"三脏 三章 三彰", {{"三章", "三藏法师"}}, 0}},
      {"300 characters",
       {normalize("三藏法师", {"三张"})},
       "三章" + std::string(298, '.'),
       {"三章" + std::string(298, '.'), {{"三章", "三藏法师"}}, 0}},
      {"301 characters: no homophones",
       {normalize("三藏法师", {"三张"})},
       "三章" + filler299,
       {"三章" + filler299, {}, 0}},
      {"one window per term, not repeated",
       {normalize("T", {"三张"}), normalize("T", {"叁章"})},
       "三彰",
       {"三彰", {{"三彰", "T"}}, 0}},
      {"text shorter than the alias", {normalize("开会了", {"開會了"})}, "开会", {"开会", {}, 0}},
  });
}

// 三脏 comes first both in the text and in the entries, so only sorting by score can put 开惠 ahead of
// it. "get hub" still leads, because phase one's candidates stay in front of the sorted ones.
TEST(FindAliasPromptCandidates, PhaseTwoComesAfterPhaseOneOrderedByScore) {
  const auto s = build({
      normalize("三藏法师", {"三张"}),  // finds 三脏 at 0.9
      normalize("开会", {"開會"}),      // finds 开惠 at 1.0 (kai hui)
      normalize("GitHub", {"get hub"}),
      normalize("微信", {"weixin"}),
  });
  const auto r = find_alias_prompt_candidates(s, Domain::General, "三脏 get hub 开惠 weixin");
  EXPECT_EQ(r.text, "三脏 get hub 开惠 微信");
  EXPECT_EQ(r.replacement_count, 1u);
  EXPECT_EQ(r.candidates,
            (std::vector<DictionaryAliasCandidate>{{"get hub", "GitHub"}, {"开惠", "开会"}, {"三脏", "三藏法师"}}));
}

// Two-letter initials must win over their first letter, so "chi" gives "ch" and not "c". Either
// part may be empty: "an" has no initial, "sh" no final, and an empty syllable yields two empty
// parts. Here y counts as an initial.
TEST(SplitPinyinSyllable, SplitsInitialAndFinal) {
  struct Case {
    std::string syllable, initial, final_;
  };
  const Case cases[] = {{"zhang", "zh", "ang"}, {"chi", "ch", "i"}, {"shi", "sh", "i"}, {"sh", "sh", ""},
                        {"san", "s", "an"},     {"z", "z", ""},     {"yu", "y", "u"},   {"an", "", "an"},
                        {"er", "", "er"},       {"", "", ""}};
  for (const auto& c : cases) {
    const auto [initial, final_] = split_pinyin_syllable(c.syllable);
    EXPECT_EQ(initial, c.initial) << c.syllable;
    EXPECT_EQ(final_, c.final_) << c.syllable;
  }
}

TEST(SharedDictionary, ReadersAnswerEmptyWhenTheLockIsPoisoned) {
  SharedDictionary shared;
  ASSERT_TRUE(replace_shared_dictionary(
      shared, build({entry("微信", {"weixin"}, {"asr_hotword", "normalize"}), normalize("GitHub", {"get hub"})})));
  EXPECT_EQ(shared_scope_hotwords(shared, Domain::General), (Strings{"微信"}));
  EXPECT_EQ(shared_alias_prompt_candidates(shared, Domain::General, "weixin get hub"),
            (AliasPromptResult{"微信 get hub", {{"get hub", "GitHub"}}, 1}));

  // The guard is still alive when the exception leaves the block, and its destruction during
  // unwinding is what poisons the lock. The catch only keeps the exception from ending the test.
  try {
    auto guard = shared.write();
    throw std::runtime_error("rebuild failed half-way");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(shared.is_poisoned());
  // On a poisoned lock the readers neither throw nor block: hotwords come back empty and the text
  // is returned as given, without replacements or candidates. Replacing the dictionary reports
  // false, so a caller has to check that result.
  EXPECT_TRUE(shared_scope_hotwords(shared, Domain::General).empty());
  EXPECT_EQ(shared_alias_prompt_candidates(shared, Domain::General, "weixin get hub"),
            (AliasPromptResult{"weixin get hub", {}, 0}));
  EXPECT_FALSE(replace_shared_dictionary(shared, build({})));
}

}  // namespace
}  // namespace voxella::core
