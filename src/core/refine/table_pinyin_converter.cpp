#include "core/refine/table_pinyin_converter.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace voxella::core {
namespace {

struct SparseReading {
  char32_t code_point;
  std::uint16_t syllable;
};

#include "pinyin_table.inc"

std::string_view syllable_at(std::uint16_t i) {
  const std::uint16_t begin = kSyllableEnds[i - 1];
  return std::string_view(kSyllablePool + begin, kSyllableEnds[i] - begin);
}

}  // namespace

std::optional<std::string_view> table_pinyin(char32_t c) {
  std::uint16_t i = 0;
  if (c >= kDenseFirst && c <= kDenseLast) {
    i = kDense[c - kDenseFirst];
  } else {
    const auto* it = std::lower_bound(std::begin(kSparse), std::end(kSparse), c,
                                      [](const SparseReading& r, char32_t v) { return r.code_point < v; });
    if (it != std::end(kSparse) && it->code_point == c) i = it->syllable;
  }
  if (i == 0) return std::nullopt;
  return syllable_at(i);
}

std::optional<std::string> TablePinyinConverter::syllable(char32_t c) const {
  auto s = table_pinyin(c);
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace voxella::core
