#pragma once
// The pure rules that compare a remembered foreground window with the current one: the
// comparable form of a window title and the fail-closed focus match. They sit below the
// desktop layer so the runtime and the insertion tracker apply exactly the rules the delivery
// code does. No OS calls, no state; any thread.

#include <string>
#include <string_view>

#include "model/finished_task.h"

namespace voxella::core {

// The comparable form of a title: a short application suffix after the last " - ", " — " and
// " | " cut (each once, in that order, only when fewer than 40 UTF-8 bytes follow), then white
// space and unsaved-document markers (* • ◉ ● ⬤) trimmed at both ends. Case is kept.
std::string normalize_window_title(std::string_view title);

// Whether `current` (just captured) still designates `target` (remembered): the executables
// must be equal after full Unicode lower-casing, and a titled target needs an equal normalised
// title. Fail-closed: an empty target executable or an untitled current window against a
// titled target refuses; the latter logs why.
bool focus_target_matches(const model::FocusSnapshot& current, const model::FocusSnapshot& target);

}  // namespace voxella::core
