#pragma once
// Pinyin from a compact code point → syllable table generated from ICU when the program is
// built: a lookup, no transliterator and no creation time. It answers exactly as
// IcuPinyinConverter does for every character; the program uses this one because it is faster.

#include <optional>
#include <string_view>

#include "core/refine/pinyin_converter.h"

namespace voxella::core {

// The syllable of `c` from the generated table (static storage), or none.
std::optional<std::string_view> table_pinyin(char32_t c);

class TablePinyinConverter final : public PinyinConverter {
 public:
  std::optional<std::string> syllable(char32_t c) const override;
};

}  // namespace voxella::core
