// Costs of the dictionary index on the dictation path, at 100, 1k, 10k and 100k entries (3 aliases
// each, half Chinese), each beside a peer doing the least the same answer needs:
// - building the index against copying the entries (which every build iteration does first), and
//   with the generated table against the ICU transliterator;
// - the hotwords of the domain general against copying the same terms;
// - alias candidates for texts of 50, 300 and 2000 characters (p50/p99 counters) against a single
//   find of each alias in the text, the floor of any search that visits the aliases one by one;
//   random texts have more matches the more entries there are, so the same 300 characters are
//   also timed against dictionaries none of whose aliases they match;
// - the phase-1 scan of 1,000 texts against grep -F -i -o -f aliases.txt over the same texts;
// - per-character conversion, table against ICU.
// The ratio lines also compare each size with the smaller ones: the look-ups should not grow
// with the dictionary, the build no faster than the entries.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "core/refine/dictionary_service.h"
#include "core/refine/icu_pinyin_converter.h"
#include "core/refine/table_pinyin_converter.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;

constexpr std::size_t kAliasesPerEntry = 3;
constexpr std::size_t kScanTexts = 1000;
constexpr std::size_t kScanTextChars = 400;  // above the homophone limit: phase 1 only
constexpr char32_t kCommonHanFirst = 0x4E00;
constexpr char32_t kCommonHanLast = 0x9FA5;
constexpr const char* kScopes[] = {"general", "code", "customer_service", "creative"};

std::string latin_word(std::mt19937& rng, std::size_t min_len, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(min_len, max_len);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string w(len(rng), 'a');
  for (auto& c : w) c = static_cast<char>(letter(rng));
  return w;
}

// Han characters of the common range, or of `pool` when one is given.
std::string han_word(std::mt19937& rng, std::size_t min_len, std::size_t max_len,
                     const std::vector<char32_t>* pool = nullptr) {
  std::uniform_int_distribution<std::size_t> len(min_len, max_len);
  std::uniform_int_distribution<std::uint32_t> cp(kCommonHanFirst, kCommonHanLast);
  std::u32string w(len(rng), U'\0');
  if (pool == nullptr) {
    for (auto& c : w) c = static_cast<char32_t>(cp(rng));
  } else {
    std::uniform_int_distribution<std::size_t> pick(0, pool->size() - 1);
    for (auto& c : w) c = (*pool)[pick(rng)];
  }
  return base::utf8::encode(w);
}

// The common Han characters split by their syllable's initial: one side has b p m f d t g k h j
// q x, the other the rest (every fuzzy pair of initials, zh/z ch/c sh/s n/l, is on that side),
// so a window of one side's characters scores at most 0.5 per syllable against an alias of the
// other's and never reaches the homophone threshold, nor does an alias of one occur in a text of
// the other.
struct HanSides {
  std::vector<char32_t> text;
  std::vector<char32_t> aliases;
};

const HanSides& han_sides() {
  static const HanSides sides = [] {
    constexpr std::string_view kTextInitials[] = {"b", "p", "m", "f", "d", "t", "g", "k", "h", "j", "q", "x"};
    const core::TablePinyinConverter table;
    HanSides s;
    for (char32_t c = kCommonHanFirst; c <= kCommonHanLast; ++c) {
      const auto syllable = table.syllable(c);
      if (!syllable) continue;
      const auto initial = core::split_pinyin_syllable(*syllable).first;
      const bool text_side = std::find(std::begin(kTextInitials), std::end(kTextInitials), initial) != std::end(kTextInitials);
      (text_side ? s.text : s.aliases).push_back(c);
    }
    return s;
  }();
  return sides;
}

