#include "core/refine/icu_pinyin_converter.h"

#include <unicode/translit.h>
#include <unicode/uscript.h>
#include <unicode/utypes.h>

namespace voxella::core {
namespace {

constexpr const char* kTransliteratorId = "Han-Latin; Latin-ASCII; Lower";
constexpr char32_t kIdeographicZero = U'\u3007';

bool is_plain_syllable(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < 'a' || ch > 'z') return false;
  }
  return true;
}

}  // namespace

bool may_have_pinyin(char32_t c) {
  if (c == kIdeographicZero) return true;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

IcuPinyinConverter::IcuPinyinConverter() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> t(
      icu::Transliterator::createInstance(icu::UnicodeString(kTransliteratorId), UTRANS_FORWARD, status));
  if (U_SUCCESS(status)) transliterator_ = std::move(t);
}

IcuPinyinConverter::~IcuPinyinConverter() = default;

std::optional<std::string> IcuPinyinConverter::syllable(char32_t c) const {
  if (!transliterator_ || !may_have_pinyin(c)) return std::nullopt;
  icu::UnicodeString text(static_cast<UChar32>(c));
  {
    std::lock_guard lock(mutex_);
    transliterator_->transliterate(text);
  }
  std::string out;
  text.toUTF8String(out);
  if (!is_plain_syllable(out)) return std::nullopt;
  return out;
}

}  // namespace voxella::core
