// Build-time generator of the compact pinyin table: asks ICU's transliterator once for every
// character that may have a reading and writes the answers as C++ arrays, so the program itself
// needs no transliterator and no start-up time for it.
//
// Usage: gen_pinyin_table <output.inc>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/refine/icu_pinyin_converter.h"

namespace {

// The dense block: CJK Extension A and the Unified Ideographs, where nearly every code point has a
// reading. Everything else (U+3007, compatibility ideographs, higher planes) is a sorted list.
constexpr char32_t kDenseFirst = 0x3400;
constexpr char32_t kDenseLast = 0x9FFF;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr int kPerLine = 24;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_pinyin_table <output.inc>\n");
    return 2;
  }
  voxella::core::IcuPinyinConverter icu;
  if (!icu.ready()) {
    std::fprintf(stderr, "gen_pinyin_table: ICU has no Han-Latin transliterator\n");
    return 1;
  }

  std::map<std::string, std::uint16_t> index_of;  // syllable → 1-based index
  std::vector<std::string> syllables;
  auto index = [&](const std::string& s) -> std::uint16_t {
    auto [it, fresh] = index_of.emplace(s, 0);
    if (fresh) {
      syllables.push_back(s);
      it->second = static_cast<std::uint16_t>(syllables.size());
    }
    return it->second;
  };

  std::vector<std::uint16_t> dense(kDenseLast - kDenseFirst + 1, 0);
  std::vector<std::pair<char32_t, std::uint16_t>> sparse;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (!voxella::core::may_have_pinyin(c)) continue;
    auto s = icu.syllable(c);
    if (!s) continue;
    const std::uint16_t i = index(*s);
    if (c >= kDenseFirst && c <= kDenseLast) {
      dense[c - kDenseFirst] = i;
    } else {
      sparse.emplace_back(c, i);
    }
  }

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time from ICU's Han-Latin transliterator; do not edit.\n";
  out << "constexpr char32_t kDenseFirst = 0x" << std::hex << static_cast<std::uint32_t>(kDenseFirst) << ";\n";
  out << "constexpr char32_t kDenseLast = 0x" << static_cast<std::uint32_t>(kDenseLast) << ";\n" << std::dec;
  out << "constexpr char kSyllablePool[] =";
  std::vector<std::uint32_t> ends;
  std::uint32_t end = 0;
  for (std::size_t i = 0; i < syllables.size(); ++i) {
    if (i % 8 == 0) out << "\n    ";
    out << '"' << syllables[i] << '"';
    end += static_cast<std::uint32_t>(syllables[i].size());
    ends.push_back(end);
  }
  out << ";\n";
  // kSyllableEnds[i] is where syllable i ends (index 0 is "no reading", ending at 0).
  out << "constexpr std::uint16_t kSyllableEnds[] = {0";
  for (std::size_t i = 0; i < ends.size(); ++i) out << (i % kPerLine == 0 ? ",\n    " : ", ") << ends[i];
  out << "};\n";
  out << "constexpr std::uint16_t kDense[] = {";
  for (std::size_t i = 0; i < dense.size(); ++i) out << (i % kPerLine == 0 ? "\n    " : " ") << dense[i] << ",";
  out << "};\n";
  out << "constexpr SparseReading kSparse[] = {";
  for (std::size_t i = 0; i < sparse.size(); ++i) {
    out << (i % 8 == 0 ? "\n    " : " ") << "{0x" << std::hex << static_cast<std::uint32_t>(sparse[i].first) << std::dec
        << ", " << sparse[i].second << "},";
  }
  out << "};\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen_pinyin_table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
