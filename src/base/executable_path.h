#pragma once
// The running program's own file, as the OS reports it: /proc/self/exe on Linux, the module
// file name on Windows (built from src/platform/win32/win32_executable_path.cpp there).

#include <filesystem>
#include <optional>

namespace voxella::base {

// Nothing when the OS cannot say.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace voxella::base
