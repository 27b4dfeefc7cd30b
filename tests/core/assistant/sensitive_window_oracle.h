#pragma once
// The sensitive-window filter as it was first written — the name and title lower-cased into new
// strings, then one search per keyword and title word — kept only as the oracle that the
// one-pass filter is checked against. Never linked into the program.

#include <string_view>

#include "model/finished_task.h"

namespace voxella::core::oracle {

bool is_sensitive_app(std::string_view app_name, std::string_view window_title);
bool is_sensitive_window(const model::FocusSnapshot& focus);

}  // namespace voxella::core::oracle
