#pragma once
// What the text path after the final transcript reads besides the task: the caret context read in
// the background when the recording started, the context router, the remote rollout flag, the
// API base URL and the dictionary's alias search. The start-up wires the real ones; the defaults
// route every window as unlisted, keep the rollout off and find no aliases.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/runtime.h"
#include "core/backend/rollout_config.h"
#include "core/config/context_router.h"
#include "core/refine/dictionary_service.h"
#include "model/app_route.h"
#include "desktop/context/uia_context.h"

namespace voxella::app::runtime {

// The caret context of the focused field, as the UI Automation reader gives it; its default is
// the empty context used when none could be read.
using desktop::UiaCursorContext;
using desktop::UiaInsertMode;
using desktop::UiaReadMode;
using desktop::uia_insert_mode_name;
using desktop::uia_read_mode_name;

// The background caret-context read started with a recording, and the trace it belongs to.
struct UiaPrefetch {
  std::string trace_id;
  base::TaskHandle<void> task;
  std::shared_ptr<std::optional<UiaCursorContext>> result;  // filled when the read ends
};

// The dictionary's alias search for a text under a domain: direct replacements applied, risky
// aliases listed. Called under the dictionary's read lock; a poisoned lock finds nothing.
using AliasFinder = std::function<core::AliasPromptResult(model::Domain domain, std::string_view text)>;

struct TextPathPorts {
  std::shared_ptr<const core::ContextRouter> router;  // none: every window routes as unlisted
  std::shared_ptr<core::RolloutConfigLock> rollout;   // none: the rollout is off
  AliasFinder find_alias_candidates;                  // none: nothing applies
};

}  // namespace voxella::app::runtime
