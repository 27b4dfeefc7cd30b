#pragma once
// The application icon file (icons/icon.ico), embedded in the program: nothing is read from disk.

#include <cstddef>
#include <span>

namespace voxella::app {

std::span<const std::byte> app_icon_file();

}  // namespace voxella::app
