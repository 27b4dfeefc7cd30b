#pragma once
// Character → its plain pinyin syllable (lower-case a–z, no tone marks), or none for a character
// without a reading. The dictionary index needs nothing more of Chinese romanisation.

#include <optional>
#include <string>

namespace voxella::core {

class PinyinConverter {
 public:
  virtual ~PinyinConverter() = default;
  // One reading per character; ü is written u (女 → "nu").
  virtual std::optional<std::string> syllable(char32_t c) const = 0;
};

}  // namespace voxella::core
