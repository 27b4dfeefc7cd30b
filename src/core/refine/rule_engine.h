#pragma once
// The local, offline clean-up of a recognised text: separators trimmed at the ends, doubled
// punctuation collapsed, three full stops turned into an ellipsis, and a few programming terms
// given their usual capitalisation. It needs no network and has no state, so the dictation paths
// and the HelpMeDo dispatch can always run it inline.

#include <string>
#include <string_view>

namespace voxella::core {

// Cleans `text` (UTF-8). Never fails; the result may be empty, in which case callers fall back to
// the text they passed in. Logs the input and output lengths in scalar values.
std::string apply_rule_engine(std::string_view text);

}  // namespace voxella::core
