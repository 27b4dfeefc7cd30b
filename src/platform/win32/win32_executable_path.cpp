// The Windows side of base/executable_path.h, compiled into the base library of the Windows
// build: GetModuleFileNameW of the program's own module, grown until the name fits.
#include <windows.h>

#include <string>

#include "base/executable_path.h"

namespace voxella::base {
namespace {

constexpr DWORD kFirstCapacity = MAX_PATH;
// Long-path names are bounded by 32767 UTF-16 units.
constexpr DWORD kMaxCapacity = 32768;

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  for (DWORD capacity = kFirstCapacity; capacity <= kMaxCapacity; capacity *= 2) {
    std::wstring name(capacity, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), capacity);
    if (n == 0) return std::nullopt;
    if (n < capacity) {
      name.resize(n);
      return std::filesystem::path(name);
    }
  }
  return std::nullopt;
}

}  // namespace voxella::base