// Half the entries Chinese (Han term and aliases), half Latin aliases of Latin terms. With
// `han_pool`, the Chinese terms and aliases take their characters from it.
std::vector<core::DictEntry> make_entries(std::size_t count, bool latin_only = false,
                                          const std::vector<char32_t>* han_pool = nullptr) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(count));
  std::vector<core::DictEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core::DictEntry e;
    const bool chinese = !latin_only && i % 2 == 0;
    e.term = chinese ? han_word(rng, 2, 4, han_pool) : latin_word(rng, 5, 10) + std::to_string(i);
    if (latin_only) e.term = han_word(rng, 2, 3);  // Latin alias of a Chinese term: a direct pair
    for (std::size_t a = 0; a < kAliasesPerEntry; ++a) {
      e.aliases.push_back(chinese ? han_word(rng, 2, 4, han_pool) : latin_word(rng, 4, 8));
    }
    e.layer = {"asr_hotword", "normalize"};
    if (i % 3 != 0) e.scope = {kScopes[i % 4]};
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string make_text(std::mt19937& rng, std::size_t chars) {
  std::u32string out;
  std::uniform_int_distribution<std::uint32_t> cp(kCommonHanFirst, kCommonHanLast);
  while (out.size() < chars) out += static_cast<char32_t>(cp(rng));
  return base::utf8::encode(out);
}

const core::IcuPinyinConverter& icu_converter() {
  static const core::IcuPinyinConverter converter;
  return converter;
}

constexpr std::int64_t kSizes[] = {100, 1000, 10000, 100000};
constexpr std::int64_t kTextChars[] = {50, 300, 2000};

// One service per size, built once for the benchmarks that read it.
const core::DictionaryService& service_of(std::size_t entries) {
  static std::map<std::size_t, core::DictionaryService> services;
  auto it = services.find(entries);
  if (it == services.end()) {
    bench::QuietLines quiet;
    it = services.emplace(entries, core::build_dictionary_service(make_entries(entries))).first;
  }
  return it->second;
}

template <bool kIcu>
void BM_BuildIndex(benchmark::State& state) {
  bench::QuietLines quiet;
  const auto entries = make_entries(static_cast<std::size_t>(state.range(0)));
  const core::TablePinyinConverter table;
  const core::PinyinConverter& pinyin = kIcu ? static_cast<const core::PinyinConverter&>(icu_converter()) : table;
  for (auto _ : state) {
    auto copy = entries;
    benchmark::DoNotOptimize(core::build_dictionary_service(std::move(copy), pinyin));
  }
}
// Warmed up first: a single timed build of 100k entries would otherwise mostly time the first
// touch of the process's fresh heap pages, which the smaller sizes, repeated many times, never pay.
BENCHMARK(BM_BuildIndex<false>)
    ->Name("BuildIndex/table")
    ->MinWarmUpTime(1.0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildIndex<true>)->Name("BuildIndex/icu")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The build alone: the copy of the entries made before it and the freeing of the index after it,
// both of which the figures above include, left out of the timing.
void BM_BuildIndexOnly(benchmark::State& state) {
  bench::QuietLines quiet;
  const auto entries = make_entries(static_cast<std::size_t>(state.range(0)));
  const core::TablePinyinConverter table;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = entries;
    state.ResumeTiming();
    auto service = core::build_dictionary_service(std::move(copy), table);
    benchmark::DoNotOptimize(service);
    state.PauseTiming();
    service = core::DictionaryService();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildIndexOnly)->MinWarmUpTime(1.0)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Peer of the build: the copy of the entries that every build iteration above makes first.
