#pragma once
// Pinyin from a compact code point → syllable table generated from ICU when the program is
// built: a lookup, no transliterator and no creation time. It answers exactly as
// IcuPinyinConverter does for every character; the program uses this one because it is faster.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refine/pinyin_converter.h"

namespace voxella::core {

// The syllable of `c` from the generated table (static storage), or none.
std::optional<std::string_view> table_pinyin(char32_t c);

// The same table by syllable number: 1 to table_syllable_count(), 0 for a character without a
// reading. The dictionary index numbers its syllables once from these instead of hashing the
// text's syllables.
std::uint16_t table_pinyin_number(char32_t c);
std::string_view table_syllable(std::uint16_t number);
std::size_t table_syllable_count();

class TablePinyinConverter final : public PinyinConverter {
 public:
  std::optional<std::string> syllable(char32_t c) const override;
};

}  // namespace voxella::core
