#pragma once
// The sensitive-application filter: which applications and windows the program leaves alone —
// password managers, VPN clients, remote-desktop tools, and windows whose title shows a login,
// verification or private-browsing page. Every reader or recorder of window text (context
// capture, UI Automation reads, the inject-context cache, learning snapshots) asks it first.
// Pure; any thread, the input hooks included.

#include <optional>
#include <string>
#include <string_view>

#include "model/finished_task.h"

namespace voxella::core {

// True when `app_name` is one of the known executables (byte for byte), contains one of the
// keywords (an ASCII keyword only where a word starts), or the lower-cased title contains one
// of the title words. The name is compared as given: callers pass it trimmed and lower-cased,
// which is_sensitive_window does for them.
bool is_sensitive_app(std::string_view app_name, std::string_view window_title);

// is_sensitive_app of the snapshot's app_name trimmed and lower-cased and its title trimmed:
// the one way callers holding a FocusSnapshot ask the filter.
bool is_sensitive_window(const model::FocusSnapshot& focus);

// The window title as a request to the backend may carry it: none for a window the filter
// matches (its application name still goes), else the title.
std::optional<std::string> backend_window_title(const model::FocusSnapshot& focus);

}  // namespace voxella::core