void BM_CopyEntries(benchmark::State& state) {
  const auto entries = make_entries(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto copy = entries;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyEntries)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HotwordsGeneral(benchmark::State& state) {
  const auto& service = service_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::collect_scope_hotwords(service, model::Domain::General));
}
BENCHMARK(BM_HotwordsGeneral)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Peer: copying the same terms into a new list, the least any hotword answer costs.
void BM_CopyTerms(benchmark::State& state) {
  const auto terms = core::collect_scope_hotwords(service_of(static_cast<std::size_t>(state.range(0))),
                                                  model::Domain::General);
  for (auto _ : state) {
    std::vector<std::string> copy(terms);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTerms)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

std::vector<std::string> texts_of(std::size_t chars) {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(make_text(rng, chars));
  return texts;
}

void candidate_args(benchmark::internal::Benchmark* b) {
  for (const auto entries : kSizes) {
    for (const auto chars : kTextChars) b->Args({entries, chars});
  }
}

void BM_Candidates(benchmark::State& state) {
  const auto& service = service_of(static_cast<std::size_t>(state.range(0)));
  const auto texts = texts_of(static_cast<std::size_t>(state.range(1)));
  std::vector<double> us;
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      // Freed inside the timing, as the caller's answer is.
      const auto result =
          core::find_alias_prompt_candidates(service, model::Domain::General, texts[i++ % texts.size()]);
      found += result.candidates.size() + result.replacement_count;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // The matches a text really has: they grow with the entries (random aliases of common
  // characters), and so does the answer's cost.
  state.counters["matches"] = static_cast<double>(found) / static_cast<double>(us.size());
}
BENCHMARK(BM_Candidates)->Apply(candidate_args)->Unit(benchmark::kMicrosecond);

// The cost of the dictionary's size alone: the same texts at every size, none of whose windows
// or substrings any alias matches (their characters are of the other side of han_sides()), so
// the answer is the text unchanged with nothing proposed whatever the entries.
const core::DictionaryService& unmatched_service_of(std::size_t entries) {
  static std::map<std::size_t, core::DictionaryService> services;
  auto it = services.find(entries);
  if (it == services.end()) {
    bench::QuietLines quiet;
    it = services.emplace(entries, core::build_dictionary_service(make_entries(entries, false, &han_sides().aliases)))
             .first;
  }
  return it->second;
}

void BM_CandidatesNoMatch(benchmark::State& state) {
  const auto& service = unmatched_service_of(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int t = 0; t < 64; ++t) texts.push_back(han_word(rng, 300, 300, &han_sides().text));
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto result = core::find_alias_prompt_candidates(service, model::Domain::General, texts[i++ % texts.size()]);
    found += result.candidates.size() + result.replacement_count;
    benchmark::DoNotOptimize(result);
  }
  state.counters["matches"] = static_cast<double>(found) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_CandidatesNoMatch)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The floor of any search that visits the aliases one by one: a single find of each alias of the
// domain in the text, with nothing replaced, scored or proposed.
void BM_FindEachAlias(benchmark::State& state) {
  const auto entries = make_entries(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> aliases;
  for (const auto& e : entries) {
    for (const auto& a : e.aliases) aliases.push_back(a);
  }
  const auto texts = texts_of(static_cast<std::size_t>(state.range(1)));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view text = texts[i++ % texts.size()];
    std::size_t hits = 0;
    for (const auto& a : aliases) hits += text.find(a) != std::string_view::npos ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_FindEachAlias)->Apply(candidate_args)->Unit(benchmark::kMicrosecond);

// The phase-1 scan fixture: 10k Latin aliases of Chinese terms (no homophone index), 1,000 texts
// of mixed Han and Latin words, and the same aliases and texts as files for grep.
struct ScanFixture {
  core::DictionaryService service;
  std::vector<std::string> texts;
  std::filesystem::path dir;

  ScanFixture() {
    bench::QuietLines quiet;
    auto entries = make_entries(10000, true);
    dir = std::filesystem::temp_directory_path() / ("voxella-bench-dict-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream aliases(dir / "aliases.txt");
    std::vector<std::string> words;
    for (const auto& e : entries) {
      for (const auto& a : e.aliases) {
        aliases << a << '\n';
        words.push_back(a);
      }
    }
    service = core::build_dictionary_service(std::move(entries));
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::ofstream file(dir / "texts.txt");
    for (std::size_t i = 0; i < kScanTexts; ++i) {
      std::string t;
      while (base::utf8::count_scalars(t) < kScanTextChars) t += make_text(rng, 8) + " " + words[pick(rng)] + " ";
      file << t << '\n';
      texts.push_back(std::move(t));
    }
  }
  ~ScanFixture() { std::filesystem::remove_all(dir); }
};

ScanFixture& scan_fixture() {
  static ScanFixture fixture;
  return fixture;
}

void BM_PhaseOneScan(benchmark::State& state) {
  auto& f = scan_fixture();
  for (auto _ : state) {
    for (const auto& t : f.texts) {
      benchmark::DoNotOptimize(core::find_alias_prompt_candidates(f.service, model::Domain::General, t));
    }
  }
}
BENCHMARK(BM_PhaseOneScan)->Unit(benchmark::kMillisecond);

void BM_GrepScan(benchmark::State& state) {
  auto& f = scan_fixture();
  const std::string command = "grep -F -i -o -f '" + (f.dir / "aliases.txt").string() + "' '" +
                              (f.dir / "texts.txt").string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) < 0) state.SkipWithError("grep did not run");
  }
}
BENCHMARK(BM_GrepScan)->Unit(benchmark::kMillisecond);

