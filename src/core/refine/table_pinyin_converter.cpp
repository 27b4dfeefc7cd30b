/*
 * Looks a character up in two steps, code point to syllable number and number to a slice of one
 * shared pool; number 0 means no reading throughout.
 */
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

// Entry i - 1 holds the end of the previous syllable, which is where this one begins, so callers
// must rule out 0 first.
std::string_view syllable_at(std::uint16_t i) {
  const std::uint16_t begin = kSyllableEnds[i - 1];
  return std::string_view(kSyllablePool + begin, kSyllableEnds[i] - begin);
}

}  // namespace

std::uint16_t table_pinyin_number(char32_t c) {
  if (c >= kDenseFirst && c <= kDenseLast) return kDense[c - kDenseFirst];
  // The binary search relies on kSparse being in ascending code point order.
  const auto* it = std::lower_bound(std::begin(kSparse), std::end(kSparse), c,
                                    [](const SparseReading& r, char32_t v) { return r.code_point < v; });
  return it != std::end(kSparse) && it->code_point == c ? it->syllable : 0;
}

std::string_view table_syllable(std::uint16_t number) {
  if (number == 0 || number > table_syllable_count()) return {};
  return syllable_at(number);
}

// Entry 0 serves only as the start of syllable 1.
std::size_t table_syllable_count() { return std::size(kSyllableEnds) - 1; }

std::optional<std::string_view> table_pinyin(char32_t c) {
  const std::uint16_t i = table_pinyin_number(c);
  if (i == 0) return std::nullopt;
  return syllable_at(i);
}

std::optional<std::string> TablePinyinConverter::syllable(char32_t c) const {
  auto s = table_pinyin(c);
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace voxella::core
