/*
 * Holds two converters behind one interface, one built on ICU and one on a table, to the same
 * readings. A parameterised test runs a few chosen characters through each, and a sweep then
 * compares the two over whole ranges of Han code points.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/refine/icu_pinyin_converter.h"
#include "core/refine/table_pinyin_converter.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

std::vector<std::string> syllables(const PinyinConverter& pinyin, std::string_view text) {
  std::vector<std::string> out;
  for (char32_t c : base::utf8::decode(text)) out.push_back(pinyin.syllable(c).value_or("<none>"));
  return out;
}

class BothConverters : public testing::TestWithParam<const char*> {
 protected:
  const PinyinConverter& pinyin() const {
    // Built on first use and then shared by later calls. The cast below gives both branches the
    // same base type, so a reference is returned and nothing is copied.
    static const IcuPinyinConverter icu;
    static const TablePinyinConverter table;
    return std::string_view(GetParam()) == "icu" ? static_cast<const PinyinConverter&>(icu) : table;
  }
};

TEST_P(BothConverters, ReadsPlainSyllablesAndNothingForCharactersWithoutAReading) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"中", {"zhong"}},
      {"三点开会", {"san", "dian", "kai", "hui"}},
      {"嗯", {"n"}},
      {"〇", {"ling"}},
      {"女", {"nu"}},  // ü written u
      // ICU passes these through unchanged: no reading.
      {"a", {"<none>"}},
      {"，", {"<none>"}},
      {"の", {"<none>"}},
      {"〆", {"<none>"}},
      {"嗧", {"<none>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(syllables(pinyin(), c.text), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Pinyin, BothConverters, testing::Values("icu", "table"));

TEST(PinyinTable, AgreesWithTheTransliteratorOnEveryCommonHanCodePoint) {
  const IcuPinyinConverter icu;
  ASSERT_TRUE(icu.ready());
  const TablePinyinConverter table;
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Both ends are inclusive. The last range is the single character "〇", which lies outside the
  // other blocks but has the reading "ling".
  const Range ranges[] = {{0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x3007, 0x3007}};
  std::size_t read = 0;
  std::size_t differ = 0;
  for (const auto& r : ranges) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      const auto want = icu.syllable(c);
      const auto got = table.syllable(c);
      if (want) ++read;
      // The counter rises only on a mismatch, because && stops before it otherwise. Each mismatch
      // is counted, but only the first five are printed, so a broken table does not flood the
      // output.
      if (want != got && ++differ <= 5) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << ": " << want.value_or("<none>") << " vs "
                      << got.value_or("<none>");
      }
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(read, 20000u);  // the table really holds the readings, not just agreeing "none"s
}

}  // namespace
}  // namespace voxella::core
