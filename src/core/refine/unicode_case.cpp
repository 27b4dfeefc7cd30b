/*
 * Lower-cases by way of ICU's UTF-16 string; the root locale avoids language-specific mappings
 * such as Turkish dotless i.
 */
#include "core/refine/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace voxella::core {

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace voxella::core
