#pragma once
// Socket options of the Win32 build that have no portable spelling.

#include <cstdint>

namespace voxella::platform::win32 {

// Claims a not yet bound socket's address for this socket alone (SO_EXCLUSIVEADDRUSE): on Windows
// SO_REUSEADDR would let another process bind the same port and take its connections. Answers 0
// or the WSA error number.
int set_exclusive_address_use(std::uintptr_t socket);

}  // namespace voxella::platform::win32
