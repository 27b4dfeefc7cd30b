#pragma once
// Unicode case mapping of UTF-8 texts for comparisons that ignore letter case.

#include <string>
#include <string_view>

namespace voxella::core {

// The Unicode lower case of a UTF-8 text (full mappings, root locale).
std::string lower_unicode(std::string_view text);

}  // namespace voxella::core