template <bool kIcu>
void BM_PerCharacter(benchmark::State& state) {
  const core::TablePinyinConverter table;
  const core::PinyinConverter& pinyin = kIcu ? static_cast<const core::PinyinConverter&>(icu_converter()) : table;
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::uint32_t> cp(kCommonHanFirst, kCommonHanLast);
  std::vector<char32_t> chars(4096);
  for (auto& c : chars) c = static_cast<char32_t>(cp(rng));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pinyin.syllable(chars[i++ % chars.size()]));
}
BENCHMARK(BM_PerCharacter<false>)->Name("PerCharacter/table");
BENCHMARK(BM_PerCharacter<true>)->Name("PerCharacter/icu");

}  // namespace

int main(int argc, char** argv) {
  auto build = [](const char* entries) { return std::string("BuildIndex/table/") + entries + "/min_warmup_time:1.000"; };
  std::vector<voxella::bench::RatioPair> ratios = {
      {"index build 100k / 1k entries", build("100000"), build("1000")},
      {"index build 10k / 1k entries", build("10000"), build("1000")},
      {"index build alone (no copy, no free) 100k / 1k entries", "BM_BuildIndexOnly/100000/min_warmup_time:1.000",
       "BM_BuildIndexOnly/1000/min_warmup_time:1.000"},
      {"index build 1k, table / icu", build("1000"), "BuildIndex/icu/1000"},
      {"index build 10k, table / icu", build("10000"), "BuildIndex/icu/10000"},
      {"candidates 300 chars, 10k / 100 entries", "BM_Candidates/10000/300", "BM_Candidates/100/300"},
      {"candidates 300 chars, 100k / 100 entries", "BM_Candidates/100000/300", "BM_Candidates/100/300"},
      // The same texts with no match at any size: what the entries alone cost.
      {"candidates 300 chars, no match, 10k / 100 entries", "BM_CandidatesNoMatch/10000", "BM_CandidatesNoMatch/100"},
      {"candidates 300 chars, no match, 100k / 100 entries", "BM_CandidatesNoMatch/100000",
       "BM_CandidatesNoMatch/100"},
      // Past the homophone search's 300 characters a random text has almost no matches at any
      // size, so these show the cost of the text alone.
      {"candidates 2000 chars, 10k / 100 entries", "BM_Candidates/10000/2000", "BM_Candidates/100/2000"},
      {"candidates 2000 chars, 100k / 100 entries", "BM_Candidates/100000/2000", "BM_Candidates/100/2000"},
      {"phase-1 scan of 1000 texts / grep -F -i -o", "BM_PhaseOneScan", "BM_GrepScan"},
      {"per character, table / icu", "PerCharacter/table", "PerCharacter/icu"}};
  for (const auto entries : kSizes) {
    const std::string n = std::to_string(entries);
    ratios.push_back({"index build " + n + " / copying the entries", build(n.c_str()), "BM_CopyEntries/" + n});
    ratios.push_back(
        {"hotwords general " + n + " / copying the terms", "BM_HotwordsGeneral/" + n, "BM_CopyTerms/" + n});
    for (const auto chars : kTextChars) {
      const std::string args = n + "/" + std::to_string(chars);
      ratios.push_back({"candidates " + std::to_string(chars) + " chars, " + n + " entries / one find per alias",
                        "BM_Candidates/" + args, "BM_FindEachAlias/" + args});
    }
  }
  return voxella::bench::run_with_ratios(argc, argv, std::move(ratios));
}
