#pragma once

#include <string_view>

namespace voxella::base {

// Names the calling thread for debuggers and crash reports. Linux keeps 15 bytes of a name (16
// with the terminator) and refuses a longer one outright, so the name is cut there rather than
// lost; Windows keeps the whole name. A system that cannot name threads leaves it unnamed.
void name_current_thread(std::string_view name);

}  // namespace voxella::base
