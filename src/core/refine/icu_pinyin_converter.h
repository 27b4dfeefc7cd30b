#pragma once
// Pinyin through ICU's "Han-Latin; Latin-ASCII; Lower" transliterator. Only Han characters and
// U+3007 (〇) are asked, and only an all-letter answer counts: the transliterator passes
// characters it has no reading for (kana, punctuation, rare Han) through unchanged.
// The transliterator is built once and used under the converter's own lock, so one converter may
// be shared by threads. Also used at build time to generate the compact table.

#include <unicode/uversion.h>

#include <memory>
#include <mutex>

#include "core/refine/pinyin_converter.h"

U_NAMESPACE_BEGIN
class Transliterator;
U_NAMESPACE_END

namespace voxella::core {

class IcuPinyinConverter final : public PinyinConverter {
 public:
  IcuPinyinConverter();
  ~IcuPinyinConverter() override;
  IcuPinyinConverter(const IcuPinyinConverter&) = delete;
  IcuPinyinConverter& operator=(const IcuPinyinConverter&) = delete;

  // False when ICU could not build the transliterator (no data); every answer is then none.
  bool ready() const { return transliterator_ != nullptr; }
  std::optional<std::string> syllable(char32_t c) const override;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<icu::Transliterator> transliterator_;
};

// True for the characters a converter gives a reading to at all: Script=Han and U+3007.
bool may_have_pinyin(char32_t c);

}  // namespace voxella::core
