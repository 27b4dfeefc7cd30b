#pragma once
// The dictionary look-ups as they were first written — a walk over every domain entry and, for
// homophones, every alias against every window of the text — kept only as the oracle that the
// indexed look-ups are checked against. Slow by design; never linked into the program.

#include <string>
#include <string_view>
#include <vector>

#include "core/refine/dictionary_service.h"

namespace voxella::core::oracle {

std::vector<std::string> collect_scope_hotwords(const DictionaryService& service, model::Domain domain);

AliasPromptResult find_alias_prompt_candidates(const DictionaryService& service, model::Domain domain,
                                               std::string_view text);

}  // namespace voxella::core::oracle
